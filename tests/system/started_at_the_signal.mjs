// A test process that is starting something when Ctrl+C comes (for
// interrupted_suites.test.mjs): a child that ignores SIGINT, SIGTERM and
// SIGHUP runs from the start, in a folder of its own; the signal itself starts
// another such child, whose cleanup is thus registered while the first one's
// runs and lasts longer. Each is stopped, once it has started, with SIGTERM,
// then SIGKILL, and then its folder goes.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { onInterrupt } = createRequire(import.meta.url)('../page/support/interrupt.js');

// `beforeStart` runs once its cleanup is registered and before it starts: the
// signal may come as soon as the child can be seen, and this process must
// hear it by then.
function startStubborn(name, killAfterMs, beforeStart = () => {}) {
  const dir = mkdtempSync(join(tmpdir(), `${name}-`));
  let child;
  let exited;
  let ignoring;
  onInterrupt(async () => {
    await Promise.race([ignoring, exited]);
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), killAfterMs);
    await exited;
    clearTimeout(timer);
    rmSync(dir, { recursive: true, force: true });
  });
  beforeStart();
  child = spawn('sh', ['-c', 'trap "" INT TERM HUP; echo ignoring; exec tail -f /dev/null'], {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  exited = new Promise((resolve) => child.once('exit', resolve));
  // Once it ignores them: a SIGTERM before would end it at once.
  ignoring = new Promise((resolve) => child.stdout.once('data', resolve));
}

// The late child's listener is heard after interrupt.js's own, so the
// cleanups already run when it registers its own.
startStubborn('first', 1000, () => process.once('SIGINT', () => startStubborn('late', 3000)));
setInterval(() => {}, 1000); // until the signal
