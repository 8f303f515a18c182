// The console page reloaded while it keeps calling the program: the old
// document runs on until the new one replaces it, and what it calls in that
// gap must not count as the new page's. The busy flag (a remote session is
// open) shows it: the program logs, at each page start, whether the previous
// page left it set. A reload may also end without replacing the page.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';

import { startConsole } from './console.mjs';
import { startAgent } from './program.mjs';
import { clipboardText, holdClipboard } from './xdisplay.mjs';

// The sign-in screen shows once the page's first call has been answered.
const READY = `!!window.kavro && !window.replaced && !document.getElementById('login').hidden`;
const BUSY_LINE = /the console page started again with sessions open/g;

// Reloads the page as DevTools does and returns a client of the new one.
async function reload(agent, page) {
  await page.evaluate('window.replaced = true');
  await page.send('Page.reload');
  page.close();
  const next = await agent.page();
  await next.waitFor(READY, { timeoutMs: 30000 });
  return next;
}

test('set_busy calls that a page sends while it is being replaced do not reach the new page', { timeout: 150000 }, async (t) => {
  const agent = await startAgent();
  t.after(() => agent.stop());
  let page = await agent.page();
  t.after(() => page.close());
  await page.waitFor(READY, { timeoutMs: 30000 });

  for (let round = 1; round <= 3; round++) {
    // The page says a session is open, again and again, up to the moment it goes.
    await page.evaluate(`setInterval(() => {
      for (let i = 0; i < 20; i++) window.kavro.invoke('set_busy', { busy: true }).catch(() => {});
    }, 1); true`);
    await sleep(100);
    page = await reload(agent, page);
    // Its successor has no session and never sets the flag; once its first
    // call has been answered, whatever the old page sent has been dealt with.
    await sleep(300);
    page = await reload(agent, page);
    await sleep(300);
    const said = agent.stdout().match(BUSY_LINE)?.length ?? 0;
    assert.equal(said, round, `round ${round}: the flag outlived the page that set it\n${agent.stdout()}`);
  }
});

// A page expression for the answer to `call`, or a text saying that none came.
const answerOf = (call) =>
  `Promise.race([${call}, new Promise((resolve) => setTimeout(() => resolve('no answer in 5 s'), 5000))])`;

// A load can end stopped (the page itself can do it: location.reload() then
// window.stop()). Stopped before its new document came, it leaves the same
// document on screen, which goes on calling: what it called meanwhile is
// answered, and a technician can sign in. Stopped once its new document was
// made, that document is the page and is answered.
test('a reload that is stopped: the document it leaves on screen is answered', async (t) => {
  await t.test('stopped before the new document came: the same page, and Sign in signs in', async (t) => {
    const { server, ui } = await startConsole(t, ['--user', 'ann', '--password', 'pw']);
    const page = ui.page;
    const version = await page.evaluate('window.kavro.app.getVersion()');
    await page.evaluate('window.stayed = true');
    const answer = await page.evaluate(`(() => {
      location.reload();
      const version = window.kavro.app.getVersion();
      window.stop();
      return ${answerOf('version')};
    })()`);
    assert.equal(await page.evaluate('window.stayed'), true, 'the reload replaced the page');
    await ui.submitSignIn('ann', 'pw');
    assert.deepEqual(await server.nextRecord(), { t: 'login', user: 'ann', password: 'pw' });
    await ui.waitForScreen('home');
    assert.equal(answer, version, 'the answer to a call made while the stopped load ran');
  });

  await t.test('stopped once the new document was made: that one is answered, and so is the next page', async (t) => {
    const agent = await startAgent();
    t.after(() => agent.stop());
    const page = await agent.page();
    t.after(() => page.close());
    await page.waitFor(READY, { timeoutMs: 30000 });
    const version = await page.evaluate('window.kavro.app.getVersion()');
    // The next document stops its own load as soon as it is made.
    await page.send('Page.enable');
    const { identifier } = await page.send('Page.addScriptToEvaluateOnNewDocument', { source: 'window.stop()' });
    await page.evaluate('window.replaced = true; location.reload(); true');
    await page.waitFor('!window.replaced && !!window.kavro', { timeoutMs: 30000 });
    assert.equal(await page.evaluate('document.getElementById("login")'), null, 'the new document was not stopped');
    assert.equal(await page.evaluate(answerOf('window.kavro.app.getVersion()')), version);
    await page.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
    await page.send('Page.reload');
    await page.waitFor(READY, { timeoutMs: 30000 });
  });
});

// Every answer (the shell's signal answered(id, ok, body)) that reaches a
// document from its start; given to each new document through DevTools.
const WATCH_ANSWERS = `(() => {
  window.answersSeen = [];
  const watch = (transport) => {
    let handler = transport.onmessage;
    Object.defineProperty(transport, 'onmessage', {
      configurable: true,
      get: () => (message) => {
        const m = JSON.parse(message.data);
        if (m.type === 1 && m.object === 'kavro' && m.args?.length === 3) answersSeen.push(m.args);
        if (handler) handler(message);
      },
      set: (f) => (handler = f),
    });
  };
  (function find(tries) {
    if (window.qt?.webChannelTransport) watch(qt.webChannelTransport);
    else if (tries < 2000) setTimeout(find, 1, tries + 1);
  })(0);
})()`;

// A page of the program's own origin that runs no script of its own: it
// calls nothing until it is told to. Shown afresh, with its bridge there.
const QUIET_PAGE = 'kavro://localhost/style.css';
const QUIET_SHOWN = `location.href === ${JSON.stringify(QUIET_PAGE)} && !!window.answersSeen && !!window.kavro && !window.replaced`;

// A document that a reload replaces before it ever called: a call it makes
// while it goes does not run, and no answer reaches the new document.
test('a page replaced before its first call: what it calls while it goes neither runs nor answers the new page', async (t) => {
  const agent = await startAgent();
  t.after(() => agent.stop());
  const page = await agent.page();
  t.after(() => page.close());
  await page.waitFor(READY, { timeoutMs: 30000 });
  await page.send('Page.enable'); // scripts for new documents run only then
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: WATCH_ANSWERS });

  const held = 'held by another program';
  const clip = holdClipboard(held);
  t.after(() => clip.stop());
  for (let i = 0; i < 100 && clipboardText() !== held; i++) await sleep(100);
  assert.equal(clipboardText(), held);

  const cases = [
    {
      name: 'set_busy',
      call: `window.kavro.invoke('set_busy', { busy: true })`,
      // The program tells, when the page next starts, whether the flag was set.
      ran: async () => {
        await page.evaluate('window.replaced = true');
        await page.send('Page.reload');
        await page.waitFor(QUIET_SHOWN, { timeoutMs: 30000 });
        await sleep(1000);
        return (agent.stdout().match(BUSY_LINE)?.length ?? 0) > 0;
      },
    },
    {
      name: 'a clipboard write',
      call: `navigator.clipboard.writeText('written by the page that goes')`,
      ran: async () => clipboardText() !== held,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.evaluate(`location.href = ${JSON.stringify(QUIET_PAGE)}`);
      await page.waitFor(QUIET_SHOWN, { timeoutMs: 30000 });
      await page.click(5, 5); // only a focused document may use the clipboard
      await page.waitFor('document.hasFocus()');
      await page.evaluate(`window.replaced = true; location.reload(); ${c.call}; true`);
      await page.waitFor(QUIET_SHOWN, { timeoutMs: 30000 });
      // Time for a call that was taken to run and be answered.
      await sleep(1500);
      assert.deepEqual(await page.evaluate('window.answersSeen'), [], 'answers that reached the new page');
      assert.equal(await c.ran(), false, `the ${c.name} of the page that went ran`);
    });
  }

  // The document now shown is answered, clipboard write and all.
  await t.test('the page now shown writes the clipboard', async () => {
    const written = 'written by the page now shown';
    await page.click(5, 5);
    await page.waitFor('document.hasFocus()');
    assert.equal(await page.evaluate(`navigator.clipboard.writeText(${JSON.stringify(written)})`), undefined);
    assert.equal(clipboardText(), written);
  });
});
