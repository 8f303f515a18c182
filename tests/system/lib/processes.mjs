// Processes as /proc shows them, for tests that check that what was started
// has ended: the same pid with the same start time is the same process.
import { readdirSync, readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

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

export function descendants(root) {
  const table = [...processTable().values()];
  const found = [];
  const parents = new Set([root]);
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

// Those of `processes` still running (the same pid with the same start time).
export function stillRunning(processes) {
  const now = processTable();
  return processes.filter((p) => now.get(p.pid)?.start === p.start);
}

// Whatever of `processes()` is left after a failure goes, by its own pid.
export function killAfter(t, processes) {
  t.after(() => {
    for (const p of stillRunning(processes())) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {}
    }
  });
}

// Those of `processes` still running after up to 10 s, as "name pid".
export async function stillRunningAfterAWhile(processes) {
  let left = stillRunning(processes);
  for (let i = 0; i < 100 && left.length; i++) {
    await sleep(100);
    left = stillRunning(processes);
  }
  return left.map((p) => `${p.name} ${p.pid}`);
}
