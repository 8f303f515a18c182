'use strict';
// A stand-in for the shell's bridge object `window.kavro`, with the shell's
// JavaScript interface, whose commands, version and events the test controls.
//
// Command handlers run in Node: `bridge.handle('login', (args) => ...)`. A
// handler answers with a value (or a promise of one); it rejects the page's
// promise with a plain text, as the shell does, by returning `reject(text)`.

class Rejection {
  constructor(text) { this.text = text; }
}

function reject(text) { return new Rejection(text); }

const CONFIGURED = {
  configured: true,
  server: 'signal.kavro.test:8443',
  missing: []
};

class FakeBridge {
  constructor({profile = CONFIGURED, role = 'admin', devices = [], version = '0.1.11'} = {}) {
    this.calls = [];          // every command call: {command, args}, in order
    this.subscriptions = [];  // event names the page subscribed to
    this.fullscreen = false;
    this.version = version;  // a text, or reject(text)
    this.handlers = new Map([
      ['get_profile', () => profile],
      ['login', (args) => ({user: String(args.user).trim(), role, devices})],
      ['logout', () => null],
      ['send', () => null],
      ['set_busy', () => null],
    ]);
  }

  handle(command, handler) { this.handlers.set(command, handler); }

  callsOf(command) { return this.calls.filter((c) => c.command === command).map((c) => c.args); }

  // The records the page handed to the `send` command.
  sent() { return this.callsOf('send').map((args) => args.msg); }

  async attach(context) {
    await context.exposeBinding(
        '__kavroHost', (_source, kind, name, args) => this.serve(kind, name, args));
    await context.addInitScript(installBridge);
  }

  async serve(kind, name, args) {
    let answer;
    switch (kind) {
      case 'invoke': {
        this.calls.push({command: name, args});
        const handler = this.handlers.get(name);
        if (!handler) return {ok: false, error: `command ${name} not found`};
        answer = await handler(args);
        break;
      }
      case 'listen':
        this.subscriptions.push(name);
        answer = null;
        break;
      case 'version':
        answer = this.version;
        break;
      case 'isFullscreen':
        answer = this.fullscreen;
        break;
      case 'setFullscreen':
        this.fullscreen = Boolean(args);
        answer = null;
        break;
      default:
        return {ok: false, error: `unknown bridge call ${kind}`};
    }
    if (answer instanceof Rejection) return {ok: false, error: answer.text};
    return {ok: true, value: answer === undefined ? null : answer};
  }
}

// Runs in the page before any of its scripts. Mirrors the shell's object:
// promises everywhere, rejections carry the plain error text.
function installBridge() {
  const listeners = new Map();
  const host = (kind, name, args) =>
      window.__kavroHost(kind, name, args === undefined ? null : args)
          .then((answer) => (answer.ok ? answer.value : Promise.reject(answer.error)));
  const kavro = {
    invoke: (command, args) => host('invoke', command, args === undefined ? {} : args),
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(event).add(entry);
      return host('listen', event).then(() => () => listeners.get(event).delete(entry));
    },
    app: {getVersion: () => host('version')},
    window: {
      isFullscreen: () => host('isFullscreen'),
      setFullscreen: (on) => host('setFullscreen', null, Boolean(on)),
    },
  };
  Object.defineProperty(window, 'kavro', {value: Object.freeze(kavro), enumerable: true});
  // The test's side of events: hands one payload to every handler of `event`
  // and tells how many there were.
  Object.defineProperty(window, '__kavroEmit', {
    value: (event, payload) => {
      const handlers = Array.from(listeners.get(event) || []);
      for (const handler of handlers) handler(payload);
      return handlers.length;
    },
  });
}

module.exports = {
  FakeBridge,
  reject,
  CONFIGURED
};
