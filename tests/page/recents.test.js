'use strict';
// Recent connections: what an ended session leaves behind, and the cards.
const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {usePageHarness, eventually} = require('./support/harness');

const {open, signedIn} = usePageHarness();

const entry = (n, fields = {}) =>
    ({hostId: `host-${n}`, name: `PC ${n}`, ts: 1_700_000_000_000 + n, thumb: '', ...fields});
const seeded = (list) => ({storage: {'kavro.recents': JSON.stringify(list)}});

// The first card's picture as [width, height], once it has been drawn.
function cardPicture(ui) {
  return ui.page.$eval('#recents .thumb canvas', (canvas) => {
    const alpha =
        canvas.getContext('2d').getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data[3];
    return alpha === 255 ? [canvas.width, canvas.height] : null;
  });
}

// JPEG data URLs of plain pictures 256 pixels wide: [[colour, height], ...].
function jpegs(ui, pictures) {
  return ui.page.evaluate((pictures) => pictures.map(([colour, height]) => {
    const canvas = Object.assign(document.createElement('canvas'), {width: 256, height});
    const paint = canvas.getContext('2d');
    paint.fillStyle = colour;
    paint.fillRect(0, 0, 256, height);
    return canvas.toDataURL('image/jpeg', 0.9);
  }), pictures);
}

async function endedByServer(ui, fields) {
  await ui.startSession(fields);
  await ui.emit({t: 'end', session_id: fields.session_id || 's1', reason: 'ended_by_host'});
}

describe('saving', () => {
  test(
      'a session ended by the server is saved at the head with its host id, name and time',
      async (t) => {
        const ui = await signedIn(t);
        const before = Date.now();
        await endedByServer(ui, {session_id: 's1', peer: {name: 'Front desk PC', id: 'host-1'}});
        const [saved, ...rest] = await ui.storedJson('kavro.recents');
        assert.deepEqual(rest, []);
        assert.deepEqual(
            {...saved, ts: 0}, {hostId: 'host-1', name: 'Front desk PC', ts: 0, thumb: ''});
        assert.ok(saved.ts >= before && saved.ts <= Date.now());
        assert.equal(await ui.isVisible('#recents-panel'), true);
      });

  test('a session without a peer is saved as "Remote computer" without a host id', async (t) => {
    const ui = await signedIn(t);
    await endedByServer(ui, {session_id: 's1', peer: undefined});
    const [saved] = await ui.storedJson('kavro.recents');
    assert.equal(saved.hostId, null);
    assert.equal(saved.name, 'Remote computer');
  });

  const EIGHT = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => entry(n));
  for (const [name, list, peer, expected] of [
           [
             'a ninth entry pushes out the oldest', EIGHT, {id: 'host-9', name: 'PC 9'},
             ['host-9', 'host-1', 'host-2', 'host-3', 'host-4', 'host-5', 'host-6', 'host-7']
           ],
           [
             'the same host id replaces the old entry', EIGHT, {id: 'host-5', name: 'Renamed PC'},
             ['host-5', 'host-1', 'host-2', 'host-3', 'host-4', 'host-6', 'host-7', 'host-8']
           ],
           [
             'the same peer name replaces the old entry', EIGHT, {id: 'host-x', name: 'PC 3'},
             ['host-x', 'host-1', 'host-2', 'host-4', 'host-5', 'host-6', 'host-7', 'host-8']
           ],
           [
             'an entry without host id is replaced by name only', [entry(1, {hostId: null})],
             {id: 'host-2', name: 'PC 2'}, ['host-2', null]
           ],
  ]) {
    test(name, async (t) => {
      const ui = await signedIn(t, seeded(list));
      await endedByServer(ui, {session_id: 's1', peer});
      const stored = await ui.storedJson('kavro.recents');
      assert.deepEqual(stored.map((e) => e.hostId), expected);
      assert.equal(await ui.page.locator('#recents .card').count(), expected.length);
    });
  }

  // Every canvas that receives a frame is counted with what was drawn on it,
  // and can be made to fail; each must have let its pixels go once the
  // session has ended. The frame comes from the track, never from the video
  // element: the engine keeps a frame-sized shared-memory buffer for good for
  // every media player whose element was drawn, nor drawn on a canvas. The
  // picture is taken as the session ends, so its connection closes at once.
  test(
      'the thumbnail is the last frame, 256 pixels wide, as a JPEG data URL; its canvas is freed',
      async (t) => {
        const ui = await signedIn(t);
        await ui.page.evaluate(() => {
          window.drawnOn = [];
          window.failDraw = false;
          for (const method of ['drawImage', 'putImageData']) {
            const original = CanvasRenderingContext2D.prototype[method];
            CanvasRenderingContext2D.prototype[method] = function(...args) {
              window.drawnOn.push([this.canvas, args[0].constructor.name]);
              if (window.failDraw) throw new DOMException('no frame', 'InvalidStateError');
              return original.apply(this, args);
            };
          }
        });
        for (const [width, height, expected, fail] of [
                 [320, 180, 144, false],
                 [400, 300, 192, false],
                 [300, 400, 341, false],
                 [320, 180, null, true],
        ]) {
          await ui.startSession({session_id: 's1'});
          await ui.page.evaluate(([w, h, f]) => {
            window.failDraw = f;
            window.endedPc = app.session.pc;
            const canvas = document.createElement('canvas');
            canvas.width = w;
            canvas.height = h;
            const paint = canvas.getContext('2d');
            paint.fillStyle = '#c02020';
            paint.fillRect(0, 0, w, h);
            // The canvas's stream arrives as the remote video does.
            const stream = canvas.captureStream(5);
            const [track] = stream.getVideoTracks();
            const transceiver = endedPc.getTransceivers()[0];
            endedPc.dispatchEvent(new RTCTrackEvent(
                'track', {receiver: transceiver.receiver, track, streams: [stream], transceiver}));
            const video = document.getElementById('video');
            // The picture moves until the session has ended.
            return new Promise((resolve) => {
              const tick = () => {
                paint.fillStyle = paint.fillStyle === '#c02020' ? '#c02121' : '#c02020';
                paint.fillRect(0, 0, w, h);
                if (video.videoWidth) resolve();
                if (!video.videoWidth || app.sessions.size > 0) setTimeout(tick, 20);
              };
              tick();
            });
          }, [width, height, fail]);
          await ui.emit({t: 'end', session_id: 's1'});
          assert.equal(await ui.isVisible('#home'), true);
          assert.equal(await ui.page.evaluate(() => window.endedPc.signalingState), 'closed');
          // Only the frame's pixels went onto a canvas, one outside the
          // page; the card's own canvas draws the stored JPEG.
          await eventually(async () => assert.ok(
                               await ui.page.evaluate(() => window.drawnOn.length > 0)));
          await ui.settle();
          assert.deepEqual(
              await ui.page.evaluate(
                  () => window.drawnOn.splice(0).filter(([c]) => !c.isConnected)
                            .map(([c, drawn]) => [c.width, c.height, drawn])),
              [[0, 0, 'ImageData']], 'the one thumbnail canvas is emptied');
          const [saved] = await ui.storedJson('kavro.recents');
          if (expected === null) {
            assert.equal(saved.thumb, '');
            assert.equal(await ui.page.$eval('#recents .thumb', (e) => e.childElementCount), 0);
            continue;
          }
          assert.match(saved.thumb, /^data:image\/jpeg;base64,/);
          const size = await ui.page.evaluate(
              (url) => new Promise((resolve) => {
                const img = new Image();
                img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
                img.src = url;
              }),
              saved.thumb);
          assert.deepEqual(size, [256, expected]);
          await eventually(async () => assert.deepEqual(await cardPicture(ui), [256, expected]));
        }
      });

  test('a background session is saved without a thumbnail', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 'old', peer: {name: 'Old', id: 'h-old'}});
    await ui.startSession({session_id: 'new', peer: {name: 'New', id: 'h-new'}});
    await ui.emit({t: 'end', session_id: 'old'});
    const [saved] = await ui.storedJson('kavro.recents');
    assert.equal(saved.name, 'Old');
    assert.equal(saved.thumb, '');
  });
});

describe('cards', () => {
  test('for an admin, a card with a host id reconnects; its Rename does not', async (t) => {
    const ui =
        await signedIn(t, seeded([entry(1, {ts: 0}), entry(2, {hostId: null, name: 'Walk-in'})]));
    const first = ui.page.locator('#recents .card').nth(0);
    const second = ui.page.locator('#recents .card').nth(1);
    assert.equal(await first.getAttribute('class'), 'card clickable');
    assert.equal(await first.getAttribute('title'), 'Reconnect (unattended)');
    assert.equal(await first.locator('.card-name').innerText(), 'PC 1');
    assert.equal(await first.locator('.muted').innerText(), '1/1/1970, 12:00:00 AM');
    assert.equal(await second.getAttribute('class'), 'card');
    assert.equal(await second.getAttribute('title'), null);
    assert.equal(await second.locator('button').count(), 0);

    const rename = first.locator('button.link.rename.rrename');
    assert.equal(await rename.getAttribute('title'), 'Set a custom name for this computer');
    const prompt = ui.nextPrompt('  Reception ');
    await rename.click();
    assert.deepEqual(await prompt, {message: 'Custom name for PC 1:', value: '', type: 'prompt'});
    assert.equal(await ui.text('#recents .card:nth-child(1) .card-name'), 'Reception');
    assert.deepEqual(await ui.storedJson('kavro.alias'), {'host-1': 'Reception'});

    await second.click();
    await ui.page.locator('#recents .card').nth(0).click();
    await eventually(() => assert.deepEqual(ui.sent(), [{t: 'connect', device_id: 'host-1'}]));
    assert.equal(await ui.text('#waiting-text'), 'Contacting the computer...');
  });

  test('for anybody else the card tells why and a click does nothing', async (t) => {
    const ui = await signedIn(t, {role: 'support', ...seeded([entry(1)])});
    const card = ui.page.locator('#recents .card');
    assert.equal(await card.getAttribute('title'), 'Unattended access needs the admin role');
    await card.click({position: {x: 20, y: 20}});
    await ui.settle();
    assert.deepEqual(ui.sent(), []);
  });

  test('a stored thumbnail that is not a JPEG data URL is not shown', async (t) => {
    const ui = await signedIn(t, seeded([
                                entry(1, {thumb: 'https://example.invalid/x.jpg'}),
                                entry(2, {thumb: 'data:image/jpeg;base64,AAAA") ; x: url("y'})
                              ]));
    const pictures =
        await ui.page.$$eval('#recents .thumb', (all) => all.map((e) => e.childElementCount));
    assert.deepEqual(pictures, [0, 0]);
  });

  // A picture given to the engine as a data URL stays decoded in its image
  // cache after the card has gone, so the cards draw their thumbnails on
  // canvases the page keeps, never more than the list has places.
  test('thumbnails are drawn on kept canvases, whatever the list shows', async (t) => {
    const ui = await signedIn(t);
    const [red, green, blue] = await jpegs(ui, [['#ff0000', 144], ['#00ff00', 192], ['#0000ff', 144]]);
    const show = async (thumbs) => {
      await ui.page.evaluate((list) => {
        localStorage.setItem('kavro.recents', JSON.stringify(list));
        renderRecents();
      }, thumbs.map((thumb, n) => entry(n, {thumb})));
      await ui.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
      return ui.page.$$eval('#recents .thumb', (all) => all.map((thumb) => {
        const canvas = thumb.querySelector('canvas');
        if (!canvas) return null;
        const [r, g, b] = canvas.getContext('2d').getImageData(128, 72, 1, 1).data;
        window.seenCanvases ??= new Set();
        window.seenCanvases.add(canvas);
        return [canvas.width, canvas.height, [r, g, b].map((v) => (v > 128 ? 1 : 0)).join('')];
      }));
    };
    await eventually(async () => assert.deepEqual(
                         await show([red, '', green]),
                         [[256, 144, '100'], null, [256, 192, '010']]));
    await eventually(async () => assert.deepEqual(
                         await show([green, blue, red, red]),
                         [[256, 192, '010'], [256, 144, '001'], [256, 144, '100'],
                          [256, 144, '100']]));
    await eventually(async () => assert.deepEqual(
                         await show(['', 'data:image/jpeg;base64,AAAA', blue]),
                         [null, [256, 144, '000'], [256, 144, '001']]));
    assert.ok(await ui.page.evaluate(() => window.seenCanvases.size) <= 4, 'no more canvases than places');
  });

  // Ending a session shifts every card down one place; the pictures still
  // listed must not vanish for a frame while the list is drawn again.
  test('cards whose picture stays are drawn at the next frame after a session ends', async (t) => {
    const ui = await signedIn(t);
    const colours = ['#ff0000', '#00ff00', '#0000ff', '#ffff00', '#00ffff', '#ff00ff', '#808080', '#ffffff'];
    const thumbs = await jpegs(ui, colours.map((c) => [c, 144]));
    await ui.page.evaluate((list) => {
      localStorage.setItem('kavro.recents', JSON.stringify(list));
      renderRecents();
    }, thumbs.map((thumb, n) => entry(n, {thumb})));
    const drawn = () => ui.page.$$eval('#recents .thumb', (all) => all.map((thumb) => {
      const canvas = thumb.querySelector('canvas');
      return !!canvas && canvas.getContext('2d').getImageData(128, 72, 1, 1).data[3] === 255;
    }));
    await eventually(async () => assert.deepEqual(await drawn(), colours.map(() => true)));

    await ui.startSession({session_id: 's1', peer: {name: 'PC 9', id: 'host-9'}});
    const atNextFrame = await ui.page.evaluate(async () => {
      window.__kavroEmit('server', {t: 'end', session_id: 's1', reason: 'ended_by_host'});
      await new Promise(requestAnimationFrame);
      return Array.from(document.querySelectorAll('#recents .thumb'), (thumb) => {
        const canvas = thumb.querySelector('canvas');
        return canvas ? canvas.getContext('2d').getImageData(128, 72, 1, 1).data[3] === 255 : null;
      });
    });
    // The new entry has no picture; the oldest has left the list.
    assert.deepEqual(atNextFrame, [null, true, true, true, true, true, true, true]);
    assert.deepEqual(
        (await ui.storedJson('kavro.recents')).map((e) => e.thumb),
        ['', ...thumbs.slice(0, 7)]);
  });
});
