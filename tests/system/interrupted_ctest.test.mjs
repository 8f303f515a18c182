// CTest interrupted as Ctrl+C to ./scripts/test does it (SIGINT to the whole
// process group; CTest ends at once, its tests get the signal themselves)
// while it runs a test that starts a run of its own in another process group:
// a short while later no process of it is left, and no folder.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { buildDir, repoRoot } from '../e2e/program.mjs';
import { startGroup, stillRunningAfterAWhile } from './lib/processes.mjs';

// Whether a folder in `tmp` whose name starts with `prefix` holds something.
function filled(tmp, prefix) {
  return readdirSync(tmp).some((e) => {
    try {
      return e.startsWith(prefix) && readdirSync(join(tmp, e)).length > 0;
    } catch {
      return false; // gone meanwhile
    }
  });
}

const cases = [
  {
    test: 'e2e.interrupted_suites',
    // Its first case: an inner page suite with a browser running.
    reached: (tmp, procs) => procs.some((p) => p.name === 'chromium') && filled(tmp, 'interrupt-test-'),
  },
  {
    test: 'e2e.demo',
    // A demo of its own under way.
    reached: (tmp, procs) => procs.some((p) => p.name === 'turnserver') && filled(tmp, 'demo-test-'),
  },
];

for (const c of cases) {
  test(`Ctrl+C to CTest during ${c.test} leaves no process and no folder`, { timeout: 300000 }, async (t) => {
    const root = mkdtempSync(join(tmpdir(), 'interrupted-ctest-'));
    // CTest keeps its logs in a folder of its own, not in the build's, which
    // the CTest that runs this test writes.
    const tests = join(root, 'ctest');
    mkdirSync(tests);
    writeFileSync(join(tests, 'CTestTestfile.cmake'), `include("${buildDir()}/tests/system/CTestTestfile.cmake")\n`);
    const tmp = join(root, 'tmp');
    mkdirSync(tmp);
    const run = startGroup(t, ['ctest', '--test-dir', tests, '-R', `^${c.test.replace('.', '\\.')}$`], {
      cwd: repoRoot,
      env: { TMPDIR: tmp, NODE_TEST_CONTEXT: undefined },
      folder: root,
    });
    let ended = false;
    run.exited.then(() => (ended = true));
    const started = Date.now();
    while (!c.reached(tmp, run.see())) {
      assert.ok(!ended && Date.now() - started < 240000, `never reached: ${run.output().slice(-3000)}`);
      await sleep(20);
    }
    process.kill(-run.child.pid, 'SIGINT');
    while (!ended) {
      run.see();
      await sleep(20);
    }
    assert.deepEqual(await run.exited, { code: null, signal: 'SIGINT' }, run.output());
    // Its tests, left to end on their own, are followed a while longer, and
    // so is whatever they start meanwhile.
    for (let i = 0; i < 50; i++) {
      run.see();
      await sleep(20);
    }
    assert.deepEqual(await stillRunningAfterAWhile(run.seen(), 30), []);
    assert.deepEqual(readdirSync(tmp), []);
  });
}
