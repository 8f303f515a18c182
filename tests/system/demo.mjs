// ./scripts/demo: the program against a local signaling server and two fake
// hosts. Prints what to type; ends everything on Ctrl+C (or SIGTERM, SIGHUP)
// or when the program window is closed. --screenshot FILE: sign in, connect
// by code, save a picture of the session once its statistics show the live
// rate and end (for a machine without a display; without one it runs on a
// virtual display of its own).
import { mkdtempSync, rmdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const USAGE = `usage: ./scripts/demo [--screenshot FILE]
  --screenshot FILE  sign in, connect to "Front desk", save a picture of the
                     session as FILE (PNG) and end`;

// The options, or an Error that says what is wrong with them.
function parseDemoArgs(args) {
  const options = { shot: undefined, help: false };
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '-h' || arg === '--help') {
      options.help = true;
    } else if (arg === '--screenshot' || arg.startsWith('--screenshot=')) {
      const value = arg === '--screenshot' ? args[++i] : arg.slice('--screenshot='.length);
      if (!value || value.startsWith('-')) return new Error('--screenshot needs a file name');
      options.shot = value;
    } else {
      return new Error(`unknown argument: ${arg}`);
    }
  }
  return options;
}

const options = parseDemoArgs(process.argv.slice(2));
if (options instanceof Error) {
  console.error(`demo: ${options.message}\n${USAGE}`);
  process.exit(2);
}
if (options.help) {
  console.log(USAGE);
  process.exit(0);
}

// Whether a file can be made in `folder`: tried, as only that tells (root may
// write where the permissions say no, nobody may write on a read-only file system).
function canWriteIn(folder) {
  try {
    rmdirSync(mkdtempSync(join(folder, '.demo-')));
    return true;
  } catch {
    return false;
  }
}

// A screenshot that could not be saved is told before the session, not after it.
const shot = options.shot && resolve(options.shot);
if (shot && !canWriteIn(dirname(shot))) {
  console.error(`demo: cannot write the screenshot into ${dirname(options.shot)}\n${USAGE}`);
  process.exit(2);
}

// Loaded only once the arguments are good, so a mistake is told at once.
const { startWorld, signalStatus } = await import('./lib/world.mjs');
const { signIn, connectByCode, waitForVideo } = await import('./lib/console.mjs');

// Without a display the program runs on one of the demo's own, which goes
// with the demo however it ends.
let display = null;
let world;
const stop = async (code) => {
  await world?.stop();
  await display?.stop();
  process.exit(signalStatus() ?? code);
};

// A signal to the whole group can end a step's child, and so fail the step,
// before this process has heard the signal itself: a failure is told only if
// no signal comes within 200 ms of it.
async function interrupted() {
  if (signalStatus() === null) await sleep(200);
  return signalStatus() !== null;
}

// The session's statistics show a rate from their second sample on, a
// second after the first: the picture is taken once they show one, so it
// shows what a live session looks like. Returns the statistics it shows.
// A failure told in a sentence, without a stack.
class DemoFailure extends Error {}

const LIVE_RATE = /\b[1-9]\d* kbit\/s$/;
async function screenshotWithLiveRate(page, file, timeoutMs = 30000) {
  const read = () => page.evaluate(`document.getElementById('ses-stats').textContent`);
  const deadline = Date.now() + timeoutMs;
  let before = '';
  for (;;) {
    before = await read();
    if (LIVE_RATE.test(before)) {
      await page.screenshot(file);
      // Read again: unchanged, the picture holds that text.
      if ((await read()) === before) return before;
    }
    if (Date.now() > deadline) throw new DemoFailure(`the session's statistics showed no rate within ${timeoutMs / 1000} s (they show "${before}")`);
    await sleep(200);
  }
}

// The world and the display end what they started on Ctrl+C, SIGTERM or
// SIGHUP themselves, and the demo then ends as the signal would have, quietly.
try {
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
    const { startVirtualDisplay } = await import('./lib/virtual_display.mjs');
    display = await startVirtualDisplay();
    process.env.DISPLAY = display.name;
    process.env.XAUTHORITY = display.authority;
  }
  if (signalStatus() === null) world = await startWorld({ user: 'tech', password: 'demo' });
} catch (e) {
  if (!(await interrupted())) console.error(`demo: the demo could not start: ${e.message}`);
  await stop(1);
}
if (signalStatus() !== null) await stop(1);

try {
  const attended = await world.addHost({ id: 'DEMO-PC-1', name: 'Front desk', code: '123456789' });
  await world.addHost({ id: 'DEMO-PC-2', name: 'Lab computer' });
  const agent = await world.startProgram();
  if (shot) {
    console.log(`
Kavro Agent demo (everything runs on 127.0.0.1; temporary configuration)
Signing in as "${world.user}", connecting by code to "${attended.name}" and saving a
picture of the session as ${shot}…`);
    const page = await agent.page();
    await signIn(page, world.user, world.password);
    await connectByCode(page, '123456789');
    await waitForVideo(page);
    const stats = await screenshotWithLiveRate(page, shot);
    console.log(`Saved the picture of the session (its statistics: ${stats}) as ${shot}`);
    page.close();
    await stop(0);
  }
  console.log(`
Kavro Agent demo (everything runs on 127.0.0.1; temporary configuration)
  user name:  ${world.user}
  password:   ${world.password}
  code:       123 456 789   (the computer "${attended.name}")
  or Connect on "Lab computer" under Unattended computers.
Press Ctrl+C to end.`);
  const { code } = await agent.exited;
  await stop(code ?? 0);
} catch (e) {
  if (!(await interrupted())) console.error(e instanceof DemoFailure ? `demo: ${e.message}` : e);
  await stop(1);
}
