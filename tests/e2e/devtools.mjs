// A small client of the DevTools protocol for driving the program's page
// through Qt WebEngine's remote debugging (QTWEBENGINE_REMOTE_DEBUGGING).
//
//   const page = await DevTools.connect(port, { url: 'kavro://localhost/' });
//   await page.waitFor('document.readyState === "complete"');
//   const version = await page.evaluate('window.kavro.app.getVersion()');
//   await page.clickSelector('#login-btn');
//   await page.type('technician');
//   await page.screenshot('test-output/shell.png');
//   page.close();
import { writeFile } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';

export class DevTools {
  // Waits until a page target (whose URL starts with `url`, when given) is
  // listed at http://127.0.0.1:<port>/json, and attaches to it. With
  // `browser` (the browser's own DevTools address, as its program announced
  // it), only a browser at that address will do.
  static async connect(port, { url = '', browser = null, timeoutMs = 30000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    let lastError = 'no page target yet';
    while (Date.now() < deadline) {
      try {
        if (browser) {
          const version = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json();
          if (version.webSocketDebuggerUrl !== browser)
            throw new Error(`port ${port} is another browser's (${version.webSocketDebuggerUrl}, not ${browser})`);
        }
        const res = await fetch(`http://127.0.0.1:${port}/json`);
        const targets = await res.json();
        const target = targets.find((t) => t.type === 'page' && t.url.startsWith(url));
        if (target) return await DevTools.#open(target.webSocketDebuggerUrl);
        lastError = `targets: ${JSON.stringify(targets.map((t) => t.url))}`;
      } catch (e) {
        lastError = e.message;
      }
      await sleep(200);
    }
    throw new Error(`no DevTools page on port ${port} within ${timeoutMs} ms (${lastError})`);
  }

  static #open(wsUrl) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(wsUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
      socket.once('open', () => resolve(new DevTools(socket)));
      socket.once('error', reject);
    });
  }

  #socket;
  #nextId = 1;
  #pending = new Map();
  #listeners = new Map();

  constructor(socket) {
    this.#socket = socket;
    socket.on('message', (data) => this.#receive(JSON.parse(data.toString())));
    socket.on('close', () => {
      for (const { reject } of this.#pending.values()) reject(new Error('DevTools connection closed'));
      this.#pending.clear();
    });
  }

  #receive(message) {
    if (message.id !== undefined) {
      const call = this.#pending.get(message.id);
      if (!call) return;
      this.#pending.delete(message.id);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    for (const handler of this.#listeners.get(message.method) ?? []) handler(message.params);
  }

  // One protocol command; resolves with its result.
  send(method, params = {}) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      // A closed socket neither sends nor says so: the answer would never come.
      if (this.#socket.readyState !== WebSocket.OPEN) {
        reject(new Error(`${method}: DevTools connection closed`));
        return;
      }
      this.#pending.set(id, { resolve, reject, method });
      this.#socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // Calls `handler(params)` for each event `method`; returns the function that stops it.
  on(method, handler) {
    if (!this.#listeners.has(method)) this.#listeners.set(method, new Set());
    this.#listeners.get(method).add(handler);
    return () => this.#listeners.get(method).delete(handler);
  }

  // The first event `method` whose params satisfy `predicate`.
  waitForEvent(method, predicate = () => true, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new Error(`no ${method} within ${timeoutMs} ms`));
      }, timeoutMs);
      const off = this.on(method, (params) => {
        if (!predicate(params)) return;
        clearTimeout(timer);
        off();
        resolve(params);
      });
    });
  }

  // The value of a page expression (promises awaited). A thrown exception or
  // rejected promise becomes an Error whose `value` is what was thrown. It
  // runs as after a user's gesture unless `userGesture` is false, as for
  // what the page does from its own timers.
  async evaluate(expression, { userGesture = true } = {}) {
    const r = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
      userGesture,
    });
    if (r.exceptionDetails) {
      const thrown = r.exceptionDetails.exception;
      const error = new Error(thrown?.description ?? thrown?.value ?? r.exceptionDetails.text);
      error.value = thrown?.value;
      throw error;
    }
    return r.result.value;
  }

  // Settles a promise-valued expression: { ok: true, value } or { ok: false, error }.
  async settle(expression) {
    return this.evaluate(
      `Promise.resolve().then(() => (${expression})).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`,
    );
  }

  // Polls until the expression is truthy; returns its value.
  async waitFor(expression, { timeoutMs = 10000, intervalMs = 100 } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      try {
        last = await this.evaluate(expression);
        if (last) return last;
      } catch (e) {
        last = e.message;
      }
      await sleep(intervalMs);
    }
    throw new Error(`waiting for ${expression}: still ${JSON.stringify(last)} after ${timeoutMs} ms`);
  }

  // `whileReleasing`, when given, runs while the release is being handled: a
  // click that opens a modal native dialog (the page's prompt()) is answered
  // only once something outside the page has closed that dialog.
  async click(x, y, { whileReleasing } = {}) {
    await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    await this.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
    const released = this.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
    if (whileReleasing) {
      released.catch(() => {}); // still awaited below; this only keeps an early failure from going unhandled
      await whileReleasing();
    }
    await released;
  }

  // Clicks the middle of the first element matching `selector` (options as click's).
  async clickSelector(selector, options) {
    const box = await this.evaluate(`(() => {
      const e = document.querySelector(${JSON.stringify(selector)});
      if (!e) return null;
      e.scrollIntoView({ block: 'center' });
      const r = e.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    if (!box) throw new Error(`no element ${selector}`);
    await this.click(box.x, box.y, options);
  }

  // Types text into the focused element.
  type(text) {
    return this.send('Input.insertText', { text });
  }

  async key(key, code = key, { modifiers = 0 } = {}) {
    await this.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, modifiers });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, modifiers });
  }

  // Saves a PNG of the page.
  async screenshot(path) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    await writeFile(path, Buffer.from(data, 'base64'));
    return path;
  }

  close() {
    this.#socket.close();
  }
}
