// Node side of the fake host: serves its page, opens it in a browser page and
// relays signaling between it and a console.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {loopbackOnly} from './turn.mjs';

const HOST_DIR = fileURLToPath(new URL('../fake-host/', import.meta.url));
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8'
};

/** Serves the fake host's page on 127.0.0.1; resolves to { url, close() }. */
export function serveFakeHost() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '') || 'index.html';
    const file = path.join(HOST_DIR, path.basename(name));
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {'content-type': TYPES[path.extname(file)] || 'application/octet-stream'});
      res.end(body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/index.html`,
        close: () => new Promise((r) => server.close(r))
      });
    });
  });
}

// Runs async steps one after another, so relayed messages keep their order. A
// failed step (a page already closed at the end of a test) goes to `onError`
// and does not stop the steps after it.
function serial(onError = () => {}) {
  let tail = Promise.resolve();
  return (step) => {
    tail = tail.then(step).catch(onError);
    return tail;
  };
}

export class HostPage {
  constructor(page) {
    this.page = page;
    this.listeners = [];
    this.pageErrors = [];
  }

  /** Opens the host page in `context`; `options` go to the FakeHost. */
  static async open(context, hostUrl, options = {}) {
    const page = await context.newPage();
    const host = new HostPage(page);
    const out = serial((e) => host.pageErrors.push(String(e)));
    await page.exposeBinding(
        'kavroHostSignal',
        (_source, data) => out(async () => {
          for (const fn of host.listeners) await fn(data);
        }),
    );
    page.on('pageerror', (e) => host.pageErrors.push(String(e)));
    await page.goto(hostUrl);
    await page.evaluate(
        (opts) =>
            window.startFakeHost(window.fakeHostTools.bindingTransport('kavroHostSignal'), opts),
        options,
    );
    return host;
  }

  /** `fn(data)` receives every signal `data` the host sends. */
  onSignal(fn) { this.listeners.push(fn); }

  receive(data) { return this.page.evaluate((d) => window.host.receive(d), data); }

  /** Calls a method of the page's FakeHost and returns its (awaited) result. */
  call(method, ...args) {
    return this.page.evaluate(([m, a]) => window.host[m](...a), [method, args]);
  }

  get(member) { return this.page.evaluate((m) => window.host[m], member); }

  summary() { return this.call('summary'); }

  inputLog() { return this.get('inputLog'); }

  /** The input messages received so far, forgotten by the host. */
  takeInput() { return this.page.evaluate(() => window.host.inputLog.splice(0)); }

  /** Waits until `predicate(host, arg)` (run in the page) is true. */
  waitFor(predicate, arg, timeout = 15000) {
    return this.page.waitForFunction(
        ([src, a]) => new Function('host', 'arg', `return (${src})(host, arg);`)(window.host, a),
        [predicate.toString(), arg],
        {timeout, polling: 50},
    );
  }

  async close() {
    await this.page.evaluate(() => window.host && window.host.close()).catch(() => {});
    await this.page.close().catch(() => {});
  }
}

/**
 * Joins a console and a host for one session id. `toConsole(record)` delivers a
 * server record to the console; the returned function takes the `data` of each
 * "signal" record the console sends. Only candidates on 127.0.0.1 pass. Relay
 * failures go to `onError`.
 */
export function linkSignals(host, sessionId, toConsole, onError) {
  const toHost = serial(onError);
  const back = serial(onError);
  host.onSignal(
      (data) => back(async () => {
        const d = loopbackOnly(data);
        if (d) await toConsole({t: 'signal', session_id: sessionId, data: d});
      }),
  );
  return (data) => toHost(async () => {
           const d = loopbackOnly(data);
           if (d) await host.receive(d);
         });
}
