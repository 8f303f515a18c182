'use strict';
// Debian's chromium driven by playwright-core; no browser is ever downloaded.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {chromium} = require('playwright-core');
const {onInterrupt} = require('./interrupt.js');

const CHROMIUM = process.env.KAVRO_CHROMIUM || '/usr/bin/chromium';
const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// Launches headless chromium with a fresh profile (playwright creates a new
// user-data folder per launch) and with HOME and the XDG folders pointed at a
// temporary folder, so that nothing touches the real home folder.
// `options` go to playwright's launch. Resolves with {browser, close}. An
// interrupted test closes the browser and removes the folders too (playwright's
// own signal handling would end the process before the folder is removed).
async function launchChromium(options = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-page-home-'));
  let launching;
  let closing;
  // Every call waits for the one close (after the launch, if one is under
  // way): the browser is gone when it resolves. A signal during a close waits
  // for it too.
  const close = () => {
    closing ??= (async () => {
      const browser = await launching?.catch(() => null);
      await browser?.close();
      fs.rmSync(home, {recursive: true, force: true});
      forget();
    })();
    return closing;
  };
  const forget = onInterrupt(close);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
  };
  const signals = {handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false};
  launching =
      chromium.launch({executablePath: CHROMIUM, headless: true, args: FLAGS, env, ...signals, ...options});
  try {
    return {browser: await launching, close};
  } catch (e) {
    await close();
    throw e;
  }
}

module.exports = {
  launchChromium,
  CHROMIUM_FLAGS : FLAGS
};
