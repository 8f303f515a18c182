'use strict';
// What a test process started and must not leave behind when it is
// interrupted: on SIGINT, SIGTERM or SIGHUP (alone or to its whole process
// group, as Ctrl+C and a closed terminal send) every registered cleanup runs,
// and then the process ends as the signal would have (128 + its number).
//
//   const forget = onInterrupt(() => relay.stop());   // forget() once stopped
const os = require('node:os');

const cleanups = new Set();
let ending = null;

function end(signal) {
  if (ending) return; // a second signal changes nothing: the cleanups still run
  ending = signal;
  Promise.allSettled([...cleanups].map((cleanup) => cleanup())).then(() => process.exit(signalStatus()));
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
  // Something started while the others are being stopped goes too.
  if (ending) Promise.resolve().then(cleanup).catch(() => {});
  else cleanups.add(cleanup);
  return () => cleanups.delete(cleanup);
}

// 128 + the signal's number once a signal is ending this process, else null.
function signalStatus() {
  return ending ? 128 + os.constants.signals[ending] : null;
}

module.exports = {onInterrupt, signalStatus};
