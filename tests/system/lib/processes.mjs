// Processes as /proc shows them, for tests that check that what was started
// has ended: the same pid with the same start time is the same process.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';

const { onInterrupt } = createRequire(import.meta.url)('../../page/support/interrupt.js');

// pid, name, parent and start time of every process, from /proc.
export function processTable() {
  const table = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    const close = stat.lastIndexOf(')');
    const name = stat.slice(stat.indexOf('(') + 1, close);
    const fields = stat.slice(close + 2).split(' ');
    // After the name: state, ppid, ...; the start time is the 20th of them.
    if (fields[0] === 'Z') continue;
    table.set(Number(entry), { pid: Number(entry), name, state: fields[0], ppid: Number(fields[1]), start: fields[19] });
  }
  return table;
}

// The descendants of `root`, a pid or an array of them.
export function descendants(root) {
  const table = [...processTable().values()];
  const found = [];
  const parents = new Set([root].flat());
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of table) {
      if (!parents.has(p.pid) && parents.has(p.ppid)) {
        parents.add(p.pid);
        found.push(p);
        grew = true;
      }
    }
  }
  return found;
}

// Those of `processes` still running (the same pid with the same start time),
// as they are now (a process may have become another program since).
export function stillRunning(processes) {
  const now = processTable();
  return processes.filter((p) => now.get(p.pid)?.start === p.start).map((p) => now.get(p.pid));
}

function killEach(processes) {
  for (const p of stillRunning(processes)) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {}
  }
}

// Whatever of `processes()` is left after a failure goes, by its own pid.
export function killAfter(t, processes) {
  t.after(() => killEach(processes()));
}

// Those of `processes` still running after up to `seconds`, as "name pid".
export async function stillRunningAfterAWhile(processes, seconds = 10) {
  let left = stillRunning(processes);
  for (let i = 0; i < seconds * 10 && left.length; i++) {
    await sleep(100);
    left = stillRunning(processes);
  }
  return left.map((p) => `${p.name} ${p.pid}`);
}

function kill(group, processes) {
  try {
    process.kill(-group, 'SIGKILL');
  } catch {}
  killEach(processes);
}

// A run that a test started in a process group of its own (led by `leader`,
// a detached child), out of reach of a Ctrl+C to the test's own group, ends
// with the test: afterwards what is left of the group and of the leader's
// descendants is killed and `folder` removed. If the test process is
// interrupted, the group gets the same signal first, and up to 10 s for the
// leader's descendants and, unless `leaderStays`, the leader to end.
function endWithTest(t, leader, folder, { leaderStays = false } = {}) {
  const forget = onInterrupt(async (signal) => {
    const processes = [...descendants(leader), leaderStays ? undefined : processTable().get(leader)].filter(Boolean);
    try {
      process.kill(-leader, signal);
    } catch {}
    await stillRunningAfterAWhile(processes);
    kill(leader, processes);
    rmSync(folder, { recursive: true, force: true });
  });
  t.after(() => {
    forget();
    kill(leader, descendants(leader));
    rmSync(folder, { recursive: true, force: true });
  });
}

// Starts `command` (an array) in a process group of its own, with `env` over
// this process's environment (an undefined value removes a variable); it and
// `folder` end with the test, as endWithTest() says. Returns { child, exited
// (resolves with { code, signal }), output(), see(), seen() }: see() notes the
// run's processes and returns them, seen() gives every one noted so far;
// those still there after the test are killed.
export function startGroup(t, [command, ...args], { cwd, env = {}, folder, leaderStays = false }) {
  const child = spawn(command, args, { cwd, env: { ...process.env, ...env }, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  endWithTest(t, child.pid, folder, { leaderStays });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const seen = new Map(); // by pid and start time
  killAfter(t, () => [...seen.values()]);
  // Under the child, or noted before and still there, or under one of those:
  // a process whose parent has ended is still followed.
  const see = () => {
    const noted = stillRunning([...seen.values()]);
    const procs = new Map(noted.map((p) => [p.pid, p]));
    for (const p of descendants([child.pid, ...procs.keys()])) procs.set(p.pid, p);
    for (const p of procs.values()) seen.set(`${p.pid} ${p.start}`, p);
    return [...procs.values()];
  };
  return { child, exited, output: () => output, see, seen: () => [...seen.values()] };
}
