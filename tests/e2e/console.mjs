// The console end to end: the test signaling server as a child process, an
// installation that points the program at it, and the page's screens read
// and driven the way a technician sees and uses them.
//
//   const { server, agent, ui } = await startConsole(t, ['--user', 'ann', '--password', 'pw']);
//   await ui.submitSignIn('ann', 'pw');
//   const login = await server.nextRecord();      // what the server received
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { buildOutput, startAgent, tempFolders, testOutputDir } from './program.mjs';
import { createRequire } from 'node:module';

const { onInterrupt } = createRequire(import.meta.url)('../page/support/interrupt.js');

const IDENTIFIER = 'com.kavro.agent';

const pkiTool = () => buildOutput('KAVRO_TEST_PKI', 'tests/support/kavro-test-pki');

// A fresh test PKI in a temporary folder (ca.crt, agent.crt/.key, server.crt/.key).
export function makePki() {
  const dir = mkdtempSync(join(tmpdir(), 'kavro-e2e-pki-'));
  onInterrupt(async () => rmSync(dir, { recursive: true, force: true }));
  execFileSync(pkiTool(), [dir]);
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// The same without blocking (signals are handled meanwhile): `own` gets the
// folder's removal before the PKI is written, so that it goes whatever happens.
export async function makePkiOwned(own) {
  const dir = mkdtempSync(join(tmpdir(), 'kavro-e2e-pki-'));
  const pki = { dir, remove: async () => rmSync(dir, { recursive: true, force: true }) };
  await own(pki.remove);
  await promisify(execFile)(pkiTool(), [dir]);
  return pki;
}

// Temporary home and XDG folders holding an installation: agent.json naming
// `server`, and the PKI's ca.crt, agent.crt and agent.key. `ownerOnly` keeps
// the folder and the PKI files to their owner, as an installation does.
export function installedFolders(pki, server, { prefix, ownerOnly = false } = {}) {
  const dirs = tempFolders(prefix);
  const folder = join(dirs.config, IDENTIFIER);
  mkdirSync(folder, { recursive: true, ...(ownerOnly ? { mode: 0o700 } : {}) });
  writeFileSync(join(folder, 'agent.json'), JSON.stringify({ server }));
  for (const name of ['ca.crt', 'agent.crt', 'agent.key']) {
    copyFileSync(join(pki.dir, name), join(folder, name));
    if (ownerOnly) chmodSync(join(folder, name), 0o600);
  }
  return dirs;
}

// The signaling server of tests/signaling_server, driven over its standard
// input; every line it reports is kept, in order.
export async function startSignalingServer(pki, args = []) {
  const child = spawn(buildOutput('KAVRO_SIGNALING_SERVER', 'tests/signaling_server/kavro-test-signaling-server'), [
    '--pki',
    pki.dir,
    ...args,
  ]);
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  // A server already ended by a signal to the process group takes no more commands.
  child.stdin.on('error', () => {});
  const events = [];
  const wakers = new Set();
  createInterface({ input: child.stdout }).on('line', (line) => {
    events.push(JSON.parse(line));
    for (const wake of wakers) wake();
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  // The first event at or after index `from` that satisfies `predicate`.
  async function waitForEvent(predicate, { from = 0, timeoutMs = 10000, what = 'event' } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = events.findIndex((e, k) => k >= from && predicate(e));
      if (i >= 0) return { event: events[i], index: i };
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`signaling server: no ${what} within ${timeoutMs} ms; saw ${JSON.stringify(events)}\n${stderr}`);
      await new Promise((resolve) => {
        const wake = () => {
          wakers.delete(wake);
          clearTimeout(timer);
          resolve();
        };
        const timer = setTimeout(wake, left);
        wakers.add(wake);
      });
    }
  }

  const { event: first } = await waitForEvent((e) => 'port' in e, { what: 'port' });
  let readUpTo = 0; // records before this index have been taken by nextRecord()
  let lastSession = null;
  const command = (c) => child.stdin.write(JSON.stringify(c) + '\n');

  return {
    port: first.port,
    address: `127.0.0.1:${first.port}`,
    events: () => events.slice(),
    // Every record received so far, with its session.
    records: () => events.filter((e) => e.event === 'record'),
    // The next record not yet taken, in arrival order.
    async nextRecord(timeoutMs = 10000) {
      const { event, index } = await waitForEvent((e) => e.event === 'record', { from: readUpTo, timeoutMs, what: 'record' });
      readUpTo = index + 1;
      lastSession = event.session;
      return event.record;
    },
    // The WebSocket session that the last record taken came on.
    lastSession: () => lastSession,
    // Nothing arrives for `ms` (records not yet taken count too).
    async expectNoRecord(ms = 1000) {
      await sleep(ms);
      const late = events.slice(readUpTo).filter((e) => e.event === 'record');
      if (late.length) throw new Error(`the server received ${JSON.stringify(late)}`);
    },
    waitForEvent: (predicate, options) => waitForEvent(predicate, options),
    send: (record, session) => command({ cmd: 'send', record, ...(session ? { session } : {}) }),
    close: (session) => command({ cmd: 'close', ...(session ? { session } : {}) }),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        command({ cmd: 'stop' });
        child.stdin.end();
        await Promise.race([exited, sleep(5000, undefined, { ref: false })]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
    },
  };
}

// Where this suite keeps its screenshots.
// Resolves with `value` after `ms` without keeping the process alive.
export function later(ms, value) {
  return sleep(ms, value, { ref: false });
}

export function screenshotPath(name) {
  const dir = join(testOutputDir(), 'e2e');
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}

// The id of the one screen not hidden, or null.
const VISIBLE_SCREEN = `(() => { const s = [...document.querySelectorAll('section.screen')].filter((e) => !e.hidden); return s.length === 1 ? s[0].id : null; })()`;

// The page as a technician meets it: visible screens, texts, clicks, typing.
export class Console {
  constructor(page) {
    this.page = page;
  }

  // The screen that is shown: "login", "home" or "session" (null before boot).
  visibleScreen() {
    return this.page.evaluate(VISIBLE_SCREEN);
  }

  waitForScreen(id, timeoutMs = 10000) {
    return this.page.waitFor(`${VISIBLE_SCREEN} === ${JSON.stringify(id)}`, { timeoutMs });
  }

  // The element's text when it is rendered (not hidden, neither it nor a parent); "" otherwise.
  shownText(id) {
    return this.page.evaluate(
      `(() => { const e = document.getElementById(${JSON.stringify(id)}); return e && e.offsetParent !== null ? e.textContent : ''; })()`,
    );
  }

  async waitForText(id, text, timeoutMs = 10000) {
    try {
      await this.page.waitFor(
        `(() => { const e = document.getElementById(${JSON.stringify(id)}); return !!e && e.offsetParent !== null && e.textContent === ${JSON.stringify(text)}; })()`,
        { timeoutMs },
      );
    } catch (e) {
      throw new Error(`#${id} never showed ${JSON.stringify(text)}: it shows ${JSON.stringify(await this.shownText(id))}`);
    }
  }

  value(id) {
    return this.page.evaluate(`document.getElementById(${JSON.stringify(id)}).value`);
  }

  disabled(id) {
    return this.page.evaluate(`document.getElementById(${JSON.stringify(id)}).disabled`);
  }

  click(selector) {
    return this.page.clickSelector(selector);
  }

  // Clicks into the field, selects what it holds and types over it.
  async typeInto(selector, text) {
    await this.page.clickSelector(selector);
    await this.page.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'a', code: 'KeyA', modifiers: 2, commands: ['selectAll'] });
    await this.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'a', code: 'KeyA', modifiers: 2 });
    await this.page.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 });
    await this.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 });
    if (text) await this.page.type(text);
  }

  // Waits until boot has drawn the sign-in screen.
  async waitForBoot(timeoutMs = 30000) {
    await this.page.waitFor(`document.readyState === 'complete' && !!window.kavro`, { timeoutMs });
    await this.waitForScreen('login', timeoutMs);
  }

  // Fills the sign-in form and presses "Sign in".
  async submitSignIn(user, password) {
    await this.typeInto('#login-user', user);
    await this.typeInto('#login-pass', password);
    await this.click('#login-btn');
  }

  screenshot(name) {
    return this.page.screenshot(screenshotPath(name));
  }
}

// A fresh PKI, the signaling server started with `serverArgs`, and the program
// installed against it, its sign-in screen drawn; all removed after test `t`.
export async function startConsole(t, serverArgs = []) {
  const pki = makePki();
  t.after(() => pki.remove());
  const server = await startSignalingServer(pki, serverArgs);
  t.after(() => server.stop());
  const agent = await startAgent({ dirs: installedFolders(pki, server.address) });
  t.after(() => agent.stop());
  const ui = new Console(await agent.page());
  t.after(() => ui.page.close());
  await ui.waitForBoot();
  return { server, agent, ui };
}
