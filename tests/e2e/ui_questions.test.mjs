// The questions the running program asks, on a display without a GPU (Xvfb, software drawing): each one is
// drawn in the main window itself, in Portuguese, with its text readable on the screen as the X server shows
// it, and answered from the keyboard. The window's pictures go to TESK_SHOTS (default: a folder in /tmp)
// for a look.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Home, launch, program, readXwd, startDisplay, stop, until, windowDump, windowNamed, xwdToPng } from './rig.mjs';

const shots = process.env.TESK_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-questions-'));

// Share of the pixels in the box that stand out from its most common shade: the ink of its text and
// buttons. A black or empty box has none.
function inkShare(image, box) {
  const shade = ([r, g, b]) => Math.round((r * 299 + g * 587 + b * 114) / 1000);
  const counts = new Map();
  const shades = [];
  for (let y = box.y; y < box.y + box.h; y++) {
    for (let x = box.x; x < box.x + box.w; x++) {
      const s = shade(image.rgb(x, y));
      shades.push(s);
      counts.set(s, (counts.get(s) || 0) + 1);
    }
  }
  const [ground] = [...counts].sort((a, b) => b[1] - a[1])[0];
  return shades.filter((s) => Math.abs(s - ground) > 60).length / shades.length;
}

describe('questions the program asks', { concurrency: false }, () => {
  let display;
  let home;
  let app;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    fs.mkdirSync(shots, { recursive: true });
    display = await startDisplay();
    home = new Home(display);
    home.writeSettings({ account: { username: '' }, app: { theme: 'dark' } });
    app = await launch(home);
    await app.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
  });

  after(async () => {
    if (app) assert.equal(await stop(app), 0, app.stderr());
    display?.stop();
    home?.remove();
  });

  const cases = [
    {
      name: 'history', question: 'Apagar todo o histórico?', confirm: 'Apagar', key: 'history',
      stored: [{ id: 'c1-1', number: '4001', name: 'Ana Souza', direction: 'in', missed: false, rejected: false,
        dnd: false, cause: '', start: Date.now() - 60000, duration: 42 }],
      async ask(page) {
        await page.click('.tab[data-view="history"]');
        await page.click('#clearHistory');
      },
    },
    {
      name: 'contact', question: 'Excluir Ana Souza?', confirm: 'Excluir', key: 'contacts',
      stored: [{ id: '1', name: 'Ana Souza', number: '4001', company: 'Suporte' }],
      async ask(page) {
        await page.click('.tab[data-view="contacts"]');
        await page.hover('#contactList .row');
        await page.click('#contactList [data-act="delete"]');
      },
    },
  ];

  for (const c of cases) {
    it(`the ${c.name} question is readable on the screen; Escape keeps, Return confirms`, async () => {
      const { page } = app;
      await page.evaluate((key, list) => localStorage.setItem(key, JSON.stringify(list)), c.key, c.stored);
      const stored = () => page.evaluate((key) => JSON.parse(localStorage.getItem(key)).length, c.key);
      const shown = () => page.evaluate(() => {
        const modal = document.getElementById('modal');
        if (modal.hidden) return null;
        const r = document.querySelector('.modal-card').getBoundingClientRect();
        return {
          title: document.getElementById('modalTitle').textContent,
          buttons: Array.from(document.querySelectorAll('#modalActions button'), (b) => b.textContent),
          box: { x: r.x * devicePixelRatio, y: r.y * devicePixelRatio, w: r.width * devicePixelRatio, h: r.height * devicePixelRatio },
          settled: document.getAnimations().length === 0,
        };
      });

      await c.ask(page);
      const asked = await until('the question in the page', async () => {
        const s = await shown();
        return s && s.settled ? s : undefined;
      });
      assert.equal(asked.title, c.question);
      assert.deepEqual(asked.buttons, ['Cancelar', c.confirm]);
      assert.equal(await windowNamed(home.env(), 'Javascript|JavaScript'), undefined, 'no dialog of the web view');

      // The window as the X server shows it: the question's card carries visible text.
      const win = await windowNamed(home.env(), '^Morlind Tesk$');
      assert.ok(win, 'the main window');
      const dump = await windowDump(home.env(), win.id);
      fs.writeFileSync(path.join(shots, `question-${c.name}.png`), xwdToPng(dump));
      const image = readXwd(dump);
      const box = Object.fromEntries(Object.entries(asked.box).map(([k, v]) => [k, Math.round(v)]));
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.w <= image.width && box.y + box.h <= image.height,
        `the card ${JSON.stringify(box)} lies in the ${image.width}x${image.height} window`);
      const ink = inkShare(image, box);
      assert.ok(ink > 0.01 && ink < 0.6, `the card's ink covers ${(ink * 100).toFixed(1)}% of it (see ${shots})`);

      await page.keyboard.press('Escape');
      await until('the question closed', async () => (await shown()) === null);
      assert.equal(await stored(), 1, 'Escape keeps');

      await c.ask(page);
      await until('the question again', async () => (await shown()) !== null);
      await page.keyboard.press('Enter');
      await until('the confirmed removal', async () => (await stored()) === 0);
      assert.equal(await shown(), null);
    });
  }
});
