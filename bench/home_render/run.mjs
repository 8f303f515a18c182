// Home screen drawing with many stored names: the console page draws 1,000
// unattended computers that all have an alias, against the same drawing with
// no alias stored, in the same run and the same browser. Each drawing is what
// a "devices" record (Refresh) causes, laid out, after the page has been told
// that the alias store changed, so that every drawing reads the store afresh.
//
//   node bench/home_render/run.mjs [rounds]
//
// Fails (exit code 1) when the drawing with aliases takes more than 1.5 times
// as long as the one without.
import {createRequire} from 'node:module';

const require = createRequire(import.meta.url);
const {startHarness} = require('../../tests/page/support/harness.js');

const DEVICES = 1000;
const DRAWS = 15;  // per page and round
const LIMIT = 1.5;
const rounds = Number(process.argv[2] || 5);

const devices = Array.from({length: DEVICES}, (_, i) => ({
                                                id: `WS-${String(i).padStart(4, '0')}`,
                                                name: `Workstation ${i}`,
                                                online: i % 3 !== 0,
                                                busy: i % 7 === 0,
                                              }));
const aliases = Object.fromEntries(devices.map((d, i) => [d.id, `Desk ${i} on floor ${i % 9}`]));

// Stands in for node:test's context: runs the pages' clean-up at the end.
const cleanups = [];
const fakeTest = {
  after: (fn) => cleanups.push(fn)
};

// Runs in the page: `count` drawings of the list, the milliseconds of each.
function drawHome([list, count]) {
  const times = [];
  for (let k = 0; k < count; k++) {
    window.dispatchEvent(new StorageEvent('storage', {key: 'kavro.alias'}));
    const start = performance.now();
    window.__kavroEmit('server', {t: 'devices', devices: list});
    renderRecents();
    document.getElementById('devices').getBoundingClientRect();
    document.body.offsetHeight;
    times.push(performance.now() - start);
  }
  return times;
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const harness = await startHarness();
  try {
    const open = async (storage) => {
      const ui = await harness.open(fakeTest, {devices, storage});
      await ui.signIn();
      return ui;
    };
    const plain = await open(undefined);
    const named = await open({'kavro.alias': JSON.stringify(aliases)});
    const shown = await named.text('#devices .device:nth-child(2) .device-name');
    if (shown !== aliases[devices[1].id]) throw new Error(`the alias is not shown: ${shown}`);

    // Rounds alternate which page goes first; the ratio is the median of the
    // rounds' own ratios, so that a busy machine weighs on both alike.
    const ratios = [];
    const plainMs = [];
    const namedMs = [];
    for (let r = 0; r < rounds; r++) {
      const run = (ui) => ui.page.evaluate(drawHome, [devices, DRAWS]).then(median);
      let p, n;
      if (r % 2 === 0) {
        p = await run(plain);
        n = await run(named);
      } else {
        n = await run(named);
        p = await run(plain);
      }
      plainMs.push(p);
      namedMs.push(n);
      ratios.push(n / p);
      console.log(`round ${r + 1}: no aliases ${p.toFixed(1)} ms, ${DEVICES} aliases ${
          n.toFixed(1)} ms, ratio ${ratios.at(-1).toFixed(2)}`);
    }
    const ratio = median(ratios);
    console.log(`home with ${DEVICES} computers, no aliases: ${median(plainMs).toFixed(1)} ms`);
    console.log(
        `home with ${DEVICES} computers, ${DEVICES} aliases: ${median(namedMs).toFixed(1)} ms`);
    console.log(`ratio (median of rounds): ${ratio.toFixed(2)} (limit ${LIMIT})`);
    process.exitCode = ratio <= LIMIT ? 0 : 1;
  } finally {
    for (const fn of cleanups) await fn().catch((e) => console.error(String(e)));
    await harness.stop();
  }
}

await main();
