// An X display of the demo's own (Xvfb) for a machine without one: the
// server tells its number itself (-displayfd), and only holders of a fresh
// cookie, kept in a private authority file, may connect. Stopped with the
// process on Ctrl+C, SIGTERM or SIGHUP, at any moment of its start.
//
//   const display = await startVirtualDisplay();   // { name: ':N', authority, stop() }
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { onInterrupt } = createRequire(import.meta.url)('../../page/support/interrupt.js');

// One authority entry (Xau's format: big-endian lengths before each field):
// family "wild" and no display number, so it holds for whichever number the
// server takes.
function authorityEntry(cookie) {
  const field = (bytes) => {
    const length = Buffer.alloc(2);
    length.writeUInt16BE(bytes.length);
    return [length, bytes];
  };
  const family = Buffer.alloc(2);
  family.writeUInt16BE(0xffff);
  return Buffer.concat([family, ...field(Buffer.alloc(0)), ...field(Buffer.alloc(0)), ...field(Buffer.from('MIT-MAGIC-COOKIE-1')), ...field(cookie)]);
}

export async function startVirtualDisplay({ screen = '1280x800x24', timeoutMs = 30000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kavro-display-'));
  let server = null;
  let stopping;
  // Stays registered until done: a signal during a stop waits for it.
  const stop = () => {
    stopping ??= (async () => {
      if (server && server.exitCode === null && server.signalCode === null) {
        const exited = new Promise((resolve) => server.once('exit', resolve));
        server.kill('SIGTERM');
        const timer = setTimeout(() => server.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
      forget();
    })();
    return stopping;
  };
  const forget = onInterrupt(stop);
  const authority = join(dir, 'Xauthority');
  writeFileSync(authority, authorityEntry(randomBytes(16)), { mode: 0o600 });
  // Its own process group: a Ctrl+C reaches it only through stop().
  server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-auth', authority], {
    detached: true,
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let log = '';
  server.stderr.on('data', (d) => (log = (log + d).slice(-4000)));
  try {
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`Xvfb told no display number within ${timeoutMs} ms`)), timeoutMs);
      server.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(Number(text.trim()));
        }
      });
      server.once('error', reject);
      server.once('exit', (code, signal) => reject(new Error(`Xvfb ended (${signal ?? code})`)));
    });
    return { name: `:${number}`, authority, stop };
  } catch (e) {
    await stop();
    throw new Error(`${e.message}; its log ends:\n${log}`);
  }
}
