// ./scripts/demo as a person runs it: a mistaken argument is told at once
// with the usage; Ctrl+C or SIGTERM, to node alone or to its whole process
// group, ends every process the demo started and removes its temporary
// folders.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { repoRoot } from '../e2e/program.mjs';

// Runs `command` to its end: { status, stdout, stderr }.
function run(command, args, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { cwd: repoRoot, env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.once('exit', (status) => resolve({ status, stdout, stderr }));
  });
}

test('a flag without its value or an unknown argument gets the usage and status 2', async () => {
  const cases = [
    { args: ['--screenshot'], error: 'demo: --screenshot needs a file name' },
    { args: ['--screenshot', '--help'], error: 'demo: --screenshot needs a file name' },
    { args: ['--screenshot='], error: 'demo: --screenshot needs a file name' },
    { args: ['--shot', 'a.png'], error: 'demo: unknown argument: --shot' },
    { args: ['now'], error: 'demo: unknown argument: now' },
  ];
  // The script checks before it builds; the node program checks again for
  // whoever starts it directly.
  const commands = [
    ['./scripts/demo', []],
    [process.execPath, ['tests/system/demo.mjs']],
  ];
  for (const [command, before] of commands) {
    for (const c of cases) {
      const what = `${command} ${c.args.join(' ')}`;
      const r = await run(command, [...before, ...c.args], { KAVRO_DEMO_NO_BUILD: '1' });
      assert.equal(r.status, 2, `${what}: ${r.stderr}`);
      assert.ok(r.stderr.startsWith(`${c.error}\nusage: ./scripts/demo [--screenshot FILE]\n`), `${what}: ${r.stderr}`);
      assert.equal(r.stdout, '', what);
    }
  }
});

// pid, name, parent and start time of every process, from /proc.
function processTable() {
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
    table.set(Number(entry), { pid: Number(entry), name, ppid: Number(fields[1]), start: fields[19] });
  }
  return table;
}

function descendants(root) {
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
function stillRunning(processes) {
  const now = processTable();
  return processes.filter((p) => now.get(p.pid)?.start === p.start);
}

async function waitForLine(child, text) {
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes(text)) resolve();
    });
    child.once('exit', (code) => reject(new Error(`the demo ended (${code}) before "${text}":\n${out}\n${err}`)));
  });
}

const signals = [
  { signal: 'SIGINT', group: false },
  { signal: 'SIGTERM', group: false },
  { signal: 'SIGINT', group: true },
  { signal: 'SIGTERM', group: true },
];

for (const { signal, group } of signals) {
  const to = group ? 'its process group' : 'node alone';
  test(`${signal} to ${to} ends every process the demo started and removes its folders`, { timeout: 180000 }, async (t) => {
    // A temporary folder of its own: what the demo leaves there is its own.
    const tmp = mkdtempSync(join(tmpdir(), 'demo-test-'));
    t.after(() => rmSync(tmp, { recursive: true, force: true }));
    const demo = spawn(process.execPath, ['tests/system/demo.mjs'], {
      cwd: repoRoot,
      env: { ...process.env, TMPDIR: tmp },
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const exited = new Promise((resolve) => demo.once('exit', (code, sig) => resolve({ code, sig })));
    let started = [];
    t.after(() => {
      // Whatever is left after a failure goes, by its own pid.
      for (const p of stillRunning(started)) {
        try {
          process.kill(p.pid, 'SIGKILL');
        } catch {}
      }
    });
    await waitForLine(demo, 'Press Ctrl+C to end.');
    // The program starts its web engine's processes while its page loads.
    const wanted = ['turnserver', 'kavro-test-sign', 'chromium', 'kavro-agent', 'QtWebEngineProc'];
    let names = new Set();
    for (let i = 0; i < 300 && !wanted.every((n) => names.has(n)); i++) {
      if (i) await sleep(100);
      started = descendants(demo.pid);
      names = new Set(started.map((p) => p.name));
    }
    for (const name of wanted) assert.ok(names.has(name), `no ${name} among ${[...names].join(', ')}`);
    assert.ok(readdirSync(tmp).some((e) => e.startsWith('kavro-')), 'the demo made no folder of its own');

    process.kill(group ? -demo.pid : demo.pid, signal);
    await exited;
    let left = stillRunning(started);
    for (let i = 0; i < 100 && left.length; i++) {
      await sleep(100);
      left = stillRunning(started);
    }
    assert.deepEqual(left.map((p) => `${p.name} ${p.pid}`), []);
    assert.deepEqual(readdirSync(tmp).filter((e) => e.startsWith('kavro-')), []);
  });
}
