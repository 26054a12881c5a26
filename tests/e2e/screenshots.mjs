// Screenshots of the running program under Xvfb + IceWM, to check by eye: the main window's page and
// the whole screen (frame, panel, tray); inside the rig also an incoming-call popup in both
// themes, as its page and as it stands on the screen. Run:
//   TESK_SHOTS=<folder> bash tests/e2e/run.sh build/src/app/morlind-tesk screenshots.mjs
//   bash tests/peers/run.sh env TESK_SHOTS=<folder> bash tests/e2e/run.sh ... screenshots.mjs
// (the second with the popups; the folder defaults to /tmp/tesk-e2e-shots).
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { Home, callMethod, isPopupOf, dropRegistration, kitAccount, launch, recordEvents, sipCaller, sleep,
  startDisplay, stop, until, waitForEvents, windowNamed, xwdToPng } from './rig.mjs';

const run = promisify(execFile);
const out = process.env.TESK_SHOTS || '/tmp/tesk-e2e-shots';

const shootScreen = async (name) => {
  const { stdout } = await run('xwd', ['-silent', '-root'], { env: home.env(), encoding: 'buffer', maxBuffer: 1 << 24 });
  fs.writeFileSync(path.join(out, name), xwdToPng(stdout));
};

// A call from the rig's sipp rings in a popup; its page is taken in both themes, and the screen once.
async function shootPopup(r) {
  await recordEvents(r.page);
  await dropRegistration('1002');
  await callMethod(r.page, 'SetSettings', { account: kitAccount('1002') });
  await waitForEvents(r.page, 'status', (list) => list.some((s) => s.state === 'online'));
  const caller = sipCaller('answered_wait_bye.xml');  // rings until the program ends
  try {
    const [incoming] = await waitForEvents(r.page, 'incoming');
    await until('the popup window', () => windowNamed(home.env(), '^Chamada de '));
    const popup = await until('the popup page', async () =>
      (await r.browser.pages()).find((p) => isPopupOf(p, incoming.id)));
    await popup.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 10000 });
    for (const theme of ['light', 'dark']) {
      await callMethod(r.page, 'SetSettings', { app: { theme } });
      await popup.waitForFunction((t) => document.documentElement.dataset.theme === t, { timeout: 10000 }, theme);
      await sleep(600);  // the card's slide-in and a blink of the timer
      await popup.screenshot({ path: path.join(out, `popup-${theme}.png`) });
      await shootScreen(`screen-popup-${theme}.png`);
    }
  } finally {
    caller.child.kill();
  }
}

fs.mkdirSync(out, { recursive: true });
const display = await startDisplay();
const home = new Home(display);
try {
  const r = await launch(home);
  await r.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 20000 })
    .catch(() => {});
  await r.page.screenshot({ path: path.join(out, 'main-page.png') });
  await shootScreen('screen.png');
  if (process.env.SIP_DOMAIN) await shootPopup(r);
  await stop(r);
  console.log(`screenshots in ${out}`);
} finally {
  display.stop();
  home.remove();
}
