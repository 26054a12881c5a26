// The pages of the running program, to check by eye: the dial pad and the call screen with two calls
// in the dark and light themes at the smallest and the default window size, every settings section,
// and the incoming-call popup. Run:
//   bash tests/e2e/run.sh build/src/app/morlind-tesk ui_screenshots.mjs
// (with TESK_SHOTS=<folder>, default /tmp/tesk-ui-shots). The popup needs a real call: run it inside
// the rig (bash tests/peers/run.sh bash tests/e2e/run.sh ...); elsewhere it is skipped.
// The call screen is fed with made-up call events through the page's host runtime.
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { Home, dropRegistration, isPopupOf, kitAccount, launch, sleep, startDisplay, stop, until } from './rig.mjs';
import { answerDialog, clickClosing, sipClient, windowPicture, windowTitled } from './ui_rig.mjs';

const run = promisify(execFile);
const out = process.env.TESK_SHOTS || '/tmp/tesk-ui-shots';
const SIZES = [[360, 560], [400, 680]];
const SECTIONS = ['account', 'audio', 'ring', 'calls', 'notif', 'network', 'app', 'about'];
const withKit = Boolean(process.env.TESK_RIG && process.env.SIP_DOMAIN);

const save = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });

// Two calls as the core would report them: one established with statistics, one on hold.
async function twoCalls(page) {
  const now = Date.now();
  const call = (over) => ({
    direction: 'out', name: '', state: 'active', startTime: now - 90000, answerTime: now - 80000, endTime: 0,
    muted: false, recording: false, codec: 'PCMU', secure: false, missed: false, rejected: false, dnd: false, cause: '', ...over,
  });
  await page.evaluate((calls, stats) => {
    for (const c of calls) window.teskHost.onEvent('call', JSON.stringify(c));
    window.teskHost.onEvent('stats', JSON.stringify(stats));
  }, [
    call({ id: 'shot1', number: '4001', name: 'Ana Souza', state: 'held', direction: 'in' }),
    call({ id: 'shot2', number: '+55 11 98888-7777', codec: 'PCMA', secure: true, recording: true }),
  ], { id: 'shot2', codec: 'PCMA', rx: 4000, tx: 4010, lost: 20, lossPct: 0.5, jitterMs: 14.2 });
  await until('the call screen', () => page.$eval('#callTabLabel', (e) => e.textContent === 'Chamadas (2)'));
  await page.click('.tab[data-view="call"]');
}

// Qt's own parts of the program, which must speak Portuguese too: the menu of a text field (the whole screen,
// since the menu is a window of its own) and the recordings folder chooser.
async function qtParts(home, page) {
  await page.click('.tab[data-view="dialer"]');
  await page.type('#dialInput', '4001');
  await page.click('#dialInput', { clickCount: 2 });
  await page.click('#dialInput', { button: 'right' });
  await sleep(1500);
  // The menu is a window of its own, with an alpha channel the screen's picture shows black: taken alone.
  const { stdout: tree } = await run('xwininfo', ['-root', '-children'], { env: home.env() });
  const menu = tree.split('\n').map((l) => l.match(/^\s+(0x[0-9a-f]+) "morlind-tesk": .*?\s(\d+)x(\d+)\+/))
    .find((m) => m && Number(m[2]) > 60 && Number(m[2]) < 400 && Number(m[3]) > 60 && Number(m[3]) < 400);
  if (menu) await windowPicture(home, menu[1], path.join(out, 'program-text-field-menu.png'));
  await run('xdotool', ['key', 'Escape'], { env: home.env() });
  await page.click('.tab[data-view="settings"]');
  await page.waitForSelector('.sec[data-section="calls"]');
  await page.$eval('.sec[data-section="calls"]', (s) => { if (!s.classList.contains('open')) s.querySelector('.sec-head').click(); });
  await page.$eval('#f_calls_recordingsDir', (e) => e.closest('.field').querySelector('[data-act="pick"]').click());
  const chooser = await windowTitled(home, 'Pasta das gravações');
  await sleep(800);
  await windowPicture(home, chooser, path.join(out, 'program-folder-chooser.png'));
  await answerDialog(home, 'Pasta das gravações', null);
}

async function resize(home, page, [w, h]) {
  const { stdout } = await run('xdotool', ['search', '--name', '^Morlind Tesk$'], { env: home.env() });
  const win = stdout.split('\n').filter(Boolean)[0];
  await run('xdotool', ['windowsize', '--sync', win, String(w), String(h)], { env: home.env() }).catch(() => {});
  await until(`the ${w}x${h} page`, () => page.evaluate((W, H) => innerWidth === W && innerHeight === H, w, h));
  await sleep(400);
}

// Rings the program from the rig's stdlib client, shoots the popup page and refuses the call there.
async function popup(r, theme) {
  await until('the registration', () => r.page.$eval('#statusPill', (e) => e.dataset.state === 'online'), 30000);
  const caller = sipClient('call', '1003', ['--to', '1002', '--hold', '0']);
  try {
    const page = await until('the popup page', async () => (await r.browser.pages()).find((p) => isPopupOf(p)));
    await page.waitForFunction(() => document.querySelector('#name').textContent !== '—', { timeout: 10000 });
    await sleep(1600);
    await save(page, `program-popup-${theme}`);
    await clickClosing(page, '#rejectBtn');
    await caller.exited;
  } finally {
    await caller.stop();
  }
}

fs.mkdirSync(out, { recursive: true });
const display = await startDisplay();
try {
  if (withKit) for (const u of ['1002', '1003']) await dropRegistration(u);
  for (const theme of ['dark', 'light']) {
    const home = new Home(display);
    const account = withKit ? kitAccount('1002') : { username: '1001', domain: 'pabx.exemplo' };
    home.writeSettings({ account, app: { theme } });
    const r = await launch(home);
    try {
      const { page } = r;
      await page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
      if (withKit) await popup(r, theme);
      await page.click('.tab[data-view="dialer"]');
      await page.type('#dialInput', '4001');
      for (const size of SIZES) {
        await resize(home, page, size);
        await save(page, `program-dialer-${theme}-${size[0]}x${size[1]}`);
      }
      await twoCalls(page);
      for (const size of SIZES) {
        await resize(home, page, size);
        await save(page, `program-calls-${theme}-${size[0]}x${size[1]}`);
      }
      if (theme === 'dark') {
        await qtParts(home, page);
        await page.evaluate(() => {
          for (const id of ['shot1', 'shot2']) window.teskHost.onEvent('ended', JSON.stringify({ id, direction: 'out', number: '', state: 'ended' }));
        });
        await page.click('.tab[data-view="settings"]');
        await page.waitForSelector('.sec');
        for (const id of SECTIONS) {
          await page.$$eval('.sec', (secs, open) => secs.forEach((s) => {
            if (s.classList.contains('open') !== (s.dataset.section === open)) s.querySelector('.sec-head').click();
          }), id);
          await page.$eval(`.sec[data-section="${id}"]`, (e) => e.scrollIntoView());
          await sleep(200);
          await save(page, `program-settings-${id}`);
        }
      }
    } finally {
      await stop(r);
      home.remove();
    }
  }
  console.log(`screenshots in ${out}${withKit ? '' : ' (no popup: run inside the rig for it)'}`);
} finally {
  display.stop();
}
