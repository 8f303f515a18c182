// A page, session or end-to-end test file interrupted as Ctrl+C does it
// (SIGINT to the whole process group; the group stays, as in a shell without
// job control, so the kernel continues and hangs up nothing on its own): every
// process it started ends and its temporary folder is left empty.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { repoRoot } from '../e2e/program.mjs';
import { startGroup, stillRunningAfterAWhile } from './lib/processes.mjs';

const node = process.execPath;
const cases = [
  {
    what: 'the page suite, while a browser runs',
    command: [node, '--test', 'tests/page/home.test.js'],
    reached: (tmp, procs) => procs.some((p) => p.name === 'chromium') && readdirSync(tmp).some((e) => e.startsWith('kavro-page-home-')),
  },
  {
    what: 'the session suite, while the relay is paused by a stall test',
    command: [node, '--test', '--test-name-pattern', 'relay stall', 'tests/session/session-files.test.mjs'],
    reached: (tmp, procs) => procs.some((p) => p.name === 'turnserver' && p.state === 'T'),
  },
  {
    // As CTest runs it. The runner goes at the signal as well, and the file's
    // next report to it fails before the file has heard the signal.
    what: 'an end-to-end file on its own display, as its test server starts',
    command: [node, 'tests/e2e/with_display.mjs', node, '--test', 'tests/e2e/console_sign_in.test.mjs'],
    reached: (tmp, procs) =>
      procs.some((p) => p.name === 'Xvfb') &&
      procs.some((p) => p.name.startsWith('kavro-test-sig')) &&
      readdirSync(tmp).some((e) => e.startsWith('kavro-e2e-pki-')),
  },
  {
    // Its cleanup is registered while the others run, and outlasts them.
    what: 'a test process that starts a child at the signal',
    command: [node, 'tests/system/started_at_the_signal.mjs'],
    reached: (tmp, procs) => procs.some((p) => p.name === 'tail') && readdirSync(tmp).some((e) => e.startsWith('first-')),
  },
];

for (const c of cases) {
  test(`${c.what}: Ctrl+C leaves no process and no folder`, { timeout: 300000 }, async (t) => {
    const tmp = mkdtempSync(join(tmpdir(), 'interrupt-test-'));
    // The shell leads the group and outlives the run, as an interactive
    // shell without job control would.
    const run = startGroup(t, ['sh', '-c', 'trap : INT; "$@"; exec sleep 60', 'sh', ...c.command], {
      cwd: repoRoot,
      env: { TMPDIR: tmp, NODE_TEST_CONTEXT: undefined },
      folder: tmp,
      leaderStays: true,
    });
    const started = Date.now();
    while (!c.reached(tmp, run.see())) {
      assert.ok(Date.now() - started < 240000, `never reached: ${run.output().slice(-3000)}`);
      await sleep(20);
    }
    process.kill(-run.child.pid, 'SIGINT');
    // The run has ended once only the shell's sleep is left.
    for (let i = 0; i < 300 && !run.see().every((p) => p.name === 'sleep'); i++) await sleep(100);
    const runner = run.seen().filter((p) => p.name !== 'sleep');
    assert.deepEqual(await stillRunningAfterAWhile(runner), [], run.output().slice(-3000));
    assert.deepEqual(readdirSync(tmp), [], run.output().slice(-3000));
  });
}

test('Ctrl+C while a test process stops its display, browser and relay leaves no process and no folder', { timeout: 120000 }, async (t) => {
  const tmp = mkdtempSync(join(tmpdir(), 'interrupt-test-'));
  const run = startGroup(t, [node, 'tests/system/stopping_at_the_signal.mjs'], {
    cwd: repoRoot,
    env: { TMPDIR: tmp, NODE_TEST_CONTEXT: undefined },
    folder: tmp,
  });
  let ended = false;
  run.exited.then(() => (ended = true));
  while (!ended) {
    run.see();
    await sleep(20);
  }
  assert.deepEqual(await run.exited, { code: 130, signal: null }, run.output());
  const names = new Set(run.seen().map((p) => p.name));
  for (const name of ['Xvfb', 'chromium', 'turnserver']) assert.ok(names.has(name), `no ${name} among ${[...names]}`);
  assert.deepEqual(await stillRunningAfterAWhile(run.seen()), []);
  assert.deepEqual(readdirSync(tmp), [], run.output().slice(-3000));
});
