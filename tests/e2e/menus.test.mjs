// The right-click menus of the main window on a desktop without a compositor (Xvfb + IceWM): what the screen
// shows at a menu is the menu as it drew itself, light with dark items, never a black box.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { Home, cleanUp, launch, program, readXwd, startDisplay, stop, until, windowDump } from './rig.mjs';

const run = promisify(execFile);

// The program's mapped override-redirect windows of a menu's size (not a tooltip): id and where they stand.
async function menuWindows(env) {
  const { stdout } = await run('xwininfo', ['-root', '-children'], { env });
  const found = [];
  for (const m of stdout.matchAll(/^\s+(0x[0-9a-f]+) "morlind-tesk": \("morlind-tesk".*?\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/gm)) {
    const [, id, w, h, x, y] = m;
    const info = await run('xwininfo', ['-id', id], { env }).then((r) => r.stdout, () => '');
    const menuSized = Number(w) >= 80 && Number(h) >= 60;
    if (menuSized && /Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info)) {
      found.push({ id, w: Number(w), h: Number(h), x: Number(x), y: Number(y) });
    }
  }
  return found;
}

const dark = ([r, g, b]) => r + g + b < 3 * 100;
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 8);

// The menu as the screen shows it: its share of dark pixels (black box or items' text) and of pixels that
// match the menu's own drawing.
async function onScreen(display, env, menu) {
  const own = readXwd(await windowDump(env, menu.id));
  const screen = display.screen();
  let darkCount = 0, same = 0;
  for (let y = 0; y < menu.h; y++) {
    for (let x = 0; x < menu.w; x++) {
      const s = screen.rgb(menu.x + x, menu.y + y);
      if (dark(s)) darkCount++;
      if (near(s, own.rgb(x, y))) same++;
    }
  }
  const n = menu.w * menu.h;
  return { dark: darkCount / n, same: same / n };
}

describe('right-click menus without a compositor', { concurrency: false }, () => {
  let display;
  let home;
  let app;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay({ framebuffer: true });
    home = new Home(display);
    home.writeSettings({ account: { username: '' }, app: { theme: 'light' } });
    app = await launch(home, [], { LANG: 'pt_BR.UTF-8' });
    await app.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
    await app.page.click('.tab[data-view="dialer"]');
    await app.page.type('#dialInput', '4001');
  });

  after(() => cleanUp(
    async () => { if (app) assert.equal(await stop(app), 0, app.stderr()); },
    () => display?.stop(),
    () => home?.remove(),
  ));

  const cases = [
    { what: 'a text field\'s menu', open: (page) => page.click('#dialInput', { button: 'right' }) },
    { what: 'the page\'s menu', open: (page) => page.mouse.click(20, 300, { button: 'right' }) },
  ];
  for (const { what, open } of cases) {
    it(`${what} shows on the screen as drawn, light with readable items`, async () => {
      const env = home.env();
      await open(app.page);
      let menu;
      let last;
      try {
        // Drawn once mapped: the screen is polled until it shows the menu (text is a few percent dark pixels).
        await until(`${what} on the screen`, async () => {
          [menu] = await menuWindows(env);
          last = menu && await onScreen(display, env, menu);
          return last && last.same > 0.95 && last.dark > 0.01 && last.dark < 0.4;
        }, 15000);
      } catch {
        assert.fail(menu ? `${what} (${menu.w}x${menu.h}) on the screen: ${Math.round(last.dark * 100)}% dark, ` +
          `${Math.round(last.same * 100)}% as drawn` : `${what} did not open`);
      } finally {
        await run('xdotool', ['key', 'Escape'], { env });
        await until(`${what} closed`, async () => (await menuWindows(env)).length === 0);
      }
    });
  }
});
