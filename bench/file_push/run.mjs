// File push throughput: the console page sends a 64 MiB file to the fake host
// over the "file" channel (loopback TURN relay), against a baseline in the same
// session: 16 KiB messages from memory under the same flow control. Also counts
// the "mm" messages that 1,000 pointer moves within one second produce.
//
//   node bench/file_push/run.mjs [rounds]
import {startRig} from '../../tests/session/lib/rig.mjs';

const SIZE = Number(process.env.KAVRO_BENCH_MIB || 64) << 20;
const SEED = 11;
const CHUNK = 16384;
const HIGH_WATER = 4194304;
const rounds = Number(process.argv[2] || 5);

// Stands in for node:test's context: runs the page's clean-up at the end.
const cleanups = [];
const fakeTest = {
  after: (fn) => cleanups.push(fn)
};

// Watches the file channel's buffered amount after every send.
function watchBuffered(ui) {
  return ui.page.evaluate(() => {
    const channel = app.sessions.get('s1').file;
    const send = channel.send.bind(channel);
    window.maxBuffered = 0;
    channel.send = (data) => {
      send(data);
      window.maxBuffered = Math.max(window.maxBuffered, channel.bufferedAmount);
    };
  });
}

async function hostSeconds(host, id) {
  await host.waitFor((h, i) => h.transfers.get(i)?.state === 'complete', id, 120000);
  const t = await host.call('transfer', id);
  if (t.received !== SIZE) throw new Error(`transfer ${id}: ${t.received} bytes`);
  return (t.endedAt - t.startedAt) / 1000;
}

async function pushFile(ui, host, file, id) {
  await ui.page.evaluate(() => (window.maxBuffered = 0));
  await ui.page.setInputFiles('#files-input', file);
  const seconds = await hostSeconds(host, id);
  return {seconds, maxBuffered: await ui.page.evaluate(() => window.maxBuffered)};
}

// The same bytes from memory, same message size, same pause and resume.
async function pushFromMemory(ui, host, id, name) {
  await ui.page.evaluate(
      async ([id, name, size, chunk, high]) => {
        const channel = app.sessions.get('s1').file;
        const bytes = window.benchBytes;
        window.maxBuffered = 0;
        channel.send(JSON.stringify({t: 'offer', id, name, size}));
        for (let at = 0; at < size; at += chunk) {
          channel.send(bytes.subarray(at, at + chunk));
          if (channel.bufferedAmount > high) {
            await new Promise(
                (resolve) => channel.addEventListener('bufferedamountlow', resolve, {once: true}));
          }
        }
        channel.send(JSON.stringify({t: 'end', id}));
      },
      [id, name, SIZE, CHUNK, HIGH_WATER],
  );
  const seconds = await hostSeconds(host, id);
  return {seconds, maxBuffered: await ui.page.evaluate(() => window.maxBuffered)};
}

async function pointerMoves(ui, host) {
  await host.takeInput();
  const frames = await ui.page.evaluate(async () => {
    const stage = document.getElementById('stage');
    const box = document.getElementById('video').getBoundingClientRect();
    let frames = 0;
    let running = true;
    const count = () => {
      frames++;
      if (running) requestAnimationFrame(count);
    };
    requestAnimationFrame(count);
    const start = performance.now();
    for (let i = 0; i < 1000; i++) {
      // Spread over one second: wait until this move's moment has come.
      while (performance.now() - start < i) await new Promise((r) => setTimeout(r, 0));
      const x = box.left + box.width * (0.25 + (0.5 * i) / 1000);
      stage.dispatchEvent(new PointerEvent(
          'pointermove', {bubbles: true, clientX: x, clientY: box.top + box.height / 2}));
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    running = false;
    return frames;
  });
  await new Promise((r) => setTimeout(r, 500));
  const moves = (await host.inputLog()).filter((m) => m.k === 'mm').length;
  return {frames, moves};
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const rig = await startRig();
  try {
    const ui = await rig.console(fakeTest);
    const host =
        await rig.startSession(ui, {host: {width: 640, height: 360, fps: 5, ackEvery: 1 << 20}});
    await rig.connected(ui, 's1', host);
    await ui.page.waitForFunction(
        () => document.getElementById('video').videoWidth > 0, null, {timeout: 15000});
    await host.call('expectFile', 'push.bin', {pattern: SEED});
    await host.call('expectFile', 'memory.bin', {pattern: SEED});
    const file = rig.file('push.bin', SIZE, SEED);
    await ui.page.evaluate(
        ([size, seed]) => {
          // The bytes of tests/session/fake-host/pattern.js, which the host checks.
          const bytes = new Uint8Array(size);
          for (let i = 0; i < size; i++)
            bytes[i] = (i + seed + (i >>> 8) * 7 + (i >>> 16) * 13) & 0xff;
          window.benchBytes = bytes;
        },
        [SIZE, SEED],
    );
    await watchBuffered(ui);

    // Rounds alternate which run goes first, and the ratio is the median of
    // the rounds' own ratios, so that a busy machine weighs on both alike.
    const base = [];
    const push = [];
    const ratios = [];
    let id = 1000;
    let maxBuffered = 0;
    for (let r = 0; r < rounds; r++) {
      const runBase = () => pushFromMemory(ui, host, ++id, 'memory.bin');
      const runPush = async () => pushFile(ui, host, file, await ui.page.evaluate(() => fileSeq));
      let b, p;
      if (r % 2 === 0) {
        b = await runBase();
        p = await runPush();
      } else {
        p = await runPush();
        b = await runBase();
      }
      base.push(SIZE / 2 ** 20 / b.seconds);
      push.push(SIZE / 2 ** 20 / p.seconds);
      ratios.push(push.at(-1) / base.at(-1));
      maxBuffered = Math.max(maxBuffered, p.maxBuffered);
      console.log(`round ${r + 1}: baseline ${base.at(-1).toFixed(2)} MiB/s, file push ${
          push.at(-1).toFixed(2)} MiB/s, ratio ${ratios.at(-1).toFixed(2)}`);
    }
    const violations = (await host.summary()).violations;
    if (violations.length) throw new Error('host saw faults: ' + violations.join('; '));
    const ratio = median(ratios);
    console.log(
        `baseline (16 KiB from memory, same flow control): ${median(base).toFixed(2)} MiB/s`);
    console.log(`file push (${SIZE >> 20} MiB file, CHUNK 16384, HIGH_WATER 4194304): ${
        median(push).toFixed(2)} MiB/s`);
    console.log(`ratio (median of rounds): ${ratio.toFixed(2)} (target >= 0.80)`);
    console.log(`largest buffered amount: ${maxBuffered} bytes (limit ${HIGH_WATER + CHUNK})`);
    const {frames, moves} = await pointerMoves(ui, host);
    console.log(`1000 pointer moves in 1 s: ${moves} "mm" messages, ${frames} animation frames`);
    const ok = ratio >= 0.8 && maxBuffered <= HIGH_WATER + CHUNK && moves <= frames;
    process.exitCode = ok ? 0 : 1;
  } finally {
    for (const fn of cleanups) await fn().catch(() => {});
    await rig.stop();
  }
}

await main();
