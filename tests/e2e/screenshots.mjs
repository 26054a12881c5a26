// Screenshots of the running program under Xvfb + IceWM, to check by eye: the main window's page and
// the whole screen (frame, panel, tray); inside the peers kit also an incoming-call popup in both
// themes, as its page and as it stands on the screen. Run:
//   TESK_SHOTS=<folder> bash tests/e2e/run.sh build/src/app/morlind-tesk screenshots.mjs
//   bash /work/shared/peers/netns_run.sh env TESK_SHOTS=<folder> bash tests/e2e/run.sh ... screenshots.mjs
// (the second with the popups; the folder defaults to /tmp/tesk-e2e-shots).
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import zlib from 'node:zlib';

import { Home, callMethod, dropRegistration, kitAccount, launch, readXwd, recordEvents, sipCaller, sleep,
  startDisplay, stop, until, waitForEvents, windowNamed } from './rig.mjs';

const run = promisify(execFile);
const out = process.env.TESK_SHOTS || '/tmp/tesk-e2e-shots';

// An xwd dump as PNG.
function xwdToPng(dump) {
  const { width: w, height: h, rgb } = readXwd(dump);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) raw.set(rgb(x, y), y * (w * 3 + 1) + 1 + x * 3);
  }
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = table[(c ^ x) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8;
  head[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const shootScreen = async (name) => {
  const { stdout } = await run('xwd', ['-silent', '-root'], { env: home.env(), encoding: 'buffer', maxBuffer: 1 << 24 });
  fs.writeFileSync(path.join(out, name), xwdToPng(stdout));
};

// A call from the kit's sipp rings in a popup; its page is taken in both themes, and the screen once.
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
      (await r.browser.pages()).find((p) => p.url().endsWith(`/popup.html#${incoming.id}`)));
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
