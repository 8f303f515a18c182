'use strict';
// The content-security policy under which the program serves the page: six
// directives; the last names the shell's local IPC origin. The shell also adds
// the digests of its own inline scripts to script-src; the page has none.
const CONTENT_SECURITY_POLICY = [
  'default-src \'self\'',
  'script-src \'self\'',
  'style-src \'self\' \'unsafe-inline\'',
  'img-src \'self\' data:',
  'media-src \'self\' blob: mediastream:',
  'connect-src ipc: http://ipc.localhost',
].join('; ');

module.exports = {CONTENT_SECURITY_POLICY};
