// The service object end to end: exact "--hidden", the dial target of the command line, the link
// handler reached through xdg-open, start with the system, close to the tray, and quitting.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import { promisify } from 'node:util';

import { Home, callMethod, endOf, eventsNamed, launch, program, recordEvents, sleep, startDisplay, stop, until,
  waitForEvents, windowNamed }
  from './rig.mjs';

const run = promisify(execFile);

describe('service', { concurrency: false }, () => {
  let display;
  const homes = [];
  const freshHome = () => {
    const h = new Home(display);
    homes.push(h);
    return h;
  };
  const visibility = (r) => r.page.evaluate(() => document.visibilityState);

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay();
  });

  after(() => {
    display?.stop();
    for (const h of homes) h.remove();
  });

  it('takes only the exact "--hidden" and keeps a command-line dial target for the page', async () => {
    const home = freshHome();
    const r = await launch(home, ['--HIDDEN', 'SIP:1001;transport=tcp']);
    try {
      assert.equal(await visibility(r), 'visible');
      // The page collected the target once at its start; nothing is left for a second ask.
      await r.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 20000 });
      assert.equal(await r.page.$eval('#dialInput', (e) => e.value), 'sip:1001');
      assert.equal(await callMethod(r.page, 'PendingDial'), '');
    } finally {
      assert.equal(await stop(r), 0, r.stderr());
    }
  });

  it('registers itself for sip, tel and callto links, and a followed link reaches the running program', async () => {
    const home = freshHome();
    const r = await launch(home);
    try {
      await recordEvents(r.page);
      const entry = home.path('data', 'applications', 'morlind-tesk.desktop');
      await until('the link handler entry', async () => fs.existsSync(entry));
      const text = fs.readFileSync(entry, 'utf8');
      assert.match(text, /^MimeType=x-scheme-handler\/sip;x-scheme-handler\/tel;x-scheme-handler\/callto;$/m);
      assert.ok(text.includes(`Exec=${fs.realpathSync(program)} %u\n`), text);
      // The list of default handlers is written after the entry.
      await until('the default handler list', async () =>
        /^x-scheme-handler\/callto=morlind-tesk\.desktop;$/m.test(fs.readFileSync(home.path('config', 'mimeapps.list'), 'utf8')));

      await run('xdg-open', ['sip:1001;transport=tcp'], { env: home.env(), timeout: 20000 });
      assert.deepEqual(await waitForEvents(r.page, 'dial'), ['sip:1001']);
      assert.deepEqual((await eventsNamed(r.page, 'navigate')).slice(-1), ['dialer']);
    } finally {
      assert.equal(await stop(r), 0, r.stderr());
    }
  });

  it('starts with the system when asked, and brings the setting back when the entry cannot be written', async () => {
    const home = freshHome();
    const entry = home.path('config', 'autostart', 'morlind-tesk.desktop');
    const r = await launch(home);
    try {
      await recordEvents(r.page);
      const on = await callMethod(r.page, 'SetSettings', { app: { startWithSystem: true } });
      assert.equal(on.app.startWithSystem, true);
      await until('the autostart entry', async () => fs.existsSync(entry));
      assert.match(fs.readFileSync(entry, 'utf8'), / --hidden$/m);
      await callMethod(r.page, 'SetSettings', { app: { startWithSystem: false } });
      await until('the entry to go', async () => !fs.existsSync(entry));

      // A file where the autostart folder belongs: the change fails and the flag follows the system.
      fs.rmSync(home.path('config', 'autostart'), { recursive: true, force: true });
      fs.writeFileSync(home.path('config', 'autostart'), 'not a folder');
      await callMethod(r.page, 'SetSettings', { app: { startWithSystem: true } });
      const errors = await waitForEvents(r.page, 'error');
      assert.match(errors[0], /^Não foi possível alterar "Iniciar com o sistema": /);
      // The flag brought back in line with the system is the last word the page hears.
      const settings = await waitForEvents(r.page, 'settings', (s) => s.length && !s[s.length - 1].app.startWithSystem);
      assert.ok(settings.length >= 2);
      assert.equal((await callMethod(r.page, 'GetSettings')).app.startWithSystem, false);
      assert.match(r.stderr(), /WARN autostart want=true err=/);
    } finally {
      assert.equal(await stop(r), 0, r.stderr());
    }
  });

  it('closing the window hides it to the tray; without closeToTray it ends the program with status 0', async () => {
    const home = freshHome();
    const r = await launch(home);
    try {
      await run('wmctrl', ['-c', 'Morlind Tesk'], { env: home.env() });
      await r.page.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000 });
      await sleep(500);
      assert.equal(r.child.exitCode, null);
      await callMethod(r.page, 'ShowMain');
      await r.page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
      await callMethod(r.page, 'SetSettings', { app: { closeToTray: false } });
      await run('wmctrl', ['-c', 'Morlind Tesk'], { env: home.env() });
      assert.equal(await endOf(r, 'the last window\'s close'), 0, r.stderr());
    } finally {
      await stop(r);
    }
  });

  it('grabs the show shortcut: it hides a focused window and brings it back', async () => {
    const home = freshHome();
    const r = await launch(home);
    const press = () => run('xdotool', ['key', 'ctrl+shift+f'], { env: home.env() });
    try {
      // Until the grab is in place a press does nothing; after it, a press on the focused window hides it
      // (one that lacks the focus is brought forward first). A hide seen late still counts.
      await until('the shortcut grab', async () => {
        if ((await visibility(r)) === 'hidden') return true;
        const win = await windowNamed(home.env(), '^Morlind Tesk$');
        if (win) await run('xdotool', ['windowactivate', '--sync', win.id], { env: home.env() }).catch(() => {});
        await press();
        return r.page.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 3000 }).then(() => true, () => false);
      }, 60000);
      await press();
      await r.page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
    } finally {
      assert.equal(await stop(r), 0, r.stderr());
    }
  });

  it('ends with status 1 and one dated line when the audio engine cannot start', async () => {
    const home = freshHome();
    const env = home.env({ SDL_AUDIODRIVER: 'no-such-driver' });
    delete env.MORLIND_AUDIO_NULL;
    const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const [code] = await once(child, 'exit');
    assert.equal(code, 1);
    assert.match(stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} falha ao iniciar áudio: .+\n$/m);
  });

  it('quits with status 0 even with closeToTray on', async () => {
    const home = freshHome();
    const r = await launch(home);
    try {
      r.page.evaluate(() => window.teskHost.call('main.TeskService.Quit', '[]')).catch(() => {});
      assert.equal(await endOf(r, 'Quit'), 0, r.stderr());
    } finally {
      await stop(r);
    }
  });
});
