// The "input" and "control" channels of a live session, as the fake host
// receives them over real WebRTC.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {eventually, startRig} from './lib/rig.mjs';

let rig;
before(async () => {
  rig = await startRig();
});
after(() => rig?.stop());

// A console with one connected session whose host sends a 1920x1080 picture,
// shown in a video element of 1000x1000 pixels at the page's top-left corner.
async function letterboxed(t, fields = {}) {
  const ui = await rig.console(t, {viewport: {width: 1100, height: 1100}});
  const host = await rig.startSession(ui, {host: {width: 1920, height: 1080}, ...fields});
  await rig.connected(ui, 's1', host);
  await ui.page.waitForFunction(
      () => document.getElementById('video').videoWidth === 1920, null, {timeout: 15000});
  await ui.page.evaluate(() => {
    const video = document.getElementById('video');
    Object.assign(
        video.style,
        {position: 'fixed', left: '0px', top: '0px', width: '1000px', height: '1000px'});
  });
  return {ui, host};
}

async function hostInput(host, count) {
  await host.waitFor((h, n) => h.inputLog.length >= n, count);
  return host.inputLog();
}

// Sends a pointer or wheel event of `type` at (x, y) to the stage.
function dispatch(ui, type, init) {
  return ui.page.evaluate(
      ([type, init]) => {
        const Ctor = type === 'wheel' ? WheelEvent : PointerEvent;
        const ev = new Ctor(type, {bubbles: true, cancelable: true, pointerId: 1, ...init});
        document.getElementById('stage').dispatchEvent(ev);
      },
      [type, init],
  );
}

test('pointer: letterboxing, one move per frame, buttons, wheel factors', async (t) => {
  const {ui, host} = await letterboxed(t);

  // A press 100 px below the top edge lies in the bar: nothing is sent.
  await dispatch(ui, 'pointerdown', {clientX: 500, clientY: 100, button: 0});
  // A press at the centre of the picture.
  await ui.page.mouse.move(500, 500);
  await ui.page.mouse.down();
  await ui.page.mouse.up();
  const log = await hostInput(host, 3);
  assert.deepEqual(log.slice(-3), [
    {k: 'mm', x: 0.5, y: 0.5},
    {k: 'md', b: 0},
    {k: 'mu', b: 0},
  ]);
  assert.ok(
      log.slice(0, -3).every((m) => m.k === 'mm' && m.x === 0.5 && m.y === 0.5),
      JSON.stringify(log));
  await host.takeInput();

  // Many moves within one frame: one "mm" with the last position.
  await ui.page.evaluate(() => {
    requestAnimationFrame(() => {
      const stage = document.getElementById('stage');
      for (let i = 1; i <= 50; i++) {
        stage.dispatchEvent(
            new PointerEvent('pointermove', {bubbles: true, clientX: 100 + i * 10, clientY: 500}));
      }
    });
  });
  await ui.page.waitForTimeout(300);
  const moves = await host.inputLog();
  assert.deepEqual(moves, [{k: 'mm', x: 0.6, y: 0.5}]);
  await host.takeInput();

  // Buttons: right 2, middle 1, back and everything else 0.
  for (const [button, b] of [[2, 2], [1, 1], [3, 0], [4, 0]]) {
    await dispatch(ui, 'pointerdown', {clientX: 250, clientY: 500, button});
    await dispatch(ui, 'pointerup', {clientX: 2000, clientY: 2000, button});
  }
  const presses = (await hostInput(host, 12)).filter((m) => m.k !== 'mm');
  assert.deepEqual(presses, [
    {k: 'md', b: 2},
    {k: 'mu', b: 2},
    {k: 'md', b: 1},
    {k: 'mu', b: 1},
    {k: 'md', b: 0},
    {k: 'mu', b: 0},
    {k: 'md', b: 0},
    {k: 'mu', b: 0},
  ]);
  await host.takeInput();

  // Wheel deltas times the factor of their mode; no position needed.
  const wheels = [
    [{deltaY: 3, deltaMode: 1}, {dx: 0, dy: 120}],
    [{deltaX: -1.5, deltaMode: 1}, {dx: -60, dy: 0}],
    [{deltaY: 1, deltaMode: 2}, {dx: 0, dy: 800}],
    [{deltaX: 2.5, deltaY: -53, deltaMode: 0}, {dx: 2.5, dy: -53}],
  ];
  for (const [init] of wheels) await dispatch(ui, 'wheel', {clientX: 500, clientY: 50, ...init});
  const got = await hostInput(host, wheels.length);
  assert.deepEqual(got, wheels.map(([, want]) => ({k: 'wh', ...want})));
  assert.deepEqual((await host.summary()).violations, []);
});

test(
    'keys: codes, F11 toggles full screen and sends only its release, held keys released',
    async (t) => {
      const {ui, host} = await letterboxed(t);
      await ui.page.focus('#stage');
      await ui.page.keyboard.press('KeyA');
      await ui.page.keyboard.press('F11');
      await eventually(() => assert.equal(ui.bridge.fullscreen, true));
      await ui.page.keyboard.down('ShiftLeft');
      await ui.page.evaluate(() => window.dispatchEvent(new Event('blur')));
      // A key without a physical code sends its one-unit key value as text.
      await ui.page.evaluate(() => {
        const stage = document.getElementById('stage');
        stage.dispatchEvent(
            new KeyboardEvent('keydown', {key: 'é', code: '', bubbles: true, cancelable: true}));
        stage.dispatchEvent(
            new KeyboardEvent('keydown', {key: 'Dead', code: '', bubbles: true, cancelable: true}));
      });
      const log = await hostInput(host, 6);
      assert.deepEqual(log, [
        {k: 'kd', code: 'KeyA'},
        {k: 'ku', code: 'KeyA'},
        {k: 'ku', code: 'F11'},
        {k: 'kd', code: 'ShiftLeft'},
        {k: 'ku', code: 'ShiftLeft'},
        {k: 'txt', s: 'é'},
      ]);
      assert.equal(await ui.page.evaluate(() => app.session.pressed.size), 0);
      await ui.page.keyboard.up('ShiftLeft');
    });

test('view only: nothing on "input", but privacy, displays and clipboard work', async (t) => {
  const {ui, host} = await letterboxed(t, {rights: []});
  assert.equal(await ui.text('#ses-mode'), 'Attended · View only');
  await ui.page.mouse.move(500, 500);
  await ui.page.mouse.click(500, 500);
  await ui.page.mouse.wheel(0, 120);
  await ui.page.focus('#stage');
  await ui.page.keyboard.press('KeyB');

  // Privacy: the button follows the host's answer.
  await ui.page.click('#ses-privacy');
  await eventually(async () => assert.equal(await ui.text('#ses-privacy'), 'Privacy on'));
  assert.ok(await ui.page.$eval('#ses-privacy', (b) => b.classList.contains('active')));

  // Displays: one hides the selector, two show it; a choice is sent.
  await host.call(
      'sendControl', {t: 'monitors', list: [{index: 0, primary: true, width: 1920, height: 1080}]});
  await eventually(
      async () => assert.equal(await ui.page.$eval('#ses-monitor', (s) => s.hidden), true));
  await host.call('sendControl', {
    t: 'monitors',
    list: [
      {index: 0, primary: false, width: 1920, height: 1080},
      {index: 1, primary: true, width: 2560, height: 1440},
    ],
  });
  await eventually(async () => assert.equal(await ui.isVisible('#ses-monitor'), true));
  const options = await ui.page.$$eval(
      '#ses-monitor option', (all) => all.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [
    ['0', 'Display 1 · 1920×1080'],
    ['1', 'Display 2 (main) · 2560×1440'],
  ]);
  await ui.page.selectOption('#ses-monitor', '1');
  await host.call('sendControl', {t: 'notice', text: 'The user is typing'});
  await eventually(async () => assert.equal(await ui.text('#ses-state'), 'The user is typing'));

  const control = await host.get('controlLog');
  assert.deepEqual(control, [
    {t: 'keyframe'},
    {t: 'privacy', on: true},
    {t: 'select_monitor', index: 1},
  ]);
  assert.deepEqual(await host.inputLog(), []);
  await ui.page.evaluate(() => document.getElementById('video').removeAttribute('style'));
  await rig.screenshot(ui, 'view-only');
});

test('clipboard: both ways without echo, cut to 100,000 code units', async (t) => {
  const ui = await rig.console(t);
  await ui.page.context().grantPermissions(
      ['clipboard-read', 'clipboard-write'], {origin: rig.ui.url});
  const host = await rig.startSession(ui);
  await rig.connected(ui, 's1', host);
  const clips = async () =>
      (await host.get('controlLog')).filter((m) => m.t === 'clip').map((m) => m.text);

  // From the host: written locally, flashed, and never sent back.
  await host.call('sendControl', {t: 'clip', text: 'from the host'});
  await eventually(
      async () => assert.equal(
          await ui.page.evaluate(() => navigator.clipboard.readText()), 'from the host'));
  assert.equal(await ui.text('#ses-flash'), 'Clipboard received from the computer');

  // A local copy goes out once, however often it is copied.
  await ui.page.evaluate(() => navigator.clipboard.writeText('copied here'));
  await eventually(async () => assert.deepEqual(await clips(), ['copied here']), 4000);
  await ui.page.evaluate(() => navigator.clipboard.writeText('copied here'));
  await ui.page.evaluate(() => navigator.clipboard.writeText(''));
  await ui.page.waitForTimeout(2500);
  assert.deepEqual(await clips(), ['copied here']);

  // 150,000 code units go out as the first 100,000.
  await ui.page.evaluate(() => navigator.clipboard.writeText('x'.repeat(149999) + 'y'));
  await eventually(async () => assert.equal((await clips()).length, 2), 4000);
  const long = (await clips())[1];
  assert.equal(long.length, 100000);
  assert.equal(long, 'x'.repeat(100000));
  assert.deepEqual((await host.summary()).violations, []);
});
