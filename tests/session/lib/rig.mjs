// Everything a live-session test needs: the console page (the page tests'
// harness: served under the program's policy, fake bridge), fake hosts in a
// second Chromium, a TURN relay on 127.0.0.1, and the signaling relay between
// them: the console's `send` of a "signal" record goes to the host of that
// session; the host's answer and candidates come back as "server" events.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';

import {HostPage, linkSignals, serveFakeHost} from './fake-host.mjs';
import {startTurn} from './turn.mjs';

const require = createRequire(import.meta.url);
const {startHarness, eventually} = require('../../page/support/harness.js');
const {launchChromium} = require('../../page/support/browser.js');
const {onInterrupt} = require('../../page/support/interrupt.js');
export const {fillPattern} = require('../fake-host/pattern.js');
export {eventually};

const REPO = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
export const OUTPUT_DIR = path.join(REPO, 'test-output/session');

export async function startRig() {
  const rig = new Rig();
  try {
    rig.turn = await startTurn();
    rig.hostServer = await serveFakeHost();
    rig.hostBrowser = await launchChromium();
    rig.hosts = await rig.hostBrowser.browser.newContext();
    rig.ui = await startHarness();
  } catch (e) {
    await rig.stop();
    throw e;
  }
  return rig;
}

class Rig {
  constructor() {
    this.routes = new WeakMap();  // console page -> (session id -> relay)
    this.relayErrors = [];
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-session-files-'));
    this.forgetTmp = onInterrupt(async () => fs.rmSync(this.tmp, {recursive: true, force: true}));
  }

  /** A signed-in console page whose "signal" records reach the fake hosts. */
  async console(t, options = {}) {
    const ui = await this.ui.open(t, options);
    const routes = new Map();
    this.routes.set(ui, routes);
    ui.bridge.handle('send', (args) => {
      const msg = args && args.msg;
      if (msg && msg.t === 'signal' && routes.has(msg.session_id))
        routes.get(msg.session_id)(msg.data);
      return null;
    });
    await ui.signIn();
    return ui;
  }

  /**
   * Opens a fake host and hands the console a session_start for it.
   * `fields` override the record's members; `host` holds FakeHost options.
   */
  async startSession(ui, {host: hostOptions = {}, ...fields} = {}) {
    const record = {
      t: 'session_start',
      session_id: 's1',
      rights: ['control'],
      unattended: false,
      peer: {name: 'Front desk PC', id: 'host-1'},
      ice_servers: this.turn.iceServers,
      ...fields,
    };
    const host = await HostPage.open(this.hosts, this.hostServer.url, {
      iceServers: this.turn.iceServers,
      relayOnly: true,
      width: 640,
      height: 360,
      ...hostOptions,
    });
    const relay = linkSignals(
        host, record.session_id, (rec) => ui.emit(rec), (e) => this.relayErrors.push(e));
    this.routes.get(ui).set(record.session_id, relay);
    await ui.emit(record);
    return host;
  }

  /** Waits until the console's session `id` and its host are connected. */
  async connected(ui, id, host) {
    await ui.page.waitForFunction(
        (sid) => {
          const s = app.sessions.get(sid);
          return s && s.connected &&
              [s.input, s.ctrl, s.file].every((c) => c.readyState === 'open');
        },
        id,
        {timeout: 20000},
    );
    await host.waitFor(
        (h) => ['input', 'control', 'file'].every((l) => h.channels[l]?.readyState === 'open'));
  }

  /** A file of `size` bytes: the byte pattern with `seed`, or sparse zeros. */
  file(name, size, seed) {
    const file = path.join(this.tmp, name);
    if (seed === undefined) {
      fs.writeFileSync(file, '');
      fs.truncateSync(file, size);
    } else {
      fs.writeFileSync(file, fillPattern(new Uint8Array(size), 0, seed));
    }
    return file;
  }

  async screenshot(ui, name) {
    fs.mkdirSync(OUTPUT_DIR, {recursive: true});
    const file = path.join(OUTPUT_DIR, `${name}.png`);
    await ui.page.screenshot({path: file});
    return file;
  }

  // Fails the suite when a signal could not be passed on: the failure shows
  // here rather than as a session that never connects.
  async stop() {
    const relayErrors = this.relayErrors.splice(0).map(String);
    await this.ui?.stop();
    await this.hostBrowser?.close();
    await this.hostServer?.close();
    await this.turn?.stop();
    fs.rmSync(this.tmp, {recursive: true, force: true});
    this.forgetTmp();
    assert.deepEqual(relayErrors, [], 'the signaling relay failed');
  }
}
