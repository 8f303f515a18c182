// The real program under X: its window, its page under the policy, the bridge
// in both directions, the permission check, bad calls, and the way it ends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';
import { closeWindow, findWindows, startAgent, testOutputDir, waitForWindow, windowManagerRuns } from './program.mjs';

const TITLE = 'Kavro Agent';
const SIZE_REFUSAL = 'invalid args for command `send`: the arguments are larger than 8388608 bytes';

// Straight onto the web channel, past the page-side script and its own
// checks: sends the `raw` texts, then each call [id, command, args] (args a
// page expression for the arguments' text) to the native object's invoke,
// and resolves with the native answers by id: { id: [ok, body] }.
function rawChannel(page, { raw = [], calls }) {
  const callList = calls.map(([id, command, args]) => `[${id}, ${JSON.stringify(command)}, ${args}]`).join(', ');
  return page.evaluate(`new Promise((resolve) => {
    const t = qt.webChannelTransport;
    const previous = t.onmessage;
    const answers = {};
    let waiting = ${calls.length};
    let answered;
    t.onmessage = (m) => {
      previous(m);
      const d = JSON.parse(m.data);
      if (d.type === 10 && d.id === 'probe') {
        const info = d.data.kavro;
        answered = info.signals.find((s) => s[0] === 'answered')[1];
        const invoke = info.methods.find((s) => s[0] === 'invoke')[1];
        for (const text of ${JSON.stringify(raw)}) t.send(text);
        for (const [id, command, args] of [${callList}])
          t.send(JSON.stringify({ type: 6, object: 'kavro', method: invoke, args: [id, command, args, null], id: 'call-' + id }));
      } else if (d.type === 1 && d.signal === answered && !(d.args[0] in answers)) {
        answers[d.args[0]] = [d.args[1], d.args[2]];
        if (--waiting === 0) {
          t.onmessage = previous;
          resolve(answers);
        }
      }
    };
    t.send(JSON.stringify({ type: 3, id: 'probe' }));
  })`);
}

// TCP listeners on loopback that record every connection and answer any
// request at once, so that nothing the page sends is left hanging.
async function loopbackListeners(ports) {
  const seen = [];
  const servers = [];
  for (const port of ports) {
    const server = createServer((socket) => {
      seen.push(`connection to port ${port}`);
      socket.on('error', () => {});
      socket.once('data', () => socket.end('HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n'));
    });
    server.listen(port, '127.0.0.1');
    await once(server, 'listening');
    servers.push(server);
  }
  return { seen, close: () => servers.forEach((s) => s.close()) };
}

test('the program opens its window, serves its page and ends with status 0 when the window closes', async (t) => {
  const agent = await startAgent();
  t.after(() => agent.stop());
  const page = await agent.page();
  const policyMessages = [];
  page.on('Log.entryAdded', ({ entry }) => {
    if (/Content.Security.Policy/i.test(entry.text)) policyMessages.push(entry.text);
  });
  await page.send('Log.enable'); // also delivers what was logged before
  await page.waitFor('document.readyState === "complete" && !!window.kavro');

  await t.test('the window is 1180x760, centred, titled "Kavro Agent"', async () => {
    const [win] = await waitForWindow(TITLE, (w) => w.width === 1180);
    assert.deepEqual([win.width, win.height], [1180, 760]);
    assert.deepEqual([win.x, win.y], [(1280 - 1180) / 2, (800 - 760) / 2]);
    // The page's own view of its window, through the granted window queries.
    const own = await page.evaluate(`Promise.all(['title', 'inner_size', 'is_maximized', 'is_resizable']
      .map((q) => window.kavro.invoke('plugin:window|' + q)))`);
    assert.deepEqual(own, ['Kavro Agent', { width: 1180, height: 760 }, false, true]);
  });

  await t.test('the page comes from our origin under the policy with the two script digests', async () => {
    assert.equal(await page.evaluate('location.href'), 'kavro://localhost/index.html');
    assert.equal(await page.evaluate('window.isSecureContext'), true);
    const policy = await page.evaluate(
      `document.head.firstElementChild.httpEquiv + ' ' + document.head.firstElementChild.content`,
    );
    assert.match(
      policy,
      /^Content-Security-Policy default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self' 'unsafe-inline'; img-src 'self' data:; media-src 'self' blob: mediastream:; connect-src ipc: http:\/\/ipc\.localhost$/,
    );
    await page.waitFor(`document.styleSheets.length > 0 && getComputedStyle(document.body).margin === '0px'`);
  });

  await t.test('the page loaded without a policy violation', async () => {
    await sleep(300);
    assert.deepEqual(policyMessages, []);
    assert.doesNotMatch(agent.stdout(), /Content Security Policy/);
  });

  await t.test("the web engine's description of its set-up is left to the debug level", async () => {
    assert.doesNotMatch(agent.stdout(), /qt\.webenginecontext/);
  });

  await t.test('a program command goes through the bridge and is answered, never checked', async () => {
    // No configuration files in the test's folders.
    const r = await page.settle(`window.kavro.invoke('get_profile')`);
    assert.deepEqual(r, {
      ok: true,
      value: { configured: false, server: '', missing: ['server address (agent.json)', 'server certificate (ca.crt)'] },
    });
    const busy = await page.settle(`window.kavro.invoke('set_busy', { busy: 'yes' })`);
    assert.deepEqual(busy, {
      ok: false,
      error: 'invalid args `busy` for command `set_busy`: invalid type: string "yes", expected a boolean',
    });
  });

  await t.test('mouse and keyboard reach the page', async () => {
    await page.clickSelector('#login-user');
    assert.equal(await page.evaluate('document.activeElement.id'), 'login-user');
    await page.type('técnico 1');
    assert.equal(await page.evaluate(`document.getElementById('login-user').value`), 'técnico 1');
  });

  await t.test('the version comes from the manifest and shows on the page', async () => {
    assert.equal(await page.evaluate('window.kavro.app.getVersion()'), '0.1.11');
    await page.waitFor(`document.getElementById('app-version').textContent === 'Kavro Agent 0.1.11'`);
  });

  await t.test('a built-in command the page was not granted is refused', async () => {
    for (const [command, args] of [
      ['plugin:window|set_title', { title: 'changed' }],
      ['plugin:window|close', {}],
      ['plugin:app|exit', { code: 3 }],
      ['plugin:nothing|at_all', {}],
    ]) {
      const r = await page.settle(`window.kavro.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);
      assert.deepEqual(r, { ok: false, error: `command ${command.slice('plugin:'.length)} is not allowed` });
    }
    const granted = await page.settle(`window.kavro.invoke('plugin:path|basename', { path: '/a/b' })`);
    assert.deepEqual(granted, { ok: false, error: 'command path|basename is not supported by this shell' });
    assert.equal(findWindows(TITLE).length, 1);
  });

  await t.test('the page sets its window full screen and back', async () => {
    // Only a window manager carries the state to the screen; plain xvfb has none.
    const onScreen = windowManagerRuns();
    assert.equal(await page.evaluate('window.kavro.window.isFullscreen()'), false);
    await page.evaluate('window.kavro.window.setFullscreen(true)');
    assert.equal(await page.evaluate('window.kavro.window.isFullscreen()'), true);
    if (onScreen) await waitForWindow(TITLE, (w) => w.width === 1280 && w.height === 800);
    await page.evaluate('window.kavro.window.setFullscreen(false)');
    assert.equal(await page.evaluate('window.kavro.window.isFullscreen()'), false);
    if (onScreen) await waitForWindow(TITLE, (w) => w.width === 1180 && w.height === 760);
  });

  await t.test('events reach listeners in order until they unlisten', async () => {
    const got = await page.evaluate(`(async () => {
      const seen = [];
      const unlisten = await window.kavro.listen('probe', (p) => seen.push(p));
      for (let i = 0; i < 20; i++) await window.kavro.invoke('plugin:event|emit', { event: 'probe', payload: { i } });
      await unlisten();
      await window.kavro.invoke('plugin:event|emit', { event: 'probe', payload: { i: 'late' } });
      await new Promise((r) => setTimeout(r, 200));
      return seen;
    })()`);
    assert.deepEqual(got, Array.from({ length: 20 }, (_, i) => ({ i })));
  });

  await t.test('bad calls get an error answer and the window stays responsive', async () => {
    const cases = [
      [`window.kavro.invoke(42)`, /^the call names no command$/],
      [`window.kavro.invoke('')`, /^the call names no command$/],
      [`(() => { let v = 1; for (let i = 0; i < 100000; i++) v = [v]; return window.kavro.invoke('send', { msg: v }); })()`, /^invalid args for command `send`: /],
      [`(() => { let v = 1; for (let i = 0; i < 1000; i++) v = [v]; return window.kavro.invoke('send', { msg: v }); })()`, /nest deeper than 128 levels$/],
      [`(() => { const a = {}; a.self = a; return window.kavro.invoke('send', a); })()`, /^invalid args for command `send`: /],
      [`window.kavro.invoke('Get_Profile')`, /^unknown command Get_Profile$/],
    ];
    for (const [expression, pattern] of cases) {
      const r = await page.settle(expression);
      assert.equal(r.ok, false, expression.slice(0, 80));
      assert.match(r.error, pattern);
    }
    // Straight onto the channel: a message that is not JSON (dropped), and
    // arguments that the native side itself checks: not JSON text, and sizes
    // about its limit of 8 MiB.
    const argsOfLength = (n) => `'{"msg":"' + 'x'.repeat(${n} - 10) + '"}'`;
    const raw = await rawChannel(page, {
      raw: ['{not json at all'],
      calls: [
        [777, 'send', `'{"msg":'`],
        [778, 'send', argsOfLength(8 * 1024 * 1024)],
        [779, 'send', argsOfLength(8 * 1024 * 1024 + 1)],
        [780, 'send', argsOfLength(100 * 1024 * 1024)],
      ],
    });
    assert.deepEqual(raw[777], [false, 'invalid args for command `send`: the arguments are not JSON (error at byte 8)']);
    assert.equal(raw[778][0], false);
    assert.notEqual(raw[778][1], SIZE_REFUSAL, 'arguments of exactly 8 MiB are refused for their size');
    assert.deepEqual(raw[779], [false, SIZE_REFUSAL]);
    assert.deepEqual(raw[780], [false, SIZE_REFUSAL]);
    // The bridge still answers after the bad messages.
    assert.equal(await page.evaluate('window.kavro.app.getVersion()'), '0.1.11');
  });

  await t.test('the policy holds and the page stays on its origin', async () => {
    const fetched = await page.settle(`fetch('http://127.0.0.1:9/').then(() => 'fetched')`);
    assert.equal(fetched.ok, false);
    for (let i = 0; i < 30 && !policyMessages.some((m) => /connect-src/.test(m)); i++) await sleep(100);
    assert.ok(policyMessages.some((m) => /connect-src/.test(m)), JSON.stringify(policyMessages));
    const opened = await page.evaluate(`new Promise((resolve) => {
      const w = window.open('kavro://localhost/index.html');
      setTimeout(() => resolve(w === null || w.closed), 500);
    })`);
    assert.equal(opened, true, 'a new window stayed open');
    // Only the main frame has the bridge and the channel.
    const framed = await page.evaluate(`new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.src = 'kavro://localhost/index.html';
      f.onload = () => { resolve([typeof f.contentWindow.kavro, typeof f.contentWindow.qt]); f.remove(); };
      document.body.appendChild(f);
    })`);
    assert.deepEqual(framed, ['undefined', 'undefined']);
    assert.equal(findWindows(TITLE).length, 1);
    await page.evaluate(`location.href = 'http://127.0.0.1:9/elsewhere'; true`);
    await sleep(500);
    assert.equal(await page.evaluate('location.href'), 'kavro://localhost/index.html');
    assert.equal(await page.evaluate('typeof window.kavro.invoke'), 'function');
  });

  await t.test("nothing the page sends reaches a listener on the policy's IPC origin", async () => {
    // The engine resolves ipc.localhost to loopback; the policy's http source
    // also admits https, so both ports listen.
    const listeners = await loopbackListeners([80, 443]);
    try {
      const probes = {
        fetch: `fetch('http://ipc.localhost/probe')`,
        'fetch over TLS': `fetch('https://ipc.localhost/probe')`,
        XMLHttpRequest: `new Promise((resolve, reject) => {
          const x = new XMLHttpRequest();
          x.open('POST', 'http://ipc.localhost/probe');
          x.onload = resolve;
          x.onerror = () => reject('failed');
          x.send('x');
        })`,
        EventSource: `new Promise((resolve, reject) => {
          const e = new EventSource('http://ipc.localhost/probe');
          e.onopen = resolve;
          e.onerror = () => { e.close(); reject('failed'); };
        })`,
        WebSocket: `new Promise((resolve, reject) => {
          const w = new WebSocket('ws://ipc.localhost/probe');
          w.onopen = resolve;
          w.onerror = () => reject('failed');
        })`,
        image: `new Promise((resolve, reject) => {
          const i = new Image();
          i.onload = resolve;
          i.onerror = () => reject('failed');
          i.src = 'http://ipc.localhost/probe.png';
        })`,
      };
      for (const [name, expression] of Object.entries(probes)) {
        const r = await page.settle(expression);
        assert.equal(r.ok, false, `${name} got through`);
      }
      // A beacon goes out after the call returns, whatever it answers.
      await page.evaluate(`navigator.sendBeacon('http://ipc.localhost/probe', 'x')`);
      await sleep(1000);
      assert.deepEqual(listeners.seen, []);
    } finally {
      listeners.close();
    }
    assert.equal(await page.evaluate('window.kavro.app.getVersion()'), '0.1.11');
  });

  await t.test('a page sent to about:blank is replaced by the console', async () => {
    await page.evaluate(`window.beforeLeaving = true; location.href = 'about:blank'; true`);
    await page.waitFor(
      `location.href === 'kavro://localhost/index.html' && !window.beforeLeaving && !!window.kavro && document.readyState === 'complete'`,
    );
    assert.equal(await page.evaluate('window.kavro.app.getVersion()'), '0.1.11');
    assert.match(agent.stdout(), /the page went to about:blank; loading the console again/);
  });

  const shot = await page.screenshot(join(testOutputDir(), 'shell-smoke.png'));
  t.diagnostic(`screenshot: ${shot}`);

  await t.test('closing the window ends the program with status 0', async () => {
    const [win] = findWindows(TITLE);
    closeWindow(win.id);
    const { code, signal } = await Promise.race([agent.exited, sleep(20000).then(() => ({ code: 'still running' }))]);
    assert.equal(signal, null);
    assert.equal(code, 0, agent.stderr());
    for (let i = 0; i < 50 && agent.groupMembers().length; i++) await sleep(100);
    assert.deepEqual(agent.groupMembers(), [], 'web engine processes left behind');
    assert.ok(existsSync(join(agent.dirs.data, 'com.kavro.agent')), 'no web storage folder');
  });
  page.close();
});

test('without a display the program ends with status 101 and its start-up failure text', async (t) => {
  const agent = await startAgent({ env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined, QT_QPA_PLATFORM: 'xcb' }, debug: false });
  t.after(() => agent.stop());
  const { code } = await agent.exited;
  assert.equal(code, 101);
  assert.match(agent.stderr(), /^Kavro Agent failed to start: no display to open a window on/m);
});

test("the page's web storage lasts from one run to the next", async (t) => {
  const first = await startAgent();
  t.after(() => first.stop());
  let page = await first.page();
  await page.waitFor('!!window.kavro');
  await page.evaluate(`localStorage.setItem('kavro.alias', '{"h1":"Front desk"}'); true`);
  page.close();
  closeWindow((await waitForWindow(TITLE))[0].id);
  assert.equal((await first.exited).code, 0);
  await first.stop({ keepFolders: true });

  const second = await startAgent({ dirs: first.dirs });
  t.after(() => second.stop());
  page = await second.page();
  await page.waitFor('!!window.kavro');
  assert.equal(await page.evaluate(`localStorage.getItem('kavro.alias')`), '{"h1":"Front desk"}');
  page.close();
});

test('a page whose renderer dies is loaded again', async (t) => {
  const agent = await startAgent();
  t.after(() => agent.stop());
  let page = await agent.page();
  await page.waitFor('!!window.kavro');
  // Renderers are forked by the engine's zygote: the group's processes whose
  // parent is a web engine process.
  const processes = execFileSync('ps', ['-o', 'pid=,ppid=,args=', '-g', String(agent.pid)], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [pid, ppid, ...args] = line.trim().split(/\s+/);
      return { pid: Number(pid), ppid: Number(ppid), engine: args.join(' ').includes('QtWebEngineProcess') };
    });
  const engine = new Set(processes.filter((p) => p.engine).map((p) => p.pid));
  const renderers = processes.filter((p) => engine.has(p.ppid)).map((p) => p.pid);
  assert.equal(renderers.length, 1);
  process.kill(renderers[0], 'SIGKILL');
  page.close();
  page = await agent.page();
  await page.waitFor(`!!window.kavro && document.readyState === 'complete'`, { timeoutMs: 15000 });
  assert.equal(await page.evaluate('window.kavro.app.getVersion()'), '0.1.11');
  assert.match(agent.stdout(), /the page's renderer ended/);
  page.close();
});

// The web engine's processes run with two malloc arenas: its renderer kept
// ever more memory in one arena per thread over remote sessions. A limit the
// user set is kept.
test("the web engine's processes inherit the malloc arena limit", async (t) => {
  for (const [given, expected] of [
    [undefined, '2'],
    ['4', '4'],
  ]) {
    const agent = await startAgent({ env: { MALLOC_ARENA_MAX: given } });
    t.after(() => agent.stop());
    const page = await agent.page();
    await page.waitFor('!!window.kavro');
    page.close();
    const limits = agent
      .groupMembers()
      .filter((pid) => pid !== agent.pid)
      .map((pid) => {
        const environment = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
        return environment.find((v) => v.startsWith('MALLOC_ARENA_MAX='))?.slice(17) ?? null;
      });
    assert.ok(limits.length >= 2, `web engine processes: ${limits.length}`);
    assert.deepEqual(new Set(limits), new Set([expected]), `given ${given}`);
    await agent.stop();
  }
});
