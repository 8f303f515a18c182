// The session toolbar holds still while a session runs: at the default window
// it is one row, and neither the connection coming up, the statistics, the
// clipboard notice, the host's notices nor the privacy screen move anything
// in it or the video below it.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {eventually, startRig} from './lib/rig.mjs';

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

const flashOpacity = (ui) =>
    ui.page.$eval('#ses-flash', (el) => Number(getComputedStyle(el).opacity));

test('the toolbar is one row at the default window and nothing in it moves', async (t) => {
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

  // One row: every button on the same line, the bar one button high.
  const row = steady.toolbar['#ses-end'];
  for (const sel of BUTTONS) assert.equal(steady.toolbar[sel].y, row.y, `${sel} is on another row`);
  assert.equal(steady.bar.height, row.height + 12, 'the toolbar has more than one row');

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
  const notice = await ui.page.locator('#ses-flash').boundingBox();
  assert.ok(notice.width > 0 && notice.y >= 0 && notice.y + notice.height <= 760);
  for (const sel of BUTTONS) {
    const b = steady.toolbar[sel];
    const apart = notice.x >= b.x + b.width || b.x >= notice.x + notice.width ||
        notice.y >= b.y + b.height || b.y >= notice.y + notice.height;
    assert.ok(apart, `the notice covers ${sel}`);
  }
  await eventually(async () => assert.equal(await flashOpacity(ui), 0), 5000);
  await still('notice faded');

  // The Clipboard button's own notice.
  await ui.page.evaluate(() => navigator.clipboard.writeText('copied here'));
  await clickOn(ui, '#ses-clip');
  await eventually(
      async () => assert.equal(await ui.text('#ses-flash'), 'Clipboard sent to the computer'));
  await eventually(async () => assert.equal(await flashOpacity(ui), 1));
  await still('the Clipboard button\'s notice');

  // A notice of the host in the state label.
  await host.call('sendControl', {t: 'notice', text: 'The user is typing a long reply to you'});
  await eventually(async () => assert.match(await ui.text('#ses-state'), /^The user/));
  await still('a notice of the host');
  // Cut to their room, the name and the state show whole under the pointer.
  for (const [id, text] of [
           ['ses-name', 'Front desk PC'],
           ['ses-state', 'The user is typing a long reply to you']]) {
    const label = ui.page.locator('#' + id);
    assert.ok(await label.evaluate((e) => e.scrollWidth > e.clientWidth), `#${id} is cut`);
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
