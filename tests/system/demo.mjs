// ./scripts/demo: the program against a local signaling server and two fake
// hosts. Prints what to type; ends everything on Ctrl+C or when the program
// window is closed. --screenshot FILE: sign in, connect by code, save a
// picture of the session and end (for a machine without a display).
import { setTimeout as sleep } from 'node:timers/promises';

import { startWorld } from './lib/world.mjs';
import { signIn, connectByCode, waitForVideo } from './lib/console.mjs';

const shotAt = process.argv.indexOf('--screenshot');
const shot = shotAt > 0 ? process.argv[shotAt + 1] : undefined;

const world = await startWorld({ user: 'tech', password: 'demo' });
let stopping = false;
const stop = async (code = 0) => {
  if (stopping) return;
  stopping = true;
  await world.stop();
  process.exit(code);
};
process.on('SIGINT', () => stop(0));
process.on('SIGTERM', () => stop(0));

try {
  const attended = await world.addHost({ id: 'DEMO-PC-1', name: 'Front desk', code: '123456789' });
  await world.addHost({ id: 'DEMO-PC-2', name: 'Lab computer' });
  const agent = await world.startProgram();
  console.log(`
Kavro Agent demo (everything runs on 127.0.0.1; temporary configuration)
  user name:  ${world.user}
  password:   ${world.password}
  code:       123 456 789   (the computer "${attended.name}")
  or Connect on "Lab computer" under Unattended computers.
Press Ctrl+C to end.`);
  if (shot) {
    const page = await agent.page();
    await signIn(page, world.user, world.password);
    await connectByCode(page, '123456789');
    await waitForVideo(page);
    await sleep(1000);
    await page.screenshot(shot);
    console.log(`screenshot: ${shot}`);
    page.close();
    await stop(0);
  }
  const { code } = await agent.exited;
  await stop(code ?? 0);
} catch (e) {
  console.error(e);
  await stop(1);
}
