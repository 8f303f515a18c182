'use strict';
// The page's look (colour schemes, breakpoints, the hidden switch), its
// markup and logo, the policy it runs under, and screenshots to look at.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {describe, test} = require('node:test');
const {usePageHarness, eventually, UI_DIR} = require('./support/harness');

const {open, signedIn} = usePageHarness();

const style = (ui, selector, property) =>
    ui.page.$eval(selector, (e, p) => getComputedStyle(e).getPropertyValue(p), property);

// Whether two boxes share no point.
const apart = (a, b) =>
    a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;

// Names of 20 and 40 characters, with wide letters, so that a few pixels too
// few show.
const NAME_20 = 'Reception-PC-Floor-2';
const WIDE_20 = 'WMWMWMWMWMWMWMWMWMWM';
const NAME_40 = 'WMWM-Accounts-Workstation-Floor-2-WMWMWM';
const WIDE_40 = 'WORKSTATION-WMWM-MEETING-ROOM-2-MWMWMWMW';

// Moves the real pointer to the middle of `locator`'s element and answers what
// the page offers there: the title of the innermost element under the
// pointer, or of its nearest ancestor that has one.
async function titleUnderPointer(ui, locator) {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  await ui.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  return ui.page.evaluate(() => {
    const under = Array.from(document.querySelectorAll(':hover')).pop();
    const titled = under && under.closest('[title]');
    return titled ? titled.title : null;
  });
}

// A label's text and whether it is cut to its room.
const cutLabel = (locator) =>
    locator.evaluate((e) => ({text: e.textContent, cut: e.scrollWidth > e.clientWidth}));

const DEVICES = [
  {id: 'WS-0142', name: 'Reception desk', online: true, busy: false},
  {id: 'WS-0007', name: 'Accounts laptop', online: true, busy: true},
  {id: 'SRV-BACKUP-01', name: 'Backup server', online: false, busy: false},
];

describe('colour schemes', () => {
  for (const [scheme, bg, panel, text] of [
           ['light', 'rgb(243, 245, 247)', 'rgb(255, 255, 255)', 'rgb(15, 23, 42)'],
           ['dark', 'rgb(11, 15, 20)', 'rgb(20, 26, 34)', 'rgb(226, 232, 240)'],
  ]) {
    test(
        `${scheme}: page, panel and text colours; brand, danger, live and warning stay the same`,
        async (t) => {
          const ui = await open(t, {colorScheme: scheme, devices: DEVICES});
          assert.equal(await style(ui, 'body', 'background-color'), bg);
          assert.equal(await style(ui, '#login-form', 'background-color'), panel);
          assert.equal(await style(ui, 'body', 'color'), text);
          assert.equal(await style(ui, '#login-btn', 'background-color'), 'rgb(15, 118, 110)');
          assert.equal(await style(ui, '#login-btn', 'color'), 'rgb(255, 255, 255)');
          await ui.signIn();
          assert.equal(await style(ui, '#code-form', 'background-color'), panel);
          assert.equal(
              await style(ui, '.device:nth-child(1) .dot', 'background-color'), 'rgb(22, 163, 74)');
          assert.equal(
              await style(ui, '.device:nth-child(2) .dot', 'background-color'), 'rgb(217, 119, 6)');
          await ui.emit({t: 'error', message: 'x'});
          assert.equal(await style(ui, '#home-error', 'color'), 'rgb(220, 38, 38)');
        });
  }
});

describe('sizes', () => {
  test(
      'home buttons: 8 px by 14 px with radius 8 px, wide ones 10 px, links frameless',
      async (t) => {
        const ui = await signedIn(t, {devices: DEVICES});
        for (const [selector, padding, radius] of [
                 ['#devices .device:nth-child(1) button.primary', '8px 14px', '8px'],
                 ['#devices .device:nth-child(3) button.primary', '8px 14px', '8px'],
                 ['#code-form button.wide', '10px', '8px'],
                 ['#devices .device:nth-child(1) button.link', '0px', '8px'],
                 ['#refresh', '0px', '8px'],
        ]) {
          assert.deepEqual(
              [await style(ui, selector, 'padding'), await style(ui, selector, 'border-radius')],
              [padding, radius], selector);
        }
      });

  test('panels, inputs and the code field follow the measures of the look', async (t) => {
    const ui = await open(t);
    const panel = await ui.page.$eval('#login-form', (e) => {
      const s = getComputedStyle(e);
      const r = e.getBoundingClientRect();
      return {
        radius: s.borderRadius,
        padding: s.padding,
        width: r.width,
        left: r.left,
        right: innerWidth - r.right
      };
    });
    assert.equal(panel.radius, '14px');
    assert.equal(panel.padding, '20px');
    assert.equal(panel.width, 400);
    assert.ok(Math.abs(panel.left - panel.right) <= 1, 'the sign-in panel is centred');
    assert.equal(await style(ui, '#login-user', 'padding'), '9px 11px');
    assert.equal(await style(ui, '#login-user', 'border-radius'), '8px');
    assert.equal(await style(ui, '#login-form .logo', 'width'), '36px');
    assert.equal(await style(ui, 'h1', 'font-size'), '20px');
    await ui.page.focus('#login-user');
    assert.equal(await style(ui, '#login-user', 'outline'), 'rgb(15, 118, 110) solid 2px');
    await ui.signIn();
    assert.equal(await style(ui, '.topbar .logo', 'width'), '24px');
    assert.equal(await style(ui, '.topbar', 'padding'), '12px 20px');
    assert.equal(await style(ui, '#code', 'font-size'), '28px');
    assert.equal(await style(ui, '#code', 'font-weight'), '600');
    assert.equal(await style(ui, '#code', 'text-align'), 'center');
    assert.match(await style(ui, '#code', 'font-family'), /^"Cascadia Mono", Consolas, monospace$/);
    assert.equal(await style(ui, 'h2', 'font-size'), '16px');
  });

  for (const [width, columns, padding] of [[760, 1, '12px'], [761, 2, '20px'], [1180, 2, '20px']]) {
    test(`at ${width} px the home grid has ${columns} column(s)`, async (t) => {
      const ui = await open(t, {viewport: {width, height: 760}});
      await ui.signIn();
      const tracks = (await style(ui, '.grid', 'grid-template-columns')).split(' ');
      assert.equal(tracks.length, columns);
      assert.equal(await style(ui, '.grid', 'padding'), padding);
      if (columns === 2) {
        const [first, second] = tracks.map(parseFloat);
        assert.ok(first >= 280 && first <= 420 && second >= 280, `tracks ${tracks}`);
      }
    });
  }

  for (const [width, covers] of [[640, true], [641, false]]) {
    test(
        `at ${width} px the files drawer ${covers ? 'covers the stage' : 'is 340 px beside it'}`,
        async (t) => {
          const ui = await open(t, {viewport: {width, height: 600}});
          await ui.signIn();
          await ui.startSession();
          await ui.page.$eval('#files-panel', (e) => {
            e.hidden = false;
          });
          const [drawer, body] = await Promise.all(['#files-panel', '.session-body'].map(
              (s) => ui.page.$eval(s, (e) => e.getBoundingClientRect().toJSON())));
          if (covers) {
            assert.deepEqual(
                [drawer.left, drawer.width, drawer.height], [body.left, body.width, body.height]);
          } else {
            assert.equal(drawer.width, 340);
            assert.equal(drawer.right, body.right);
          }
        });
  }
});

// The session toolbar at the default window, on either side of it and in wide
// windows: the technician reads which computer he controls and how, whatever
// the mode.
describe('session toolbar', () => {
  const MODES = [
    {unattended: false, rights: ['control'], text: 'Attended · Control'},
    {unattended: false, rights: [], text: 'Attended · View only'},
    {unattended: true, rights: ['control'], text: 'Unattended · Control'},
    {unattended: true, rights: [], text: 'Unattended · View only'},
  ];
  // Names of 20 characters show whole, of 40 from 1180 px; a longer one may
  // be cut, and shows whole under the pointer.
  const NAMES = [
    'Reception desk, west', 'ACCOUNTS LAPTOP 2031', WIDE_20, NAME_40, WIDE_40,
    'Server room rack 4 ' + 'x'.repeat(60),
  ];
  const WIDTHS = [1180, 1280, 960, 1639, 1640, 1920];
  const ITEMS = [
    '#ses-dot', '#ses-name', '#ses-mode', '#ses-state', '.toolbar .spacer', '#ses-stats',
    '.toolbar .safety', '#ses-clip', '#ses-privacy', '#ses-files', '#ses-full', '#ses-end',
  ];

  const boxes = (ui) => ui.page.evaluate(
      (items) =>
          items.map((sel) => [sel, document.querySelector(sel).getBoundingClientRect().toJSON()]),
      ITEMS);

  test('the mode pill and names of 20 characters show whole, of 40 from 1180 px', async (t) => {
    const ui = await signedIn(t);
    let id = 0;
    for (const mode of MODES) {
      for (const name of NAMES) {
        id += 1;
        await ui.startSession({
          session_id: `s${id}`,
          unattended: mode.unattended,
          rights: mode.rights,
          peer: {name, id: `host-${id}`},
        });
        for (const width of WIDTHS) {
          await ui.page.setViewportSize({width, height: 760});
          const what = `${width} px, ${mode.text}, "${name}"`;
          const modePill = ui.page.locator('#ses-mode');
          assert.deepEqual(
              {...await cutLabel(modePill), title: await modePill.getAttribute('title')},
              {text: mode.text, cut: false, title: null}, what);
          const label = await cutLabel(ui.page.locator('#ses-name'));
          assert.equal(label.text, name, what);
          if (name.length <= 20 || (name.length <= 40 && width >= 1180))
            assert.equal(label.cut, false, `the name is cut: ${what}`);
          assert.equal(await titleUnderPointer(ui, ui.page.locator('#ses-name')), name, what);
          // Rows wrap rather than overlap or leave the window.
          const seen = await boxes(ui);
          for (const [i, [sel, a]] of seen.entries()) {
            assert.ok(a.left >= 0 && a.right <= width, `${sel} leaves the window: ${what}`);
            for (const [other, b] of seen.slice(i + 1))
              assert.ok(apart(a, b), `${sel} overlaps ${other}: ${what}`);
          }
        }
      }
    }
  });

  // Statistics without a frame size, as the engine reports them before the
  // first frame is decoded, and with one.
  test('the statistics sit in the middle of their row like its other texts', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession();
    const sized = {framesPerSecond: 30, frameWidth: 1920, frameHeight: 1080};
    for (const [sample, text] of [
             [{bytesReceived: 0, timestamp: 1000}, ' 0 fps 0 kbit/s'],
             [{bytesReceived: 0, timestamp: 1000, ...sized}, '1920x1080 30 fps 0 kbit/s'],
    ]) {
      await ui.page.evaluate((rtp) => {
        app.session.lastTs = 0;
        statsVideo(app.session, rtp);
      }, sample);
      assert.equal(await ui.page.textContent('#ses-stats'), text);
      for (const width of [800, 1180, 1640]) {
        await ui.page.setViewportSize({width, height: 760});
        const middles = await ui.page.evaluate(() => ['ses-stats', 'ses-safety'].map((id) => {
          const range = document.createRange();
          range.selectNodeContents(document.getElementById(id));
          const r = range.getBoundingClientRect();
          return (r.top + r.bottom) / 2;
        }));
        assert.ok(
            Math.abs(middles[0] - middles[1]) <= 1,
            `${width} px, "${text}": the middles of the statistics and the safety number at ${
                middles.join(' and ')}`);
      }
    }
  });
});

// A device's name gets the row beside its dot from 800 px, the buttons going
// below it where the row is short; recent cards hold a name of 20 characters.
// A name cut to its room shows whole under the pointer; the rest of a recent
// card says what a click does.
describe('names on the home screen', () => {
  const NAMES = [NAME_20, WIDE_20, NAME_40];
  const WIDTHS = [761, 800, 880, 900, 1180, 1640];

  // At each width, for each name: the label's text, whether it shows whole
  // where it must, and what the real pointer reads on it; `more` checks the
  // rest of the item.
  async function eachName(ui, {item, label, whole, more}) {
    for (const width of WIDTHS) {
      await ui.page.setViewportSize({width, height: 760});
      for (const [n, name] of NAMES.entries()) {
        const what = `${width} px, "${name}"`;
        const at = ui.page.locator(item).nth(n);
        const seen = await cutLabel(at.locator(label));
        assert.equal(seen.text, name, what);
        if (whole(name, width)) assert.equal(seen.cut, false, `the name is cut: ${what}`);
        assert.equal(await titleUnderPointer(ui, at.locator(label)), name, what);
        await more(at, what);
      }
    }
  }

  test('a device\'s name of 20 characters shows whole from 800 px', async (t) => {
    const devices = NAMES.map((name, n) => ({id: `WS-${n}`, name, online: true, busy: false}));
    const ui = await signedIn(t, {devices});
    await eachName(ui, {
      item: '#devices .device',
      label: '.device-name',
      whole: (name, width) => name.length <= 20 && width >= 800,
      // The dot, the name, the id and the buttons stay in the row, side by side.
      more: async (row, what) => {
        const seen = await row.evaluate((r) => ({
          row: r.getBoundingClientRect().toJSON(),
          parts: Array.from(r.querySelectorAll('.dot, .device-name, .device-id, button'),
                            (e) => e.getBoundingClientRect().toJSON()),
        }));
        assert.equal(seen.parts.length, 5, what);
        for (const [i, a] of seen.parts.entries()) {
          assert.ok(a.left >= seen.row.left && a.right <= seen.row.right, `${i} leaves: ${what}`);
          for (const b of seen.parts.slice(i + 1)) assert.ok(apart(a, b), `parts overlap: ${what}`);
        }
      },
    });
  });

  test('a recent card\'s name of 20 characters shows whole', async (t) => {
    const recents = NAMES.map(
        (name, n) => ({hostId: `WS-${n}`, name, ts: Date.UTC(2025, 4, 12, 9, n), thumb: ''}));
    const ui = await signedIn(t, {storage: {'kavro.recents': JSON.stringify(recents)}});
    await eachName(ui, {
      item: '#recents .card',
      label: '.card-name',
      whole: (name) => name === NAME_20,
      // Elsewhere the card says what a click does.
      more: async (card, what) => assert.equal(
          await titleUnderPointer(ui, card.locator('.thumb')), 'Reconnect (unattended)', what),
    });
  });
});

describe('the hidden attribute', () => {
  test('wins over every display rule of the sheet', async (t) => {
    const ui = await open(t);
    await ui.signIn();
    await ui.startSession();
    const shown = await ui.page.evaluate(() => {
      const result = [];
      for (const e of document.querySelectorAll('body *')) {
        e.hidden = true;
        if (getComputedStyle(e).display !== 'none') result.push(e.id || e.className || e.tagName);
        e.hidden = false;
      }
      return result;
    });
    assert.deepEqual(shown, []);
  });
});

describe('markup', () => {
  test('three hidden screens, scripts at the end in order, nothing inline', async () => {
    const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
    assert.match(html, /^<!doctype html>\s*<html lang="en">/i);
    assert.match(html, /<meta charset="utf-8">/i);
    assert.match(
        html,
        /<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">/);
    assert.match(html, /<title>Kavro Agent<\/title>/);
    assert.deepEqual(html.match(/<link [^>]*>/g), ['<link rel="stylesheet" href="style.css">']);
    assert.deepEqual(html.match(/<section [^>]*>/g), [
      '<section id="login" class="screen center" hidden>',
      '<section id="home" class="screen" hidden>',
      '<section id="session" class="screen session" hidden>',
    ]);
    assert.deepEqual(
        html.match(/<script\b[^>]*>[^<]*<\/script>/g),
        ['<script src="app.js"></script>', '<script src="version.js"></script>']);
    assert.match(html, /<script src="version.js"><\/script>\s*<\/body>/);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'no event handler in the markup');
    assert.doesNotMatch(html, /\sstyle\s*=/i);
  });

  test('no script writes markup', () => {
    for (const file of ['app.js', 'version.js']) {
      const code = fs.readFileSync(path.join(UI_DIR, file), 'utf8');
      assert.doesNotMatch(
          code, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/,
          file);
    }
  });

  test(
      'the logo is a 256x256 8-bit RGBA PNG with transparent corners and the brand gradient',
      async (t) => {
        const png = fs.readFileSync(path.join(UI_DIR, 'icon.png'));
        assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
        assert.deepEqual(
            [png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [256, 256, 8, 6]);

        const ui = await open(t);
        const pixels = await ui.page.evaluate(
            () => new Promise((resolve) => {
              const img = new Image();
              img.onload = () => {
                const canvas = document.createElement('canvas');
                canvas.width = canvas.height = 256;
                const paint = canvas.getContext('2d');
                paint.drawImage(img, 0, 0);
                const at = (x, y) => Array.from(paint.getImageData(x, y, 1, 1).data);
                let whiteOutside = 0;
                let whiteInside = 0;
                const data = paint.getImageData(0, 0, 256, 256).data;
                for (let y = 0; y < 256; ++y) {
                  for (let x = 0; x < 256; ++x) {
                    const i = (y * 256 + x) * 4;
                    if (data[i] < 200 || data[i + 1] < 200 || data[i + 2] < 200 ||
                        data[i + 3] < 200)
                      continue;
                    const inside = x >= 51 && x <= 205 && y >= 51 && y <= 205;
                    if (inside)
                      ++whiteInside;
                    else
                      ++whiteOutside;
                  }
                }
                resolve({
                  corner: at(1, 1),
                  top: at(128, 3),
                  bottom: at(128, 252),
                  whiteInside,
                  whiteOutside
                });
              };
              img.src = 'icon.png';
            }));
        assert.equal(pixels.corner[3], 0, 'corners are transparent');
        const near = (got, want) =>
            got.slice(0, 3).every((v, i) => Math.abs(v - want[i]) <= 3) && got[3] === 255;
        assert.ok(near(pixels.top, [0x0f, 0x76, 0x6e]), `top ${pixels.top}`);
        assert.ok(near(pixels.bottom, [0x0b, 0x59, 0x53]), `bottom ${pixels.bottom}`);
        assert.ok(pixels.whiteInside > 2000, 'the white mark is drawn');
        assert.equal(pixels.whiteOutside, 0, 'the mark stays in the middle three fifths');
      });
});

describe('the policy', () => {
  test('is in force: an inline script is refused and reported', async (t) => {
    const ui = await open(t);
    await ui.page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__ran = true';
      document.body.append(script);
    });
    await eventually(
        () => assert.ok(ui.problems.some((p) => p.startsWith('policy violation: script-src'))));
    assert.equal(await ui.page.evaluate(() => window.__ran), undefined);
    ui.takeProblems();
  });
});

describe('screenshots', () => {
  for (const scheme of ['light', 'dark']) {
    test(`sign-in, home and session in the ${scheme} scheme`, async (t) => {
      const ui = await open(t, {
        colorScheme: scheme,
        devices: DEVICES,
        storage: {
          'kavro.alias': JSON.stringify({'WS-0142': 'Front desk'}),
          'kavro.recents': JSON.stringify([
            {
              hostId: 'WS-0142',
              name: 'Reception desk',
              ts: Date.UTC(2025, 4, 12, 9, 41),
              thumb: ''
            },
            {hostId: null, name: 'Visitor laptop', ts: Date.UTC(2025, 4, 11, 16, 5), thumb: ''},
          ]),
        },
      });
      await eventually(async () => assert.notEqual(await ui.text('#app-version'), ''));
      await ui.page.fill('#login-user', 'alice');
      await ui.screenshot(`sign-in-${scheme}`);
      await ui.signIn();
      await ui.page.locator('#code').pressSequentially('482913');
      await ui.emit(
          {t: 'waiting', session_id: 'p1', peer: {name: 'Reception desk', id: 'WS-0142'}});
      await ui.screenshot(`home-${scheme}`);
      await ui.startSession({session_id: 's1', peer: {name: 'Accounts laptop', id: 'WS-0007'}});
      await ui.page.$eval('#files-panel', (e) => {
        e.hidden = false;
      });
      await ui.screenshot(`session-${scheme}`);
    });
  }

  test('a copy that is not set up', async (t) => {
    const ui = await open(t, {
      profile: {
        configured: false,
        server: '',
        missing: ['server address (agent.json)', 'server certificate (ca.crt)']
      },
    });
    await ui.screenshot('sign-in-not-set-up');
  });

  test('home of a technician without the admin role in a narrow window', async (t) => {
    const ui =
        await open(t, {viewport: {width: 700, height: 900}, role: 'support', devices: DEVICES});
    await ui.signIn({user: 'bob'});
    await ui.emit({t: 'error', message: 'The connection to the server was lost.'});
    await ui.screenshot('home-narrow');
  });
});
