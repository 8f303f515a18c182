// Runs a command on an X display of its own, as CTest runs each end-to-end
// test file:
//
//   node tests/e2e/with_display.mjs COMMAND [ARGS...]
//
// It ends with the command's status. On Ctrl+C, SIGTERM or SIGHUP the
// display and its folder go at once; the command, in the same process group,
// gets the signal, and this process ends once the command has (within
// the limit of interrupt.js), with 128 + the signal's number. After a signal
// that comes while the display starts, the command is not started.
// (xvfb-run left its folder behind on an interrupted run.)
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { constants } from 'node:os';

import { startVirtualDisplay } from '../system/lib/virtual_display.mjs';

const { onInterrupt, signalStatus } = createRequire(import.meta.url)('../page/support/interrupt.js');

const [command, ...args] = process.argv.slice(2);
if (!command) {
  console.error('usage: with_display.mjs COMMAND [ARGS...]');
  process.exit(2);
}
let display;
try {
  display = await startVirtualDisplay();
} catch (e) {
  if (signalStatus() === null) throw e;
}
// Interrupted meanwhile: the display's cleanup ends this process.
if (signalStatus() !== null) await new Promise(() => {});
const child = spawn(command, args, {
  stdio: 'inherit',
  env: { ...process.env, DISPLAY: display.name, XAUTHORITY: display.authority },
});
const status = new Promise((resolve) => {
  child.once('error', (e) => {
    console.error(`${command}: ${e.message}`);
    resolve(127);
  });
  child.once('exit', (code, signal) => resolve(code ?? 128 + constants.signals[signal]));
});
// A signal that came just before the command started (this process had not
// heard it yet) never reached the command: it is passed on. A test file
// ignores the second one it then gets (interrupt.js).
onInterrupt((signal) => {
  child.kill(signal);
  return status;
});
const code = await status;
await display.stop();
process.exit(signalStatus() ?? code);
