// Start-up and idle memory of the program's window against a baseline, a
// minimal Qt WebEngine program of ours with one window and a static page.
//
//   node bench/shell/run.mjs --agent build/default/apps/agent/kavro-agent \
//                            --baseline build/default/bench/shell/kavro-shell-baseline [--runs 5]
//
// Start-up: from spawning the process to the page being ready (the program:
// its page's first command answered; the baseline: its page loaded). Idle
// memory: after 3 s of quiet, the resident memory of the process and its web
// engine processes together. Runs alternate; medians are compared. Without a
// display it re-runs itself under xvfb-run.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

const { values: opts } = parseArgs({
  options: {
    agent: { type: 'string', default: 'build/default/apps/agent/kavro-agent' },
    baseline: { type: 'string', default: 'build/default/bench/shell/kavro-shell-baseline' },
    runs: { type: 'string', default: '5' },
    idle: { type: 'string', default: '3000' },
  },
});

function rssKiB(pgid) {
  let total = 0;
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) !== pgid) continue; // process group
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

async function measure(exe, readyPattern, env) {
  const root = mkdtempSync(join(tmpdir(), 'kavro-bench-'));
  const childEnv = {
    ...process.env,
    HOME: root,
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CACHE_HOME: join(root, 'cache'),
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    NO_COLOR: '1',
    ...(process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
    ...env,
  };
  const started = process.hrtime.bigint();
  const child = spawn(exe, [], { env: childEnv, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  const readyMs = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${exe}: not ready within 60 s:\n${out}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      if (readyPattern.test(out)) {
        clearTimeout(timer);
        resolve(Number(process.hrtime.bigint() - started) / 1e6);
      }
    });
    child.once('exit', (code) => reject(new Error(`${exe} ended with ${code}:\n${out}`)));
  });
  await sleep(Number(opts.idle));
  const rss = rssKiB(child.pid);
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {}
  await sleep(300);
  rmSync(root, { recursive: true, force: true });
  return { readyMs, rssMiB: rss / 1024 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const runs = Number(opts.runs);
  const agent = [];
  const baseline = [];
  // One unmeasured start of each warms the file cache.
  await measure(opts.baseline, /^ready/m, {});
  await measure(opts.agent, /page ready/, { KAVRO_LOG: 'kavro_shell=debug,warn' });
  for (let i = 0; i < runs; i++) {
    baseline.push(await measure(opts.baseline, /^ready/m, {}));
    agent.push(await measure(opts.agent, /page ready/, { KAVRO_LOG: 'kavro_shell=debug,warn' }));
  }
  const b = { ready: median(baseline.map((r) => r.readyMs)), rss: median(baseline.map((r) => r.rssMiB)) };
  const a = { ready: median(agent.map((r) => r.readyMs)), rss: median(agent.map((r) => r.rssMiB)) };
  const row = (name, v) => `${name.padEnd(10)} ${v.ready.toFixed(0).padStart(8)} ms ${v.rss.toFixed(1).padStart(9)} MiB`;
  console.log(`shell start-up and idle memory, median of ${runs} runs (${execFileSync('nproc').toString().trim()} processors)`);
  console.log(`${''.padEnd(10)} ${'to ready'.padStart(11)} ${'idle RSS'.padStart(13)}`);
  console.log(row('baseline', b));
  console.log(row('program', a));
  console.log(`ratio      ${(a.ready / b.ready).toFixed(2).padStart(8)}x   ${(a.rss / b.rss).toFixed(2).padStart(8)}x   (target <= 1.20x)`);
}

if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  const r = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
  });
  r.on('exit', (code) => process.exit(code ?? 1));
} else {
  await main();
}
