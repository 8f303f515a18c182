// window.kavro: the page's way to the native side. The shell places this
// script into its own pages; it speaks QWebChannel's message protocol over
// the transport the shell installs, to the native object "kavro".
(function () {
  'use strict';
  if (window.kavro || window !== window.top) return;

  var MAX_ARGS = 8 * 1024 * 1024; // the shell refuses larger arguments anyway
  var TYPE = { signal: 1, init: 3, idle: 4, invokeMethod: 6, connectToSignal: 7, response: 10 };
  var pending = new Map(); // call id -> { resolve, reject, returned }
  var returns = new Map(); // web channel message id -> call id, for methods that return their answer
  var listeners = new Map(); // listener id -> { event, handler }
  var nextCall = 1;
  var channel = null; // set once the native object is known
  var queued = []; // calls made before that
  // This document's own mark, sent with every call and once when the channel
  // opens (so that the shell knows it before its first call): while a new
  // page loads, this one still runs, and the shell tells its calls from the
  // new page's by it. The web channel's message ids carry it too, so that an
  // answer meant for a document that has gone is never taken for this one's.
  var documentMark = Array.prototype.map
    .call(crypto.getRandomValues(new Uint32Array(4)), function (n) {
      return n.toString(16);
    })
    .join('-');

  function argsError(command, why) {
    return 'invalid args for command `' + command + '`: ' + why;
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      if (typeof command !== 'string' || command === '') {
        reject('the call names no command');
        return;
      }
      var text;
      try {
        text = args === undefined ? '{}' : JSON.stringify(args);
      } catch (e) {
        reject(argsError(command, (e && e.message) || String(e)));
        return;
      }
      if (text === undefined) text = '{}';
      if (text.length > MAX_ARGS) {
        reject(argsError(command, 'the arguments are larger than ' + MAX_ARGS + ' bytes'));
        return;
      }
      call(resolve, reject, 'invoke', [command, text, documentMark]);
    });
  }

  // Calls native method `method`; its answer settles the promise whose
  // `resolve` and `reject` are given. The answer comes in the signal
  // answered() under the call's id, which goes first in `args`; or, with
  // `returned`, as the method's own return value, which
  // `returned(value, resolve, reject)` settles the promise with.
  function call(resolve, reject, method, args, returned) {
    var id = nextCall++;
    pending.set(id, { resolve: resolve, reject: reject, returned: returned });
    if (channel) channel.call(id, method, args);
    else queued.push([id, method, args]);
  }

  // The clipboard's text through the shell, in place of the engine's own
  // calls (which keep memory for good while video plays). They answer as the
  // engine does: only a focused document may use the clipboard.
  //
  // The page polls the clipboard every second, and a text of megabytes takes
  // the shell's main thread a while to fetch: the last text read is kept with
  // the shell's count of clipboard changes at that read, and a read answers
  // from it while the count has not moved since.
  var clipWatched = false; // the shell tells of clipboard changes
  var clipChanges = 0; // the shell's count of clipboard changes, as last heard
  var clipCopy = null; // { changes, text } of the last read
  function clipboardChanged(changes) {
    if (changes <= clipChanges) return;
    clipChanges = changes;
    if (clipCopy && clipCopy.changes !== changes) clipCopy = null;
  }
  function clipboardRead(value, resolve, reject) {
    if (!Array.isArray(value)) {
      reject(String(value));
      return;
    }
    clipboardChanged(value[0]);
    if (clipWatched) clipCopy = { changes: value[0], text: value[1] };
    resolve(value[1]);
  }
  function clipboardCall(method, args, returned) {
    return new Promise(function (resolve, reject) {
      if (!document.hasFocus()) {
        reject(new DOMException('Document is not focused.', 'NotAllowedError'));
        return;
      }
      if (returned && clipCopy && clipCopy.changes === clipChanges) {
        resolve(clipCopy.text);
        return;
      }
      call(resolve, reject, method, args, returned);
    });
  }
  function readClipboardText() {
    return clipboardCall('read_clipboard', [documentMark], clipboardRead);
  }
  function writeClipboardText(data) {
    if (arguments.length < 1) return Promise.reject(new TypeError('writeText needs the text to write'));
    return clipboardCall('write_clipboard', [String(data), documentMark]).then(function () {});
  }

  function answered(id, ok, body) {
    var waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    if (!ok) {
      waiting.reject(body);
      return;
    }
    try {
      waiting.resolve(JSON.parse(body));
    } catch (e) {
      waiting.reject('the answer of the native side is not JSON');
    }
  }

  function returnedValue(id, value) {
    var waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    waiting.returned(value, waiting.resolve, waiting.reject);
  }

  function emitted(event, payload) {
    var value;
    try {
      value = JSON.parse(payload);
    } catch (e) {
      return;
    }
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try {
        l.handler(value);
      } catch (e) {
        console.error(e);
      }
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      listeners.set(id, { event: event, handler: handler });
      var done = false;
      return function unlisten() {
        if (done) return Promise.resolve();
        done = true;
        listeners.delete(id);
        return invoke('plugin:event|unlisten', { event: event, id: id }).catch(function () {});
      };
    });
  }

  function failQueued(text) {
    queued.splice(0).forEach(function (q) {
      answered(q[0], false, text);
    });
  }

  function start(transport) {
    var ids = 0;
    var methods = {};
    var signals = {};
    function send(message) {
      transport.send(JSON.stringify(message));
    }
    function nextId() {
      return documentMark + ':' + ++ids;
    }
    transport.onmessage = function (message) {
      var m = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
      if (m.type === TYPE.response && m.id === documentMark && channel === null) {
        var info = m.data && m.data.kavro;
        (info ? info.methods : []).forEach(function (e) {
          methods[e[0]] = e[1];
        });
        if (['announce', 'invoke', 'read_clipboard', 'write_clipboard'].some(function (name) { return methods[name] === undefined; })) {
          failQueued('the shell offers no command channel to this page');
          return;
        }
        info.signals.forEach(function (e) {
          signals[e[0]] = e[1];
        });
        send({ type: TYPE.connectToSignal, object: 'kavro', signal: signals.answered });
        send({ type: TYPE.connectToSignal, object: 'kavro', signal: signals.emitted });
        clipWatched = signals.clipboard_changed !== undefined;
        if (clipWatched) send({ type: TYPE.connectToSignal, object: 'kavro', signal: signals.clipboard_changed });
        send({ type: TYPE.idle });
        send({ type: TYPE.invokeMethod, object: 'kavro', method: methods.announce, args: [documentMark], id: nextId() });
        channel = {
          call: function (id, method, args) {
            var message = nextId();
            if (pending.get(id).returned) returns.set(message, id);
            else args = [id].concat(args);
            send({ type: TYPE.invokeMethod, object: 'kavro', method: methods[method], args: args, id: message });
          },
        };
        queued.splice(0).forEach(function (q) {
          channel.call(q[0], q[1], q[2]);
        });
      } else if (m.type === TYPE.response && returns.has(m.id)) {
        var id = returns.get(m.id);
        returns.delete(m.id);
        returnedValue(id, m.data);
      } else if (m.type === TYPE.signal && m.object === 'kavro') {
        if (m.signal === signals.answered) answered(m.args[0], m.args[1], m.args[2]);
        else if (m.signal === signals.emitted) emitted(m.args[0], m.args[1]);
        else if (m.signal === signals.clipboard_changed) clipboardChanged(m.args[0]);
      }
    };
    send({ type: TYPE.init, id: documentMark });
  }

  // The transport may appear a moment after the document is created.
  var tries = 0;
  (function connect() {
    var transport = window.qt && window.qt.webChannelTransport;
    if (transport) start(transport);
    else if (++tries < 500) setTimeout(connect, 10);
    else failQueued('the shell offers no command channel to this page');
  })();

  var kavro = {
    invoke: invoke,
    listen: listen,
    app: Object.freeze({
      getVersion: function () {
        return invoke('plugin:app|version');
      },
    }),
    window: Object.freeze({
      isFullscreen: function () {
        return invoke('plugin:window|is_fullscreen');
      },
      setFullscreen: function (on) {
        return invoke('plugin:window|set_fullscreen', { value: !!on });
      },
    }),
  };
  // Read by the shell when a load has ended, to learn which document it left.
  Object.defineProperty(kavro, 'documentMark', { value: documentMark });
  Object.defineProperty(window, 'kavro', { value: kavro, enumerable: true });
  if (navigator.clipboard) {
    Object.defineProperty(navigator.clipboard, 'readText', { value: readClipboardText, configurable: true, writable: true });
    Object.defineProperty(navigator.clipboard, 'writeText', { value: writeClipboardText, configurable: true, writable: true });
  }
})();
