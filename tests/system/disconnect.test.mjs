// Ending a session in the real program: "Disconnect" asks for the computer's
// name in the web engine's native prompt dialog, answered on the X display as
// a person does; the session ends at the server and home shows the recent
// card with that name and the session's last frame. A host that goes
// offline leaves its card with its last frame too.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { testOutputDir } from '../e2e/program.mjs';
import { connectByCode, disconnect, signIn, videoState, waitForVideo } from './lib/console.mjs';
import { startWorld } from './lib/world.mjs';

const shots = join(testOutputDir(), 'system');
mkdirSync(shots, { recursive: true });

const HOST = { id: 'DSC-1', name: 'Reception' };

// What home shows in its recent list: each card's name and the size of its
// thumbnail picture, once one has been drawn (its centre is opaque).
const RECENT_CARDS = `[...document.querySelectorAll('#recents .card')].map((c) => {
  const canvas = c.querySelector('.thumb canvas');
  const drawn = canvas?.width > 0 &&
      canvas.getContext('2d').getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data[3] === 255;
  return { name: c.querySelector('.card-name').textContent, picture: drawn ? [canvas.width, canvas.height] : null };
})`;

// Once every card's picture has been drawn.
function recentCards(page) {
  return page.waitFor(`((cards) => cards.every((c) => c.picture) && cards)(${RECENT_CARDS})`, { timeoutMs: 5000 });
}

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, 'not a JPEG');
  for (let at = 2; at + 9 < bytes.length; ) {
    const marker = bytes.readUInt16BE(at);
    if (marker >= 0xffc0 && marker <= 0xffc3) return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
    at += 2 + bytes.readUInt16BE(at + 2);
  }
  throw new Error('a JPEG without a frame header');
}

function storedJson(page, key) {
  return page.evaluate(`JSON.parse(localStorage.getItem(${JSON.stringify(key)}) || 'null')`);
}

// The centre of a stored JPEG thumbnail, decoded in the page, as [r, g, b].
function jpegCentre(page, url) {
  return page.evaluate(`(async () => {
    const url = ${JSON.stringify(url)};
    const bytes = Uint8Array.from(atob(url.slice(url.indexOf(',') + 1)), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    const canvas = Object.assign(document.createElement('canvas'), { width: bitmap.width, height: bitmap.height });
    const paint = canvas.getContext('2d');
    paint.drawImage(bitmap, 0, 0);
    return Array.from(paint.getImageData(bitmap.width / 2, bitmap.height / 2, 1, 1).data.slice(0, 3));
  })()`);
}

// The host's screen turns to one colour; with `stop` it sends that for a
// moment and then no more frames, and the test waits a second more.
async function showColour(host, [r, g, b], { stop = false } = {}) {
  await host.page.evaluate(([colour, stop]) => window.host.still(colour, { stop }), [`rgb(${r}, ${g}, ${b})`, stop]);
  if (stop) await sleep(1000);
}

test('Disconnect names the computer, ends the session at the server and leaves a recent card with its last frame', { timeout: 240000 }, async (t) => {
  const world = await startWorld({ user: 'tech', password: 'pw-disconnect' });
  t.after(() => world.stop());
  const agent = await world.startProgram();
  const page = await agent.page();
  t.after(() => page.close());
  await signIn(page, world.user, world.password);

  // The answer is trimmed; an empty answer takes the name away again, and the
  // card falls back to the name the server gave. The naming prompt may stay
  // open for a while, and the host may have sent its last frame a second
  // before the end, or closed its connection before going offline: the card
  // still shows the picture the technician saw last.
  const cases = [
    { typed: '  Front desk PC ', answerAfterMs: 100, colour: [200, 30, 30], alias: { [HOST.id]: 'Front desk PC' }, card: 'Front desk PC' },
    { typed: '', answerAfterMs: 3000, colour: [30, 30, 200], still: true, alias: {}, card: HOST.name },
    { offline: true, colour: [30, 190, 30], alias: {}, card: HOST.name },
  ];
  // One computer, one session after another, as with a real one.
  const code = '246813570';
  const host = await world.addHost({ ...HOST, code });
  for (const [i, c] of cases.entries()) {
    await connectByCode(page, code);
    const { id: sessionId } = await waitForVideo(page);
    const from = world.server.events().length;

    await showColour(host, c.colour);
    // Frames of that colour have reached the program.
    const decoded = (await videoState(page)).framesDecoded;
    await page.waitFor(`(async () => { const r = await app.session.pc.getStats(); let n = 0; r.forEach((e) => { if (e.type === 'inbound-rtp' && e.kind === 'video') n = e.framesDecoded; }); return n > ${decoded + 10}; })()`, { timeoutMs: 15000 });
    if (c.offline) {
      // The host closes its connection; a second later its signaling goes too.
      await host.page.evaluate(() => window.host.close());
      await sleep(1000);
      await host.page.evaluate(() => window.signalingSocket.close());
    } else {
      if (c.still) await showColour(host, c.colour, { stop: true });
      await disconnect(page, c.typed, { answerAfterMs: c.answerAfterMs });
    }
    await page.waitFor(`!document.getElementById('home').hidden`, { timeoutMs: 15000 });
    assert.equal(await page.evaluate(`document.getElementById('home-error').textContent`), c.offline ? 'The computer went offline.' : 'Session ended.');

    if (!c.offline) {
      const { event } = await world.server.waitForEvent((e) => e.event === 'record' && e.record.t === 'end', { from, what: '"end"' });
      assert.deepEqual(event.record, { t: 'end', session_id: sessionId }, `case ${i}`);
    }

    assert.deepEqual(await storedJson(page, 'kavro.alias'), c.alias, `case ${i}`);
    // The thumbnail is the frame the session showed last, stored as a JPEG
    // and drawn on the card a moment after home has come back.
    await page.waitFor(`JSON.parse(localStorage.getItem('kavro.recents'))[0].thumb !== ''`, { timeoutMs: 5000 });
    const [stored] = await storedJson(page, 'kavro.recents');
    assert.deepEqual({ hostId: stored.hostId, name: stored.name }, { hostId: HOST.id, name: HOST.name }, `case ${i}`);
    const jpeg = /^data:image\/jpeg;base64,([A-Za-z0-9+/=]+)$/.exec(stored.thumb);
    assert.ok(jpeg, `case ${i}: the stored thumbnail is ${stored.thumb.slice(0, 60)}`);
    const size = jpegSize(Buffer.from(jpeg[1], 'base64'));
    assert.equal(size.width, 256, `case ${i}`);
    assert.ok(size.height > 0, `case ${i}`);
    const centre = await jpegCentre(page, stored.thumb);
    assert.ok(centre.every((v, k) => Math.abs(v - c.colour[k]) <= 40), `case ${i}: the picture's centre is ${centre}, not ${c.colour}`);
    const cards = await recentCards(page);
    assert.equal(cards.length, 1, `case ${i}: one card per computer`);
    assert.deepEqual(cards[0], { name: c.card, picture: [size.width, size.height] }, `case ${i}`);
    assert.equal(await page.evaluate(`document.getElementById('recents-panel').hidden`), false);
    await page.screenshot(join(shots, `disconnect-${i}.png`));

    assert.deepEqual(host.errors, []);
  }
  await host.leave();
});
