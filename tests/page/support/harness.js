'use strict';
// Runs the console page in chromium, served under the program's policy, with
// a fake bridge. One harness per test file; one fresh browser context (own
// storage, own bridge) per page. Every page is checked when its test ends:
// any policy violation, console error or uncaught error fails the test.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {startPageServer} = require('./server');
const {launchChromium} = require('./browser');
const {FakeBridge} = require('./bridge');
const {before, after} = require('node:test');

const REPO = path.resolve(__dirname, '../../..');
const UI_DIR = path.join(REPO, 'apps/agent/ui');
const OUTPUT_DIR = path.join(REPO, 'test-output/page');
const WINDOW = {
  width: 1180,
  height: 760
};

async function startHarness({root = UI_DIR} = {}) {
  const server = await startPageServer(root);
  let chromium;
  try {
    chromium = await launchChromium();
  } catch (e) {
    await server.close();
    throw e;
  }
  return {
    url: server.url,
    open: (t, options) => openPage(t, chromium.browser, server.url, options),
    stop: async () => {
      await chromium.close();
      await server.close();
    },
  };
}

// One harness for the tests of the calling file. `open(t, options)` opens a
// page at sign-in; `signedIn(t, options)` opens one and signs in.
function usePageHarness(harnessOptions) {
  let harness;
  before(async () => {
    harness = await startHarness(harnessOptions);
  });
  after(() => harness && harness.stop());
  const open = (t, options) => harness.open(t, options);
  const signedIn = async (t, options) => {
    const ui = await open(t, options);
    await ui.signIn();
    return ui;
  };
  return {open, signedIn};
}

// Options: the FakeBridge's (profile, role, devices, version); viewport;
// colorScheme; storage (key -> text, written once before the page's first
// load); storageFault ('unavailable': every access throws, 'full': writes
// throw); waitFor (the screen to wait for, default 'login'; null for none).
async function openPage(t, browser, baseUrl, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || WINDOW,
    colorScheme: options.colorScheme || 'light',
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  context.setDefaultTimeout(15000);
  const problems = [];
  t.after(async () => {
    await context.close();
    assert.deepEqual(problems, [], 'the page reported problems');
  });

  const bridge = new FakeBridge(options);
  await bridge.attach(context);
  await context.exposeBinding('__kavroProblem', (_source, text) => problems.push(text));
  await context.addInitScript(watchPolicy);
  if (options.storage) await context.addInitScript(seedStorage, options.storage);
  if (options.storageFault) await context.addInitScript(breakStorage, options.storageFault);

  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()} (${m.location().url})`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  await page.goto(`${baseUrl}/index.html`);
  const ui = new PageUnderTest(page, bridge, problems);
  const waitFor = options.waitFor === undefined ? 'login' : options.waitFor;
  if (waitFor) await ui.waitVisible(waitFor);
  return ui;
}

function watchPolicy() {
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__kavroProblem(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
}

function seedStorage(entries) {
  if (location.protocol !== 'http:' || sessionStorage.getItem('kavro-test-seeded')) return;
  sessionStorage.setItem('kavro-test-seeded', '1');
  for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
}

function breakStorage(fault) {
  if (location.protocol !== 'http:') return;
  if (fault === 'unavailable') {
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() { throw new DOMException('Access is denied for this document.', 'SecurityError'); },
    });
  } else if (fault === 'full') {
    Storage.prototype.setItem = function
    setItem() { throw new DOMException('The quota has been exceeded.', 'QuotaExceededError'); };
  }
}

// Retries `check` until it stops throwing or `timeout` ms have passed; the
// page answers asynchronously (commands travel through the bridge).
async function eventually(check, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }
}

class PageUnderTest {
  constructor(page, bridge, problems) {
    this.page = page;
    this.bridge = bridge;
    this.problems = problems;
  }

  // Hands `msg` to the page as the event "server", as the forwarder does.
  async emit(msg) {
    const handlers = await this.page.evaluate(([m]) => window.__kavroEmit('server', m), [msg]);
    assert.equal(handlers, 1, 'the page subscribes to "server" exactly once');
  }

  // Gives the page time to act on a step (bridge calls are round trips)
  // before a check that something did not happen.
  settle(ms = 100) {
    return this.page.evaluate((d) => new Promise((resolve) => setTimeout(resolve, d)), ms);
  }

  sent() { return this.bridge.sent(); }

  text(selector) { return this.page.locator(selector).innerText(); }

  isVisible(selector) { return this.page.locator(selector).isVisible(); }

  waitVisible(id) { return this.page.locator(`#${id}`).waitFor({state: 'visible'}); }

  // The one visible screen: 'login', 'home' or 'session' (or a list of them
  // when the page breaks the one-screen rule).
  async screen() {
    const shown = await this.page.$$eval(
        'section.screen', (all) => all.filter((s) => !s.hidden).map((s) => s.id));
    return shown.length === 1 ? shown[0] : shown;
  }

  focusedId() {
    return this.page.evaluate(() => document.activeElement && document.activeElement.id);
  }

  stored(key) { return this.page.evaluate((k) => localStorage.getItem(k), key); }

  async storedJson(key) {
    const text = await this.stored(key);
    return text === null ? null : JSON.parse(text);
  }

  async signIn({user = 'alice', password = 'secret'} = {}) {
    await this.page.fill('#login-user', user);
    await this.page.fill('#login-pass', password);
    await this.page.press('#login-pass', 'Enter');
    await this.waitVisible('home');
  }

  // Answers the next prompt with `answer` (null cancels it); resolves with
  // the prompt's message and default value once it has been answered.
  nextPrompt(answer) {
    return new Promise((resolve) => {
      this.page.once('dialog', async (dialog) => {
        const seen = {message: dialog.message(), value: dialog.defaultValue(), type: dialog.type()};
        if (answer === null)
          await dialog.dismiss();
        else
          await dialog.accept(answer);
        resolve(seen);
      });
    });
  }

  // A session_start record with plausible members; `fields` override them.
  startSession(fields = {}) {
    return this.emit({
      t: 'session_start',
      session_id: 's1',
      rights: ['control'],
      unattended: false,
      peer: {name: 'Front desk PC', id: 'host-1'},
      ice_servers: [],
      ...fields,
    });
  }

  // Problems seen so far, cleared, for tests that provoke one on purpose.
  takeProblems() { return this.problems.splice(0); }

  async screenshot(name) {
    fs.mkdirSync(OUTPUT_DIR, {recursive: true});
    const file = path.join(OUTPUT_DIR, `${name}.png`);
    await this.page.screenshot({path: file, animations: 'disabled'});
    return file;
  }
}

module.exports = {
  startHarness,
  usePageHarness,
  eventually,
  UI_DIR,
  OUTPUT_DIR,
  WINDOW
};
