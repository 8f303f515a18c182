// Runs a command on an X display of its own, as CTest runs each end-to-end
// test file:
//
//   node tests/e2e/with_display.mjs COMMAND [ARGS...]
//
// It ends with the command's status. On Ctrl+C, SIGTERM or SIGHUP the
// display and its folder go at once, and the status is 128 + the signal's
// number; the command, in the same process group, gets the signal itself.
// (xvfb-run left its folder behind on an interrupted run.)
import { spawn } from 'node:child_process';
import { constants } from 'node:os';

import { startVirtualDisplay } from '../system/lib/virtual_display.mjs';

const [command, ...args] = process.argv.slice(2);
if (!command) {
  console.error('usage: with_display.mjs COMMAND [ARGS...]');
  process.exit(2);
}
const display = await startVirtualDisplay();
const child = spawn(command, args, {
  stdio: 'inherit',
  env: { ...process.env, DISPLAY: display.name, XAUTHORITY: display.authority },
});
const status = await new Promise((resolve) => {
  child.once('error', (e) => {
    console.error(`${command}: ${e.message}`);
    resolve(127);
  });
  child.once('exit', (code, signal) => resolve(code ?? 128 + constants.signals[signal]));
});
await display.stop();
process.exit(status);
