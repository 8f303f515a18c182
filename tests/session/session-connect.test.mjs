// A session that does not connect within the page's limit shows as failed and
// stays open, saying whether the relay or the host kept it from connecting;
// one that connects slowly, or later after all, shows so.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {HostPage, linkSignals} from './lib/fake-host.mjs';
import {eventually, startRig} from './lib/rig.mjs';
import {holdingForwarder, startTurn} from './lib/turn.mjs';

let rig;
before(async () => {
  rig = await startRig();
});
after(() => rig?.stop());

const FAILED_OVERLAY = 'Couldn\'t connect. Check that the TURN relay is reachable.';
const NO_ANSWER_OVERLAY = 'The computer didn\'t answer. Try connecting again.';

const record = (id, iceServers) => ({
  t: 'session_start',
  session_id: id,
  rights: ['control'],
  unattended: false,
  peer: {name: 'PC ' + id, id: 'h-' + id},
  ice_servers: iceServers,
});

const shown = (ui, id) => ui.page.evaluate((sid) => {
  const s = app.sessions.get(sid);
  return s && {state: s.stateText, overlay: s.overlay, connected: s.connected};
}, id);

test(
    'with Relay only ticked, a dead relay or a silent host fails at the limit, each saying so; ' +
        'a slow relay connects',
    async (t) => {
      const ui = await rig.console(t);
      await ui.page.check('#force-relay');
      const limit = await ui.page.evaluate(() => CONNECT_LIMIT_MS);

      // "down": its relay was killed before the session started; its host answers.
      const dead = await startTurn();
      t.after(() => dead.stop());
      dead.signal('SIGKILL');
      // "slow": the relay answers only after ten seconds.
      const slowPath = await holdingForwarder(rig.turn.port, 10000);
      t.after(() => slowPath.close());
      const [{username, credential}] = rig.turn.iceServers;
      const slowServers =
          [{urls: [`turn:127.0.0.1:${slowPath.port}?transport=udp`], username, credential}];

      const started = Date.now();
      const downHost = await rig.startSession(
          ui, {...record('down', dead.iceServers), host: {iceServers: dead.iceServers}});
      // "silent": the server grants it, and the host never answers.
      await ui.emit(record('silent', rig.turn.iceServers));
      const slowHost = await rig.startSession(
          ui, {...record('slow', slowServers), host: {width: 640, height: 360}});
      for (const id of ['down', 'silent', 'slow']) {
        assert.deepEqual(
            await shown(ui, id),
            {state: 'Connecting...', overlay: 'Waiting for video...', connected: false});
      }
      assert.equal(await ui.text('#ses-state'), 'Connecting...');

      await rig.connected(ui, 'slow', slowHost);
      t.diagnostic(`slow session connected after ${Date.now() - started} ms`);
      const failed = (overlay) => ({state: 'Connection failed', overlay, connected: false});
      for (const [id, overlay] of [['down', FAILED_OVERLAY], ['silent', NO_ANSWER_OVERLAY]]) {
        await eventually(
            async () => assert.deepEqual(await shown(ui, id), failed(overlay)), limit + 15000);
      }
      const elapsed = Date.now() - started;
      t.diagnostic(`failed after ${elapsed} ms`);
      assert.ok(elapsed >= limit, `failed after ${elapsed} ms, before the limit of ${limit} ms`);
      assert.equal(
          await ui.page.evaluate((id) => app.sessions.get(id).pc.connectionState, 'down'), 'new');
      // The session that connected in time stays connected past the limit.
      assert.equal(await ui.text('#ses-state'), 'Connected');
      assert.equal((await shown(ui, 'slow')).connected, true);

      // The failed ones stay open, and their tabs show them failed.
      assert.deepEqual(
          await ui.page.evaluate(() => Array.from(app.sessions.keys())),
          ['down', 'silent', 'slow']);
      assert.deepEqual(ui.sent().filter((m) => m.t === 'end'), []);
      await ui.page.click('#tabs .tab:nth-child(1) .label');
      assert.equal(await ui.text('#ses-state'), 'Connection failed');
      assert.equal(await ui.text('#overlay'), FAILED_OVERLAY);
      assert.equal(await ui.isVisible('#overlay'), true);
      assert.deepEqual(
          await ui.page.$$eval('#tabs .tab .dot', (all) => all.map((d) => d.className)),
          ['dot', 'dot', 'dot live']);

      // The host that never answered is named, not the relay.
      await ui.page.click('#tabs .tab:nth-child(2) .label');
      assert.equal(await ui.text('#ses-state'), 'Connection failed');
      assert.equal(await ui.text('#overlay'), NO_ANSWER_OVERLAY);
      assert.equal(await ui.isVisible('#overlay'), true);

      // A host that answers after all connects the session that had failed:
      // its answer changes nothing shown until then, and from then on the
      // overlay waits for the picture. Every change of the state label and
      // the overlay is noted, so the picture arriving soon after cannot hide
      // what the overlay said at "Connected".
      await ui.page.evaluate(() => {
        const state = document.getElementById('ses-state');
        const overlay = document.getElementById('overlay');
        window.overlaySeen = [];
        new MutationObserver(() => overlaySeen.push({
                               state: state.textContent,
                               overlay: overlay.textContent,
                               hidden: overlay.hidden,
                             })).observe(document.getElementById('session'), {
          subtree: true,
          childList: true,
          characterData: true,
          attributes: true,
          attributeFilter: ['hidden'],
        });
      });
      const late = await HostPage.open(
          rig.hosts, rig.hostServer.url, {iceServers: rig.turn.iceServers, relayOnly: true});
      t.after(() => late.close());
      const toHost =
          linkSignals(late, 'silent', (rec) => ui.emit(rec), (e) => rig.relayErrors.push(e));
      rig.routes.get(ui).set('silent', toHost);
      for (const m of ui.sent().filter((r) => r.t === 'signal' && r.session_id === 'silent'))
        await toHost(m.data);
      await rig.connected(ui, 'silent', late);
      assert.equal(await ui.text('#ses-state'), 'Connected');
      const seen = await ui.page.evaluate(() => overlaySeen);
      const at = seen.findIndex((v) => v.state === 'Connected');
      assert.ok(at >= 0, `no "Connected" among ${JSON.stringify(seen)}`);
      const noAnswer = {state: 'Connection failed', overlay: NO_ANSWER_OVERLAY, hidden: false};
      const connected = {state: 'Connected', overlay: 'Waiting for video...', hidden: false};
      assert.deepEqual(
          seen.slice(0, at + 1), [...Array(at).fill(noAnswer), connected], JSON.stringify(seen));
      await eventually(async () => assert.equal(await ui.isVisible('#overlay'), false), 15000);
      assert.equal((await shown(ui, 'down')).state, 'Connection failed');
      for (const host of [downHost, slowHost, late])
        assert.deepEqual((await host.summary()).violations, []);
    });
