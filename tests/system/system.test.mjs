// The whole system on one machine: the real program under X driven over
// DevTools, the test signaling server with its host side, a TURN relay on
// 127.0.0.1 and fake hosts in a headless chromium.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import test from 'node:test';

import { testOutputDir } from '../e2e/program.mjs';
import { connectByCode, setInputFiles, signIn, videoState, waitForVideo } from './lib/console.mjs';
import { startWorld } from './lib/world.mjs';

const require = createRequire(import.meta.url);
const { fillPattern } = require('../session/fake-host/pattern.js');
const { eventually } = require('../page/support/harness.js');

const shots = join(testOutputDir(), 'system');
mkdirSync(shots, { recursive: true });

test('a technician signs in, works in two sessions and is signed out when the server goes', { timeout: 300000 }, async (t) => {
  const world = await startWorld({ user: 'tech', password: 'pw-system' });
  t.after(() => world.stop());
  const host = await world.addHost({ id: 'SYS-1', name: 'Front desk', code: '987654321' });
  const lab = await world.addHost({ id: 'SYS-2', name: 'Lab' });
  const agent = await world.startProgram();
  const page = await agent.page();
  t.after(() => page.close());

  await signIn(page, world.user, world.password);
  const devices = await page.evaluate(`[...document.querySelectorAll('#devices > *')].map((e) => e.textContent)`);
  assert.equal(devices.length, 2);
  assert.match(devices[0], /Front desk/);
  assert.match(devices[1], /Lab/);

  await connectByCode(page, '987 654 321'.replaceAll(' ', ''));
  const video = await waitForVideo(page);
  t.diagnostic(`negotiated codec: ${video.codec}`);
  assert.match(video.codec, /^video\/H264/);
  await page.screenshot(join(shots, 'session.png'));

  const hostSide = await host.page.evaluate(() => window.host.summary());
  assert.notEqual(hostSide.safety, '');
  assert.equal(video.safety, hostSide.safety);
  assert.match(await page.evaluate(`document.getElementById('ses-name').textContent`), /Front desk/);

  // Mouse: a real click at a quarter across and three quarters down the
  // picture reaches the host at those relative coordinates.
  const at = await pictureSpot(page, 0.25, 0.75);
  await page.click(at.x, at.y);
  const clicks = await hostWait(host, (h) => h.inputLog.some((m) => m.k === 'mu'));
  const move = clicks.filter((m) => m.k === 'mm').at(-1);
  assert.ok(Math.abs(move.x - 0.25) < 0.01 && Math.abs(move.y - 0.75) < 0.01, JSON.stringify(move));
  assert.deepEqual(clicks.filter((m) => m.k === 'md' || m.k === 'mu'), [{ k: 'md', b: 0 }, { k: 'mu', b: 0 }]);
  // Keys: the physical key's code goes down and up.
  await page.key('a', 'KeyA');
  const keys = await hostWait(host, (h) => h.inputLog.some((m) => m.k === 'ku'));
  assert.deepEqual(keys.filter((m) => m.k === 'kd' || m.k === 'ku'), [{ k: 'kd', code: 'KeyA' }, { k: 'ku', code: 'KeyA' }]);

  // Clipboard, host to technician: it lands on the X clipboard.
  await host.page.evaluate(() => window.host.sendControl({ t: 'clip', text: 'from the host' }));
  await eventually(() => assert.equal(xclipRead(), 'from the host'));
  // Technician to host: what is copied here (the page has the focus from the click) goes over.
  xclipWrite('copied at the console');
  await hostWait(host, (h) => h.controlLog.some((m) => m.t === 'clip' && m.text === 'copied at the console'), 15000);
  const clips = await host.page.evaluate(() => window.host.controlLog.filter((m) => m.t === 'clip').map((m) => m.text));
  assert.deepEqual(clips, ['copied at the console']);

  // A 5 MB file arrives intact (the host checks every byte against the pattern).
  const size = 5 * 1024 * 1024;
  const file = join(world.scratch, 'five.bin');
  writeFileSync(file, fillPattern(new Uint8Array(size), 0, 3));
  await host.page.evaluate(() => window.host.expectFile('five.bin', { pattern: 3 }));
  await page.clickSelector('#ses-files');
  await setInputFiles(page, '#files-input', [file]);
  await page.waitFor(`[...document.querySelectorAll('#files-list .xfer')].some((e) => e.textContent.includes('Saved as five.bin'))`, { timeoutMs: 60000 });
  const got = await host.page.evaluate(() => {
    const t = window.host.transfers.get(1);
    return { received: t.received, mismatchAt: t.mismatchAt, violations: window.host.violations };
  });
  assert.deepEqual(got, { received: size, mismatchAt: -1, violations: [] });
  await page.clickSelector('#files-close');

  // A second session, to the enrolled computer by its device id, in a second tab.
  await page.clickSelector('#tabs .plus');
  await page.waitFor(`!document.getElementById('home').hidden`);
  await page.waitFor(`[...document.querySelectorAll('#devices .device')].length === 2`);
  await page.evaluate(`[...document.querySelectorAll('#devices .device')][1].querySelector('button.primary').click()`);
  await page.waitFor(`!document.getElementById('session').hidden && app.sessions.size === 2`, { timeoutMs: 20000 });
  const second = await waitForVideo(page);
  assert.notEqual(second.id, video.id);
  assert.equal(second.safety, (await lab.page.evaluate(() => window.host.summary())).safety);
  assert.deepEqual(await tabLabels(page), ['Front desk', 'Lab']);

  // The lab's user ends their session: its tab goes, the first session shows again.
  await lab.end();
  await page.waitFor(`app.sessions.size === 1`, { timeoutMs: 10000 });
  assert.deepEqual(await tabLabels(page), ['Front desk']);
  assert.equal((await videoState(page)).id, video.id);

  // The front desk's user ends the last session: home says why.
  await host.end();
  await page.waitFor(`!document.getElementById('home').hidden`, { timeoutMs: 10000 });
  assert.equal(await page.evaluate(`document.getElementById('home-error').textContent`), 'The user ended the session.');

  // The server goes away: the program is back at the sign-in with the reason.
  await world.stopServer();
  await page.waitFor(`!document.getElementById('login').hidden`, { timeoutMs: 15000 });
  assert.equal(
    await page.evaluate(`document.getElementById('login-error').textContent`),
    'You were disconnected from the server. Sign in again.',
  );
  await page.screenshot(join(shots, 'signed-out.png'));

  assert.deepEqual(host.errors, []);
  assert.deepEqual(lab.errors, []);
});

function tabLabels(page) {
  return page.evaluate(`[...document.querySelectorAll('#tabs .tab .label')].map((e) => e.textContent)`);
}

// Client coordinates of a spot on the video picture (its letterboxing left out).
function pictureSpot(page, fx, fy) {
  return page.evaluate(`(() => {
    const v = document.getElementById('video');
    const r = v.getBoundingClientRect();
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const w = v.videoWidth * scale, h = v.videoHeight * scale;
    return { x: r.left + (r.width - w) / 2 + w * ${fx}, y: r.top + (r.height - h) / 2 + h * ${fy} };
  })()`);
}

// Waits for `predicate(host)` in the host page (a timeout throws); returns its input log.
async function hostWait(host, predicate, timeout = 10000) {
  await host.page.waitForFunction((src) => new Function('h', `return (${src})(h);`)(window.host), predicate.toString(), { timeout, polling: 50 });
  return host.page.evaluate(() => window.host.inputLog);
}

function xclipRead() {
  return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] });
}

function xclipWrite(text) {
  // xclip stays to serve the selection; it ends when another owner takes it.
  const child = spawn('xclip', ['-i', '-selection', 'clipboard'], { stdio: ['pipe', 'ignore', 'ignore'], detached: true });
  child.stdin.end(text);
  child.unref();
}
