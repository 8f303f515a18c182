// Starting the real program for an end-to-end test: temporary home and XDG
// folders of its own, the page's remote debugging on a free loopback port,
// its output collected; ended by its PID.
//
//   const agent = await startAgent();
//   const page = await agent.page();            // a DevTools client (devtools.mjs)
//   const [win] = await waitForWindow('Kavro Agent');
//   closeWindow(win.id);
//   const { code } = await agent.exited;
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { DevTools } from './devtools.mjs';

const { onInterrupt } = createRequire(import.meta.url)('../page/support/interrupt.js');

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// Where tests leave screenshots and logs (gitignored).
export function testOutputDir() {
  const dir = process.env.KAVRO_TEST_OUTPUT ?? join(repoRoot, 'test-output');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The build's folder: KAVRO_BUILD_DIR, build/default unless set.
export function buildDir() {
  return process.env.KAVRO_BUILD_DIR ?? join(repoRoot, 'build/default');
}

// A file the build made: `variable` names it outright, or it is `path` in
// buildDir().
export function buildOutput(variable, path) {
  return process.env[variable] ?? join(buildDir(), path);
}

export function agentExecutable() {
  return buildOutput('KAVRO_AGENT_EXE', 'apps/agent/kavro-agent');
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// Folders that stand in for the user's: nothing touches the real home. An
// interrupted test removes them too.
export function tempFolders(prefix = 'kavro-e2e-') {
  const root = mkdtempSync(join(tmpdir(), prefix));
  onInterrupt(async () => rmSync(root, { recursive: true, force: true }));
  const dirs = { root, home: join(root, 'home'), config: join(root, 'config'), data: join(root, 'data'), runtime: join(root, 'runtime') };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  return dirs;
}

// Starts the program. `env` adds to or (with undefined values) removes from
// the environment it gets. Under the test runner its output, with the shell's
// debug lines, is also echoed to this process's standard error, which the
// runner shows when a test fails: it tells what the program did meanwhile.
//
// With `debug`, it returns once the page's remote debugging listens (or the
// program has ended, or a minute has passed without a word of it), and page()
// attaches only to the browser the program announced. The port is free when
// it is chosen, but another test's program may take it first: one that then
// finds it taken runs without remote debugging, and its test would drive the
// other's page. It is started again on another port.
export async function startAgent({
  exe = agentExecutable(),
  env = {},
  dirs = tempFolders(),
  debug = true,
  echo = process.env.NODE_TEST_CONTEXT !== undefined,
} = {}) {
  for (let attempt = 1; ; attempt++) {
    const agent = launch({ exe, env, dirs, echo, port: debug ? await freePort() : undefined });
    if (!debug) return agent;
    if ((await agent.devtools) !== 'taken' || attempt === 3) return agent;
    await agent.stop({ keepFolders: true });
  }
}

// One start of the program; `devtools` tells what became of its remote
// debugging: 'listening', 'taken' (the port was), or 'none' (the program
// ended first, or said nothing of it for a minute).
function launch({ exe, env, dirs, echo, port }) {
  const debug = port !== undefined;
  const childEnv = {
    ...process.env,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.runtime,
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    NO_COLOR: '1',
    ...(echo ? { KAVRO_LOG: process.env.KAVRO_LOG ?? 'kavro_shell=debug,info' } : {}),
    ...(debug ? { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } : {}),
    ...(process.getuid?.() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
  };
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete childEnv[k];
    else childEnv[k] = v;
  }
  // A process group of its own, so the web engine's processes go with it.
  const child = spawn(exe, [], { env: childEnv, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  let browser = null; // the browser's DevTools address, as the program announced it
  let settleDevtools;
  const devtools = new Promise((resolveDevtools) => (settleDevtools = resolveDevtools));
  for (const stream of [child.stdout, child.stderr])
    createInterface({ input: stream }).on('line', (line) => {
      if (echo) process.stderr.write(`agent ${child.pid}| ${line}\n`);
      const listening = line.match(/^DevTools listening on (ws:\/\/\S+)/);
      if (listening && !browser) {
        browser = listening[1];
        settleDevtools('listening');
      } else if (line.includes('Cannot start http server for devtools')) {
        settleDevtools('taken');
      }
    });
  if (debug) sleep(60000, undefined, { ref: false }).then(() => settleDevtools('none'));
  // 'exit' can come before the last output has been read: the pipes' end
  // comes after it (or a second, should a web engine process still hold them).
  const drained = (stream) => new Promise((r) => (stream.readableEnded ? r() : stream.once('end', r)));
  const exited = new Promise((resolveExit) =>
    child.once('exit', (code, signal) =>
      Promise.race([Promise.all([drained(child.stdout), drained(child.stderr)]), sleep(1000)]).then(() =>
        resolveExit({ code, signal }),
      ),
    ),
  );
  let running = true;
  exited.then(() => {
    running = false;
    settleDevtools('none');
  });
  // An interrupted test ends the program too (its web engine is in its group).
  const forget = onInterrupt(() => stop({ keepFolders: true }));
  return {
    pid: child.pid,
    port,
    dirs,
    exited,
    devtools,
    stdout: () => stdout,
    stderr: () => stderr,
    page: (options = {}) => DevTools.connect(port, { url: 'kavro://localhost/', browser, ...options }),
    // Ends the program and its web engine processes by the program's PID;
    // its folders go too unless `keepFolders`.
    stop,
    // Processes still in the program's group (its web engine), by PID.
    groupMembers: () => groupMembers(child.pid),
  };

  // A signal during a stop waits for it: forgotten once done.
  async function stop({ keepFolders = false } = {}) {
    if (running) {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {}
      const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!done) {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
        await exited;
      }
    }
    killGroup(child.pid);
    if (!keepFolders) rmSync(dirs.root, { recursive: true, force: true });
    forget();
  }
}

function groupMembers(pgid) {
  try {
    return execFileSync('ps', ['-o', 'pid=', '-g', String(pgid)], { encoding: 'utf8' })
      .split('\n')
      .map((s) => Number(s.trim()))
      .filter(Boolean);
  } catch {
    return []; // ps exits 1 when nothing matches
  }
}

function killGroup(pgid) {
  if (groupMembers(pgid).length === 0) return;
  try {
    process.kill(-pgid, 'SIGKILL');
  } catch {}
}

// CTest names the helper; the benchmarks, run by hand, find it in the build.
function xwindow(...args) {
  const tool = buildOutput('KAVRO_XWINDOW', 'tests/e2e/kavro-xwindow');
  if (!existsSync(tool)) throw new Error(`the kavro-xwindow helper is not built (${tool}); set KAVRO_XWINDOW`);
  return execFileSync(tool, args, { encoding: 'utf8' });
}

// Viewable windows with exactly this title: [{ id, x, y, width, height }].
export function findWindows(title) {
  return xwindow('find', title)
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [id, x, y, width, height] = line.split(' ');
      return { id, x: Number(x), y: Number(y), width: Number(width), height: Number(height) };
    })
    .filter((w) => w.width > 1 && w.height > 1);
}

// Every viewable window: [{ id, x, y, width, height, kind, title }], kind
// 'popup' (a menu), 'dialog' (transient for another window) or 'window'.
export function listWindows() {
  return xwindow('list')
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [id, x, y, width, height, kind, ...title] = line.split(' ');
      return { id, x: Number(x), y: Number(y), width: Number(width), height: Number(height), kind, title: title.join(' ') };
    });
}

export async function waitForWindow(title, predicate = () => true, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let found = [];
  while (Date.now() < deadline) {
    found = findWindows(title);
    if (found.length && found.every(predicate)) return found;
    await sleep(100);
  }
  throw new Error(`window "${title}": ${JSON.stringify(found)} after ${timeoutMs} ms`);
}

// Whether a window manager runs on the display (plain xvfb has none, and
// without one a window's full-screen or maximised state changes nothing on screen).
export function windowManagerRuns() {
  return xwindow('wm').trim() === 'yes';
}

// As the window manager's close button does.
export function closeWindow(id) {
  xwindow('close', String(id));
}
