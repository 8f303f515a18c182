'use strict';
// What a test process started and must not leave behind when it is
// interrupted: on SIGINT, SIGTERM or SIGHUP (alone or to its whole process
// group, as Ctrl+C and a closed terminal send) every registered cleanup runs,
// with the signal's name, and then the process ends as the signal would have
// (128 + its number). A cleanup registered while they run (something that was
// starting when the signal came) runs at once and is waited for too. The
// process ends when the last of them has ended, or LIMIT_MS after the signal
// if one never does.
//
//   const forget = onInterrupt(() => relay.stop());   // forget() once stopped
const os = require('node:os');

const LIMIT_MS = 30000;
const cleanups = new Set();
let running = 0;
let ending = null;

async function run(cleanup) {
  running++;
  try {
    await null; // one registered now runs once onInterrupt has returned its forget()
    await cleanup(ending);
  } catch {}
  if (--running === 0) process.exit(signalStatus());
}

function end(signal) {
  if (ending) return; // a second signal changes nothing: the cleanups still run
  ending = signal;
  setTimeout(() => {
    process.stderr.write(`${running} cleanup(s) still running ${LIMIT_MS} ms after ${signal}; ending anyway\n`);
    process.exit(signalStatus());
  }, LIMIT_MS);
  // With nothing else to wait for, the process still ends only after the
  // signal's other listeners have run.
  for (const cleanup of [ignore, ...cleanups]) run(cleanup);
}

function ignore() {}

function onInterrupt(cleanup) {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    if (!process.listeners(signal).includes(end)) process.on(signal, end);
  }
  // The test runner that reads this process's output goes at the same signal,
  // and a write that then fails is seen before the signal is: unheeded, its
  // error would end the process with the cleanups not run.
  for (const stream of [process.stdout, process.stderr]) {
    if (!stream.listeners('error').includes(ignore)) stream.on('error', ignore);
  }
  if (ending) run(cleanup);
  else cleanups.add(cleanup);
  return () => cleanups.delete(cleanup);
}

// 128 + the signal's number once a signal is ending this process, else null.
function signalStatus() {
  return ending ? 128 + os.constants.signals[ending] : null;
}

module.exports = {onInterrupt, signalStatus};
