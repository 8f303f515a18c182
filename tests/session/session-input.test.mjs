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

// The presses and releases the host received, without the moves between.
const buttonsOf = (log) => log.filter((m) => m.k !== 'mm');

// A press and release of the back or forward button through DevTools input,
// which Playwright's mouse does not offer.
async function auxClick(ui, button, x, y) {
  const cdp = await ui.page.context().newCDPSession(ui.page);
  const buttons = {back: 8, forward: 16}[button];
  for (const [type, held] of [['mousePressed', buttons], ['mouseReleased', 0]])
    await cdp.send('Input.dispatchMouseEvent', {type, x, y, button, buttons: held, clickCount: 1});
  await cdp.detach();
}

test('pointer: letterboxing, one move per frame, buttons, wheel factors', async (t) => {
  const {ui, host} = await letterboxed(t);

  // A click 100 px below the top edge lies in the bar: neither its press nor
  // its release is sent.
  await ui.page.mouse.move(500, 100);
  await ui.page.mouse.down();
  await ui.page.mouse.up();
  // A click at the centre of the picture.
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
        stage.dispatchEvent(new PointerEvent(
            'pointermove', {bubbles: true, clientX: 100 + i * 10, clientY: 500, button: -1}));
      }
    });
  });
  // Wait for the first move, then a little longer for any stray second one:
  // a loaded machine may take longer than a fixed wait to deliver the first.
  await hostInput(host, 1);
  await ui.page.waitForTimeout(300);
  const moves = await host.inputLog();
  assert.deepEqual(moves, [{k: 'mm', x: 0.6, y: 0.5}]);
  await host.takeInput();

  // Buttons: right 2, middle 1, back, forward and the left 0; each released
  // outside the picture, where the stage's capture still sees it.
  for (const button of ['right', 'middle', 'back', 'forward', 'left']) {
    await ui.page.mouse.move(250, 500);
    if (button === 'back' || button === 'forward') {
      await auxClick(ui, button, 250, 500);
      continue;
    }
    await ui.page.mouse.down({button});
    await ui.page.mouse.move(1050, 1050);
    await ui.page.mouse.up({button});
  }
  const presses = buttonsOf(await hostInput(host, 15));
  assert.deepEqual(presses, [
    {k: 'md', b: 2},
    {k: 'mu', b: 2},
    {k: 'md', b: 1},
    {k: 'mu', b: 1},
    {k: 'md', b: 0},
    {k: 'mu', b: 0},
    {k: 'md', b: 0},
    {k: 'mu', b: 0},
    {k: 'md', b: 0},
    {k: 'mu', b: 0},
  ]);
  assert.equal(await ui.screen(), 'session', 'the back button did not leave the page');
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

// Browsers tell only the first press and the last release as pointerdown and
// pointerup; the changes between come as moves. Each step is [button, down,
// where]; a press in the bar is not sent, so neither is its release.
const CENTRE = [500, 500];
const BAR = [500, 50];
const SEQUENCES = [
  [
    'left, right, left up, right up',
    [
      ['left', true, CENTRE], ['right', true, CENTRE], ['left', false, CENTRE],
      ['right', false, CENTRE]
    ],
    [['md', 0], ['md', 2], ['mu', 0], ['mu', 2]],
  ],
  [
    'right, middle, middle up, right up, released in the bar',
    [
      ['right', true, CENTRE], ['middle', true, CENTRE], ['middle', false, BAR],
      ['right', false, BAR]
    ],
    [['md', 2], ['md', 1], ['mu', 1], ['mu', 2]],
  ],
  [
    'three buttons, released in the order pressed',
    [
      ['left', true, CENTRE], ['middle', true, CENTRE], ['right', true, CENTRE],
      ['left', false, CENTRE], ['middle', false, CENTRE], ['right', false, CENTRE]
    ],
    [['md', 0], ['md', 1], ['md', 2], ['mu', 0], ['mu', 1], ['mu', 2]],
  ],
  [
    'left held, right pressed and released in the bar',
    [['left', true, CENTRE], ['right', true, BAR], ['right', false, BAR], ['left', false, CENTRE]],
    [['md', 0], ['mu', 0]],
  ],
  [
    'a press in the bar, a second one over the picture',
    [
      ['left', true, BAR], ['right', true, CENTRE], ['left', false, CENTRE],
      ['right', false, CENTRE]
    ],
    [['md', 2], ['mu', 2]],
  ],
];

test('several buttons: every press and release in order, none for the bar', async (t) => {
  const {ui, host} = await letterboxed(t);
  for (const [name, steps, want] of SEQUENCES) {
    for (const [button, down, [x, y]] of steps) {
      await ui.page.mouse.move(x, y);
      if (down)
        await ui.page.mouse.down({button});
      else
        await ui.page.mouse.up({button});
    }
    await host.waitFor((h, n) => h.inputLog.filter((m) => m.k !== 'mm').length >= n, want.length);
    await ui.page.waitForTimeout(200);
    assert.deepEqual(buttonsOf(await host.takeInput()), want.map(([k, b]) => ({k, b})), name);
    assert.equal(await ui.page.evaluate(() => app.session.buttons.size), 0, name);
  }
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

  // Privacy: the button follows the host's answer. The picture goes back into
  // the stage first, clear of the toolbar it was pinned over.
  await ui.page.evaluate(() => document.getElementById('video').removeAttribute('style'));
  await ui.page.click('#ses-privacy');
  await eventually(async () => assert.equal(await ui.text('#ses-privacy'), 'Privacy on'));
  assert.ok(await ui.page.$eval('#ses-privacy', (b) => b.classList.contains('active')));

  // Displays: one hides the selector, two show it; a choice is sent. The
  // video goes back into the stage, out of the toolbar's way.
  await ui.page.evaluate(() => document.getElementById('video').removeAttribute('style'));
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
  await chooseDisplay(ui, 'ArrowUp');
  await host.call('sendControl', {t: 'notice', text: 'The user is typing'});
  await eventually(async () => assert.equal(await ui.text('#ses-state'), 'The user is typing'));

  const control = await host.get('controlLog');
  assert.deepEqual(control, [
    {t: 'keyframe'},
    {t: 'privacy', on: true},
    {t: 'select_monitor', index: 0},
  ]);
  assert.deepEqual(await host.inputLog(), []);
  await rig.screenshot(ui, 'view-only');
});

// Opens the display selector with the mouse, moves through its list with
// `key` and takes the option reached with Enter, as a technician would.
async function chooseDisplay(ui, key) {
  const box = await ui.page.locator('#ses-monitor').boundingBox();
  await ui.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await ui.page.keyboard.press(key);
  await ui.page.keyboard.press('Enter');
}

const shownDisplay = (ui) => ui.page.$eval(
    '#ses-monitor', (select) => select.selectedOptions[0]?.textContent ?? 'none');

test('display selector: shows the display the host shows; every display can be chosen',
     async (t) => {
       const side = {index: 0, primary: false, width: 1920, height: 1080};
       const cases = [
         {
           name: 'the second display is the main one',
           monitors: [side, {index: 1, primary: true, width: 2560, height: 1440}],
           shown: 'Display 2 (main) · 2560×1440',
           choices: [
             ['ArrowUp', 0, 'Display 1 · 1920×1080'],
             ['ArrowDown', 1, 'Display 2 (main) · 2560×1440'],
           ],
         },
         {
           // Which one the host shows is not known: none is selected, so
           // even the first one can be chosen.
           name: 'no display is the main one',
           monitors: [side, {index: 7, primary: false, width: 1280, height: 1024}],
           shown: 'none',
           choices: [['ArrowDown', 0, 'Display 1 · 1920×1080']],
         },
       ];
       for (const c of cases) {
         const ui = await rig.console(t);
         const host = await rig.startSession(ui, {host: {monitors: c.monitors}});
         await rig.connected(ui, 's1', host);
         await eventually(async () => assert.equal(await ui.isVisible('#ses-monitor'), true));
         assert.equal(await shownDisplay(ui), c.shown, c.name);
         for (const [key, index, label] of c.choices) {
           await chooseDisplay(ui, key);
           await host.waitFor((h, i) => h.shownMonitor === i, index);
           assert.equal(await shownDisplay(ui), label, c.name);
         }
         // The host reports its displays again: the choice stays.
         await host.call('sendControl', {t: 'monitors', list: c.monitors});
         await host.call('sendControl', {t: 'notice', text: 'Displays changed'});
         await eventually(async () => assert.equal(await ui.text('#ses-state'), 'Displays changed'));
         assert.equal(await shownDisplay(ui), c.choices.at(-1)[2], c.name);
         const chosen = (await host.get('controlLog')).filter((m) => m.t === 'select_monitor');
         assert.deepEqual(chosen.map((m) => m.index), c.choices.map(([, index]) => index), c.name);
         assert.deepEqual((await host.summary()).violations, [], c.name);
         await host.close();
       }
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
