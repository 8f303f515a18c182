// ./scripts/demo as a person runs it: a mistaken argument is told at once
// with the usage; Ctrl+C or SIGTERM, to node alone or to its whole process
// group, ends every process the demo started and removes its temporary
// folders.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { constants, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import test from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { repoRoot } from '../e2e/program.mjs';
import { descendants, startGroup, stillRunningAfterAWhile } from './lib/processes.mjs';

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
    // Told before anything starts, not after the whole session.
    { args: ['--screenshot', '/proc/self/none/shot.png'], error: 'demo: cannot write the screenshot into /proc/self/none' },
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

// Starts the demo in a process group of its own with a temporary folder of
// its own (what it leaves there is its own), both ended with the test, an
// interrupted one too: startGroup()'s run with { demo, tmp }. `headless`:
// without DISPLAY or WAYLAND_DISPLAY, as on a server.
function startDemo(t, { headless = false } = {}) {
  const tmp = mkdtempSync(join(tmpdir(), 'demo-test-'));
  const display = headless ? { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } : {};
  const run = startGroup(t, [process.execPath, 'tests/system/demo.mjs'], {
    cwd: repoRoot,
    env: { TMPDIR: tmp, ...display },
    folder: tmp,
  });
  return { ...run, demo: run.child, tmp };
}

// Moments of the start-up, each seen from outside: the signal comes while
// the demo is at that step.
const startupMoments = [
  { what: 'while its own virtual display starts', headless: true, reached: ({ demo }) => descendants(demo.pid).some((p) => p.name === 'Xvfb') },
  { what: 'while the test PKI is made', reached: ({ tmp }) => readdirSync(tmp).some((e) => e.startsWith('kavro-e2e-pki-')) },
  { what: 'while the relay starts', reached: ({ demo }) => descendants(demo.pid).some((p) => p.name === 'turnserver') },
  { what: 'while the browser of the fake computers starts', reached: ({ demo }) => descendants(demo.pid).some((p) => p.name === 'chromium') },
  { what: 'while the program starts', reached: ({ demo }) => descendants(demo.pid).some((p) => p.name === 'kavro-agent') },
];

for (const [i, moment] of startupMoments.entries()) {
  const signal = ['SIGINT', 'SIGTERM', 'SIGHUP'][i % 3];
  const where = moment.headless ? 'without a display' : 'with a display';
  test(`${signal} to the process group ${moment.what} (${where}) ends the demo quietly and leaves nothing`, { timeout: 180000 }, async (t) => {
    const run = startDemo(t, moment);
    let ended = false;
    run.exited.then(() => (ended = true));
    // Polled often: some steps take a fraction of a second.
    while (!ended && !moment.reached(run)) {
      run.see();
      await sleep(5);
    }
    assert.equal(ended, false, `the demo ended first: ${run.output()}`);
    run.see();
    process.kill(-run.demo.pid, signal);
    const { code } = await run.exited;
    run.see();
    assert.equal(code, 128 + constants.signals[signal], run.output());
    assert.doesNotMatch(run.output(), /^\s+at /m, 'no stack trace');
    assert.deepEqual(await stillRunningAfterAWhile(run.seen()), []);
    assert.deepEqual(readdirSync(run.tmp), []);
  });
}

const signals = [
  { signal: 'SIGINT', group: false },
  { signal: 'SIGTERM', group: false },
  { signal: 'SIGINT', group: true },
  { signal: 'SIGTERM', group: true },
  { signal: 'SIGHUP', group: true },
  // On a machine without a display the demo runs its own virtual display.
  { signal: 'SIGTERM', group: false, headless: true },
  { signal: 'SIGHUP', group: false, headless: true },
  { signal: 'SIGTERM', group: true, headless: true },
  { signal: 'SIGHUP', group: true, headless: true },
];

for (const { signal, group, headless = false } of signals) {
  const to = group ? 'its process group' : 'node alone';
  const where = headless ? ' without a display' : '';
  test(`${signal} to ${to}${where} ends every process the demo started and removes its folders`, { timeout: 180000 }, async (t) => {
    const { demo, tmp, exited, see, seen } = startDemo(t, { headless });
    await waitForLine(demo, 'Press Ctrl+C to end.');
    // The program starts its web engine's processes while its page loads.
    const wanted = ['turnserver', 'kavro-test-sign', 'chromium', 'kavro-agent', 'QtWebEngineProc', ...(headless ? ['Xvfb'] : [])];
    let names = new Set();
    for (let i = 0; i < 300 && !wanted.every((n) => names.has(n)); i++) {
      if (i) await sleep(100);
      names = new Set(see().map((p) => p.name));
    }
    for (const name of wanted) assert.ok(names.has(name), `no ${name} among ${[...names].join(', ')}`);
    assert.ok(readdirSync(tmp).some((e) => e.startsWith('kavro-')), 'the demo made no folder of its own');

    process.kill(group ? -demo.pid : demo.pid, signal);
    // As a command ended by the signal does: the shell and scripts see why.
    assert.equal((await exited).code, 128 + constants.signals[signal]);
    assert.deepEqual(await stillRunningAfterAWhile(seen()), []);
    assert.deepEqual(readdirSync(tmp), []);
  });
}

// The screenshot mode, as a person runs it from a folder of their own: one
// run of ./scripts/demo --screenshot with a relative file, looked at three
// ways. The run and its folders end with the test, an interrupted one too.
test('./scripts/demo --screenshot FILE run from another folder', { timeout: 180000 }, async (t) => {
  const file = 'pictures/session.png';
  const base = mkdtempSync(join(tmpdir(), 'demo-test-'));
  const where = join(base, 'caller');
  const tmp = join(base, 'tmp');
  mkdirSync(where);
  mkdirSync(tmp);
  t.after(() => rmSync(join(repoRoot, dirname(file)), { recursive: true, force: true })); // where it went before
  const demo = startGroup(t, [join(repoRoot, 'scripts/demo'), '--screenshot', file], {
    cwd: where,
    env: { TMPDIR: tmp, KAVRO_DEMO_NO_BUILD: '1' },
    folder: base,
  });
  const closed = new Promise((resolve) => demo.child.once('close', resolve)); // its output read whole
  const [{ code }] = await Promise.all([demo.exited, closed]);
  const run = { status: code, stdout: demo.output(), left: readdirSync(tmp) };

  await t.test('saves the picture in that folder and ends with 0, leaving nothing', () => {
    assert.equal(run.status, 0, run.stdout);
    assert.ok(existsSync(join(where, file)), `no ${file} in ${where}:\n${run.stdout}`);
    assert.deepEqual(run.left, []);
  });

  await t.test('says what it does instead of what to type', () => {
    const shot = join(where, file).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.match(run.stdout, new RegExp(`Signing in as "tech", connecting by code to "Front desk" and saving a\npicture of the session as ${shot}…\n`));
    assert.match(run.stdout, new RegExp(`\nSaved the picture of the session \\(its statistics: .*\\) as ${shot}\n`));
    assert.doesNotMatch(run.stdout, /to type|user name:|password:|Press Ctrl\+C/);
  });

  await t.test('takes the picture once the statistics show the live rate', () => {
    // What the page's statistics showed just before and just after the shot.
    const [, stats] = run.stdout.match(/its statistics: (.*)\) as /) ?? [];
    assert.match(stats ?? '', /^\d+x\d+ \d+ fps [1-9]\d* kbit\/s$/, run.stdout);
    // A real picture of a session: a PNG of the program's size, not one colour.
    const picture = join(where, file);
    assert.deepEqual(readFileSync(picture).subarray(0, 8), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    const [width, height, colours] = execFileSync('identify', ['-format', '%w %h %k', picture], { encoding: 'utf8' }).split(' ').map(Number);
    assert.ok(width >= 640 && height >= 400, `${width}x${height}`);
    assert.ok(colours > 16, `${colours} colours`);
  });
});
