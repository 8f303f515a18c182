// Deterministic file contents shared by the Node tests (which write the files the
// console sends) and the fake host (which checks every byte it receives).
(function(root) {
'use strict';

function patternByte(offset, seed) {
  return (offset + seed + (offset >>> 8) * 7 + (offset >>> 16) * 13) & 0xff;
}

// Fills `bytes` with the pattern as it stands at file offset `start`.
function fillPattern(bytes, start, seed) {
  for (let i = 0; i < bytes.length; i++) bytes[i] = patternByte(start + i, seed);
  return bytes;
}

// Index of the first byte of `bytes` (at file offset `start`) that breaks the
// pattern, or -1.
function firstMismatch(bytes, start, seed) {
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] !== patternByte(start + i, seed)) return start + i;
  }
  return -1;
}

const api = {
  patternByte,
  fillPattern,
  firstMismatch
};
if (typeof module === 'object' && module.exports)
  module.exports = api;
else
  root.filePattern = api;
})(typeof globalThis === 'object' ? globalThis : this);
