// What /proc says about the program and its web engine processes, for the
// memory benchmarks.
//
//   processFigures(pid)   { rssKiB, anonKiB, fds, threads }, or null once gone
//   engineProcesses(agent) the web engine's processes: [{ pid, label }]
//   anonKiB(pid)          RssAnon alone, the cheapest read
//   onDisplay(main)       runs main, under xvfb-run when there is no display
import { readFileSync, readdirSync } from 'node:fs';
import { spawn } from 'node:child_process';

function statusField(status, name) {
  const m = new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status);
  return m ? Number(m[1]) : NaN;
}

export function anonKiB(pid) {
  return statusField(readFileSync(`/proc/${pid}/status`, 'utf8'), 'RssAnon');
}

export function processFigures(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    return {
      rssKiB: statusField(status, 'VmRSS'),
      anonKiB: statusField(status, 'RssAnon'),
      fds: readdirSync(`/proc/${pid}/fd`).length,
      threads: statusField(status, 'Threads'),
    };
  } catch {
    return null; // ended meanwhile
  }
}

function threadNames(pid) {
  const names = new Set();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      names.add(readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim());
    } catch {
      // a thread that ended meanwhile
    }
  }
  return names;
}

// A web engine process by what Chromium started it as: "zygote", "gpu-process",
// "utility:network.mojom.NetworkService", ... A process the zygote forked keeps
// the zygote's command line: it is "renderer" when it has the compositor's
// tile workers.
function engineKind(pid, mainPid) {
  try {
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    const value = (flag) => args.find((a) => a.startsWith(`--${flag}=`))?.slice(flag.length + 3);
    const type = value('type') ?? 'process';
    const parent = statusField(readFileSync(`/proc/${pid}/status`, 'utf8'), 'PPid');
    if (type === 'zygote' && parent !== mainPid) return threadNames(pid).has('CompositorTileW') ? 'renderer' : 'zygote child';
    const sub = value('utility-sub-type');
    return sub ? `${type}:${sub}` : type;
  } catch {
    return null; // ended meanwhile
  }
}

// The program's other processes (its web engine), in PID order; processes of
// one kind are told apart by a number after the kind.
export function engineProcesses(agent) {
  const seen = new Map();
  const out = [];
  for (const pid of agent.groupMembers().filter((p) => p !== agent.pid).sort((a, b) => a - b)) {
    const kind = engineKind(pid, agent.pid);
    if (!kind) continue;
    const n = (seen.get(kind) ?? 0) + 1;
    seen.set(kind, n);
    out.push({ pid, label: n === 1 ? kind : `${kind}#${n}` });
  }
  return out;
}

// Runs `main`; without a display, this same script again under xvfb-run.
export async function onDisplay(main) {
  if (process.env.DISPLAY || process.env.WAYLAND_DISPLAY) return main();
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
  });
  child.on('exit', (code) => process.exit(code ?? 1));
}
