// The session toolbar holds still while a session runs: neither the connection
// coming up, the statistics, the clipboard notice, the host's notices, the
// privacy screen nor the host's list of displays move anything in it or the
// video below it.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {eventually, startRig} from './lib/rig.mjs';
import {delayingForwarder} from './lib/turn.mjs';

let rig;
before(async () => {
  rig = await startRig();
});
after(() => rig?.stop());

const BUTTONS = ['#ses-clip', '#ses-privacy', '#ses-files', '#ses-full', '#ses-end'];
const OTHERS = ['#ses-dot', '#ses-name', '#ses-mode', '#ses-stats', '.toolbar .safety'];

// Where everything in the toolbar is, and the top of the video stage. The
// state label and the path pill fit their texts: they stay put when their
// outer edges do.
const layout = (ui) => ui.page.evaluate(([buttons, others]) => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return {x: r.x, y: r.y, width: r.width, height: r.height};
  };
  const toolbar = {};
  for (const sel of [...buttons, ...others]) toolbar[sel] = box(document.querySelector(sel));
  const state = document.getElementById('ses-state').getBoundingClientRect();
  toolbar['#ses-state left edge'] = state.left;
  const path = document.getElementById('ses-path').getBoundingClientRect();
  toolbar['#ses-path right edge'] = path.width ? path.right : null;
  return {
    toolbar,
    bar: box(document.querySelector('.toolbar')),
    stageTop: document.getElementById('stage').getBoundingClientRect().top,
  };
}, [BUTTONS, OTHERS]);

const clickOn = async (ui, selector) => {
  const b = await ui.page.locator(selector).boundingBox();
  await ui.page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
};

// Whether two boxes (x, y, width, height) share no point.
const apart = (a, b) => a.x >= b.x + b.width || b.x >= a.x + a.width || a.y >= b.y + b.height ||
    b.y >= a.y + a.height;

const flashOpacity = (ui) =>
    ui.page.$eval('#ses-flash', (el) => Number(getComputedStyle(el).opacity));

test('at the default window nothing in the toolbar moves while a session runs', async (t) => {
  const ui = await rig.console(t);
  await ui.page.context().grantPermissions(
      ['clipboard-read', 'clipboard-write'], {origin: rig.ui.url});
  const host = await rig.startSession(ui);
  await ui.waitVisible('session');
  assert.deepEqual(ui.page.viewportSize(), {width: 1180, height: 760});
  assert.equal(await ui.text('#ses-stats'), '');
  const connecting = await layout(ui);

  await rig.connected(ui, 's1', host);
  await eventually(async () => {
    assert.equal(await ui.text('#ses-state'), 'Connected');
    assert.match(await ui.text('#ses-path'), /^Relay UDP/);
    assert.match(await ui.text('#ses-stats'), /^640x360 \d+ fps \d+ kbit\/s$/);
  }, 15000);
  const steady = await layout(ui);
  assert.equal(steady.stageTop, connecting.stageTop, 'the video moved when the session connected');
  for (const sel of BUTTONS)
    assert.deepEqual(steady.toolbar[sel], connecting.toolbar[sel], `${sel} moved at connect`);

  // The buttons share one row.
  const row = steady.toolbar['#ses-end'];
  for (const sel of BUTTONS) assert.equal(steady.toolbar[sel].y, row.y, `${sel} is on another row`);

  const still = async (what) =>
      assert.deepEqual(await layout(ui), steady, `the toolbar moved: ${what}`);

  // The statistics change every second, the round trip with them.
  const stats = await ui.text('#ses-stats');
  await eventually(async () => assert.notEqual(await ui.text('#ses-stats'), stats), 5000);
  await still('new statistics');

  // A clipboard notice, while shown and once faded out; it covers no button.
  await host.call('sendControl', {t: 'clip', text: 'from the host'});
  await eventually(async () => assert.equal(await flashOpacity(ui), 1));
  assert.equal(await ui.text('#ses-flash'), 'Clipboard received from the computer');
  await still('notice shown');
  const flashBox = await ui.page.locator('#ses-flash').boundingBox();
  assert.ok(flashBox.width > 0 && flashBox.y >= 0 && flashBox.y + flashBox.height <= 760);
  for (const sel of BUTTONS) assert.ok(apart(flashBox, steady.toolbar[sel]), `the notice covers ${sel}`);
  await eventually(async () => assert.equal(await flashOpacity(ui), 0), 5000);
  await still('notice faded');

  // The Clipboard button's own notice.
  await ui.page.evaluate(() => navigator.clipboard.writeText('copied here'));
  await clickOn(ui, '#ses-clip');
  await eventually(
      async () => assert.equal(await ui.text('#ses-flash'), 'Clipboard sent to the computer'));
  await eventually(async () => assert.equal(await flashOpacity(ui), 1));
  await still('the Clipboard button\'s notice');

  // A notice of the host in the state label, cut to its room: it shows whole
  // under the pointer. The name beside it is not cut.
  const notice =
      'The user is typing a long reply to you and asks you to wait a few minutes more before you go on';
  await host.call('sendControl', {t: 'notice', text: notice});
  await eventually(async () => assert.match(await ui.text('#ses-state'), /^The user/));
  await still('a notice of the host');
  for (const [id, text, cut] of [['ses-name', 'Front desk PC', false], ['ses-state', notice, true]]) {
    const label = ui.page.locator('#' + id);
    assert.equal(await label.evaluate((e) => e.scrollWidth > e.clientWidth), cut, `#${id} cut`);
    assert.equal(await label.getAttribute('title'), text);
  }

  // The privacy screen, on and off, by real clicks.
  await clickOn(ui, '#ses-privacy');
  await eventually(async () => assert.equal(await ui.text('#ses-privacy'), 'Privacy on'));
  await still('privacy on');
  await rig.screenshot(ui, 'toolbar-privacy-on');
  await clickOn(ui, '#ses-privacy');
  await eventually(async () => assert.equal(await ui.text('#ses-privacy'), 'Privacy screen'));
  await still('privacy off');
  assert.deepEqual((await host.summary()).violations, []);
});

// A path on which every packet to and from the relay takes 620 ms: the round
// trip has four digits, just when the technician needs to read it. The pill
// shows it whole at every width, inside the window and over nothing else.
test('over a slow path the path pill shows its round trip whole at every width', async (t) => {
  const slow = await delayingForwarder(rig.turn.port, 620);
  t.after(() => slow.close());
  const ui = await rig.console(t);
  await ui.page.check('#force-relay');
  const [{username, credential}] = rig.turn.iceServers;
  const host = await rig.startSession(ui, {
    ice_servers: [{urls: [`turn:127.0.0.1:${slow.port}?transport=udp`], username, credential}],
  });
  await rig.connected(ui, 's1', host);
  const ROUND_TRIP = /^Relay UDP 1\d{3} ms$/;
  await eventually(async () => assert.match(await ui.text('#ses-path'), ROUND_TRIP), 20000);
  for (const width of [800, 880, 1180, 1639, 1640, 1920]) {
    await ui.page.setViewportSize({width, height: 760});
    const seen = await ui.page.evaluate(([buttons, others]) => {
      const pill = document.getElementById('ses-path');
      const range = document.createRange();
      range.selectNodeContents(pill);
      const text = range.getBoundingClientRect();
      const box = pill.getBoundingClientRect();
      const boxOf = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return {x: r.x, y: r.y, width: r.width, height: r.height};
      };
      return {
        text: pill.textContent,
        cut: pill.scrollWidth > pill.clientWidth,
        inside: text.left >= box.left && text.right <= box.right,
        pill: boxOf('#ses-path'),
        others: [...buttons, ...others, '#ses-state'].map((sel) => [sel, boxOf(sel)]),
      };
    }, [BUTTONS, OTHERS]);
    const what = `${width} px, "${seen.text}"`;
    assert.match(seen.text, ROUND_TRIP, what);
    assert.deepEqual([seen.cut, seen.inside], [false, true], `the pill cuts its text: ${what}`);
    assert.ok(seen.pill.x >= 0 && seen.pill.x + seen.pill.width <= width, `outside: ${what}`);
    for (const [sel, box] of seen.others)
      assert.ok(apart(seen.pill, box), `the pill covers ${sel}: ${what}`);
  }
  assert.deepEqual((await host.summary()).violations, []);
});

// A host with two displays tells them about half a second after the session
// screen shows, and the first statistics come a little later: the selector
// takes room kept free for it and the statistics have theirs from the start,
// so neither moves a button or the video, at any width.
test('the display list and the first statistics move no button and not the video', async (t) => {
  const monitors = [
    {index: 0, primary: true, width: 1920, height: 1080},
    {index: 1, primary: false, width: 2560, height: 1440},
  ];
  for (const width of [1180, 1280, 800, 1640, 1920]) {
    const ui = await rig.console(t, {viewport: {width, height: 760}});
    const host = await rig.startSession(ui, {host: {monitors}});
    await ui.waitVisible('session');
    const before = await layout(ui);
    assert.equal(await ui.isVisible('#ses-monitor'), false, `${width} px: sampled too late`);
    assert.equal(await ui.text('#ses-stats'), '', `${width} px: sampled too late`);

    await rig.connected(ui, 's1', host);
    await eventually(async () => {
      assert.equal(await ui.isVisible('#ses-monitor'), true);
      assert.match(await ui.text('#ses-stats'), /^640x360 \d+ fps \d+ kbit\/s$/);
      assert.match(await ui.text('#ses-path'), /^Relay UDP/);
    }, 15000);
    const after = await layout(ui);
    assert.equal(after.stageTop, before.stageTop, `${width} px: the video moved`);
    assert.deepEqual(after.bar, before.bar, `${width} px: the toolbar changed its size`);
    for (const sel of BUTTONS)
      assert.deepEqual(after.toolbar[sel], before.toolbar[sel], `${width} px: ${sel} moved`);

    // The selector is whole, inside the window and covers nothing.
    const select = await ui.page.locator('#ses-monitor').boundingBox();
    assert.ok(select.x >= 0 && select.x + select.width <= width, `${width} px: selector outside`);
    for (const sel of [...BUTTONS, ...OTHERS, '#ses-state', '#ses-path']) {
      const box = await ui.page.locator(sel).boundingBox();
      assert.ok(apart(select, box), `${width} px: the selector covers ${sel}`);
    }
    assert.equal(
        await ui.page.$eval('#ses-monitor', (e) => e.selectedOptions[0].textContent),
        'Display 1 (main) · 1920×1080');
    if (width === 800) await rig.screenshot(ui, 'toolbar-two-displays-800');
    assert.deepEqual((await host.summary()).violations, [], `${width} px`);
    await host.close();
  }
});
