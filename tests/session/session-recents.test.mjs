// What an ended live session leaves: a recent card whose thumbnail is the
// picture the technician saw last, however the session ends and whenever the
// last frame came, and nothing else on the page.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';
import {setTimeout as sleep} from 'node:timers/promises';

import {eventually, startRig} from './lib/rig.mjs';

let rig;
before(async () => {
  rig = await startRig();
});
after(() => rig?.stop());

// The centre of `video` (test side only) or of a stored JPEG, as [r, g, b].
const videoCentre = (ui) => ui.page.evaluate(() => {
  const video = document.getElementById('video');
  const canvas = Object.assign(document.createElement('canvas'), {width: 16, height: 16});
  const paint = canvas.getContext('2d');
  paint.drawImage(video, 0, 0, 16, 16);
  return Array.from(paint.getImageData(8, 8, 1, 1).data.slice(0, 3));
});

const jpegPicture = (ui, url) => ui.page.evaluate(async (url) => {
  const bytes = Uint8Array.from(atob(url.slice(url.indexOf(',') + 1)), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], {type: 'image/jpeg'}));
  const canvas =
      Object.assign(document.createElement('canvas'), {width: bitmap.width, height: bitmap.height});
  const paint = canvas.getContext('2d');
  paint.drawImage(bitmap, 0, 0);
  const centre = Array.from(paint.getImageData(bitmap.width / 2, bitmap.height / 2, 1, 1).data);
  return {size: [bitmap.width, bitmap.height], centre: centre.slice(0, 3)};
}, url);

// The first card's canvas: its size and centre once drawn, else null.
const cardPicture = (ui) => ui.page.$eval('#recents .card .thumb canvas', (canvas) => {
  const [r, g, b, a] =
      canvas.getContext('2d').getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
  return a === 255 ? {size: [canvas.width, canvas.height], centre: [r, g, b]} : null;
});

function near(actual, colour, what) {
  assert.ok(
      actual.every((v, i) => Math.abs(v - colour[i]) <= 40), `${what}: ${actual} is not ${colour}`);
}

// How each case ends its session once the host shows `colour`.
const ENDS = {
  // The host's user ends it a second after the host sent its last frame.
  async hostStillThenEnds(ui, host, id) {
    await host.call('still', css(this.colour), {stop: true});
    await sleep(1000);
    await ui.emit({t: 'end', session_id: id, reason: 'ended_by_host'});
  },
  // The host closes its connection; a second later the server says it went offline.
  async hostClosesThenOffline(ui, host, id) {
    await host.close();
    await sleep(1000);
    await ui.emit({t: 'end', session_id: id, reason: 'host_disconnected'});
  },
  // Disconnect, and the naming prompt is answered after `answerAfter` ms.
  async disconnect(ui, host) {
    if (this.still) {
      await host.call('still', css(this.colour), {stop: true});
      await sleep(1000);
    }
    const answered = new Promise((resolve) => {
      ui.page.once('dialog', async (dialog) => {
        await sleep(this.answerAfter);
        await dialog.accept('Desk');
        resolve();
      });
    });
    const box = await ui.page.locator('#ses-end').boundingBox();
    await ui.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await answered;
  },
};

const css = ([r, g, b]) => `rgb(${r}, ${g}, ${b})`;

for (const c
         of [{
           name: 'the host ends the session a second after its last frame',
           colour: [200, 30, 30],
           end: 'hostStillThenEnds'
         },
             {
               name: 'the computer goes offline a second after the host closed its connection',
               colour: [30, 190, 30],
               end: 'hostClosesThenOffline'
             },
             {
               name: 'Disconnect with the name given after 0.1 s',
               colour: [30, 30, 200],
               end: 'disconnect',
               answerAfter: 100
             },
             {
               name: 'Disconnect with the name given after 3 s',
               colour: [200, 170, 30],
               end: 'disconnect',
               answerAfter: 3000
             },
             {
               name: 'Disconnect on a still screen, the name given after 1 s',
               colour: [160, 40, 170],
               end: 'disconnect',
               answerAfter: 1000,
               still: true
             },
]) {
  test(`the thumbnail is the last picture seen: ${c.name}`, async (t) => {
    const ui = await rig.console(t);
    const id = 'recent-' + c.end;
    const host = await rig.startSession(ui, {session_id: id, peer: {name: 'Desk', id: 'h-desk'}});
    t.after(() => host.close());
    await rig.connected(ui, id, host);
    await host.call('still', css(c.colour));
    await eventually(
        async () => near(await videoCentre(ui), c.colour, 'the video shows the colour'), 15000);
    const pc = await ui.page.evaluateHandle(() => app.session.pc);

    await ENDS[c.end].call(c, ui, host, id);
    await ui.waitVisible('home');
    // The connection goes at once: nothing waits for a frame.
    assert.equal(await pc.evaluate((p) => p.signalingState), 'closed');
    const saved = await eventually(async () => {
      const [first] = await ui.storedJson('kavro.recents');
      assert.notEqual(first.thumb, '', 'the entry has a picture');
      return first;
    });
    assert.equal(saved.hostId, 'h-desk');
    assert.match(saved.thumb, /^data:image\/jpeg;base64,/, 'the entry has a picture');
    const stored = await jpegPicture(ui, saved.thumb);
    assert.deepEqual(stored.size, [256, 144]);
    near(stored.centre, c.colour, 'the stored picture');
    const card = await eventually(async () => {
      const drawn = await cardPicture(ui);
      assert.ok(drawn, 'the card shows its picture');
      return drawn;
    });
    assert.deepEqual(card.size, [256, 144]);
    near(card.centre, c.colour, 'the card');
  });
}

// Every session adds a tab, toolbar text, a card and the file list; an ended
// one must leave none of it alive. Sessions start from the server's record,
// with no typing: the engine keeps typed text in its undo history (up to a
// thousand edits), which would count here without being the page's.
test('ended sessions leave no page nodes behind', async (t) => {
  const ui = await rig.console(t);
  const cdp = await ui.page.context().newCDPSession(ui.page);
  const liveNodes = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Memory.getDOMCounters')).nodes;
  };
  const counts = [];
  for (let n = 0; n < 8; n++) {
    const id = 'nodes-' + n;
    const host = await rig.startSession(ui, {session_id: id, peer: {name: 'Desk', id: 'h-desk'}});
    await rig.connected(ui, id, host);
    const colour = [40, 90 + 10 * n, 160];
    await host.call('still', css(colour));
    await eventually(async () => near(await videoCentre(ui), colour, 'the video'), 15000);
    const ended = n % 2 ? ENDS.hostStillThenEnds : ENDS.disconnect;
    await ended.call({colour, answerAfter: 100}, ui, host, id);
    await ui.waitVisible('home');
    await host.close();
    await eventually(
        async () => assert.notEqual((await ui.storedJson('kavro.recents'))[0].thumb, ''));
    counts.push(await liveNodes());
  }
  // The first sessions make what the page keeps for its life (the card's
  // canvas, the display list). A host's end leaves a notice on the home
  // screen and Disconnect does not; on a loaded machine a count after
  // Disconnect has shown the other kind's (once, 6 nodes more), so each may
  // be up to the larger. A session's leftovers add to every later count.
  const ceiling = Math.max(counts[2], counts[3]);
  assert.ok(counts.slice(4).every((c) => c <= ceiling), `nodes after each session: ${counts}`);
});
