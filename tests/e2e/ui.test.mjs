// The user interface in the running program: dial targets from links, the settings screen saving
// through the real store, the dialogs behind the ringtone choice and the contacts export, the
// file manager, the page's error reports, and the About data.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Home, cleanUp, launch, program, secondStart, startDisplay, stop, until } from './rig.mjs';
import { answerDialog, callsTo, recordTraffic, wavFile, windowPicture, windowTitled } from './ui_rig.mjs';

const toastsShown = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'), (t) => t.textContent));

describe('user interface in the running program', { concurrency: false }, () => {
  let display;
  let home;
  let app;
  const settingsDir = () => home.path('config', 'Morlind Tesk');
  const readSettings = () => JSON.parse(fs.readFileSync(path.join(settingsDir(), 'settings.json'), 'utf8'));

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay();
    home = new Home(display);
    for (const d of ['bin', 'Downloads']) fs.mkdirSync(home.path(d));
    // No account yet: a dial target from the command line still wins over the welcome path.
    home.writeSettings({ account: { username: '' }, app: { theme: 'dark' } });
    // The file manager is a stand-in found first on PATH.
    // A session in English: the program speaks Brazilian Portuguese all the same, Qt's own dialogs included.
    app = await launch(home, ['sip:4321@pabx.exemplo'], { PATH: `${home.path('bin')}:${process.env.PATH}`, LANG: 'en_US.UTF-8', LANGUAGE: 'en' });
    await app.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
    await recordTraffic(app.page);
  });

  after(() => cleanUp(
    async () => { if (app) assert.equal(await stop(app), 0, app.stderr()); },
    () => display?.stop(),
    () => home?.remove(),
  ));

  it('a dial target at start and from a later start fills the dial pad without calling', async () => {
    const { page } = app;
    assert.equal(await page.$eval('#dialInput', (e) => e.value), 'sip:4321@pabx.exemplo');
    assert.equal(await page.$eval('#view-dialer', (e) => e.classList.contains('active')), true);
    await page.type('#dialInput', '99');
    assert.equal(await secondStart(home, ['tel:555-0100']), 0);
    await until('the dial event', () => page.$eval('#dialInput', (e) => e.value === '555-0100'));
    assert.deepEqual(await callsTo(page, 'Dial'), []);
    assert.deepEqual(await callsTo(page, 'PendingDial'), [], 'read once, at start');
  });

  it('the About section shows this build', async () => {
    const { page } = app;
    await page.click('.tab[data-view="settings"]');
    await page.waitForSelector('.sec[data-section="about"]');
    await page.$eval('.sec[data-section="about"] .sec-head', (e) => e.click());
    assert.equal(await page.$eval('.about h3', (e) => e.textContent), 'Morlind Tesk 2.0.6');
    assert.match(await page.$eval('.about-line', (e) => e.textContent), /^Softphone SIP nativo • núcleo \S+ \(.+\) • linux$/);
    assert.equal(await page.$eval('.about-data', (e) => e.textContent), `Dados: ${settingsDir()}`);
    assert.ok(await page.$('[data-act="check"]'), 'the update check is offered');
  });

  it('settings changed in the screen reach the settings file', async () => {
    const { page } = app;
    await page.select('#f_app_theme', 'light');
    await until('the light theme', () => page.evaluate(() => document.documentElement.dataset.theme === 'light'));
    await page.type('#f_account_username', '1001');
    await page.click('#f_account_domain', { clickCount: 3 });
    await page.type('#f_account_domain', 'pabx.exemplo');
    assert.equal(readSettings().account.username, '', 'account changes wait for the button');
    await page.click('.sec[data-section="account"] .sec-save');
    await until('the saved notice', async () => (await toastsShown(page)).includes('Configurações salvas'));
    const saved = readSettings();
    assert.equal(saved.app.theme, 'light');
    assert.equal(saved.account.username, '1001');
    assert.equal(saved.account.domain, 'pabx.exemplo');
    // The account is there now; the phone core may still fail to reach the made-up server.
    assert.notEqual(await page.$eval('#banner', (b) => (b.hidden ? '' : b.textContent)),
      'Bem-vindo! Configure sua conta SIP em Config. → Conta SIP.');
  });

  it('a ringtone chosen in the dialog is copied into "toques" and saved; other calls go on meanwhile', async () => {
    const { page } = app;
    // xdotool types plain ASCII reliably into the dialog.
    const source = path.join(home.dir, 'Musica', 'campainha.wav');
    fs.mkdirSync(path.dirname(source), { recursive: true });
    fs.writeFileSync(source, wavFile(800, () => 0));
    await page.$eval('.sec[data-section="ring"] .sec-head', (e) => e.click());
    await page.select('#f_audio_ringtone', 'custom');
    await until('the dialog call', async () => (await callsTo(page, 'PickRingtone')).length === 1);
    // The dialog waits for the user on the GUI thread; the pages' calls are still served.
    const info = await page.evaluate(() => window.tesk.appInfo());
    assert.equal(info.platform, 'linux');
    await answerDialog(home, 'Escolher toque', source);
    const copy = path.join(settingsDir(), 'toques', 'campainha.wav');
    await until('the saved ringtone', () => Promise.resolve(readSettings().audio.customRingtonePath === copy));
    assert.deepEqual(fs.readFileSync(copy), fs.readFileSync(source));
    assert.equal(readSettings().audio.ringtone, 'custom');
    assert.equal(await page.$eval('.ringtone-file', (e) => e.textContent), `Arquivo: ${copy}`);
    await page.click('[data-act="play"]');
    await page.click('[data-act="stop"]');
    await until('preview and stop', async () => (await callsTo(page, 'StopRingtone')).length === 1);
  });

  it('the recordings folder opens in the file manager, created first, with no shell in between', async () => {
    const { page } = app;
    const seen = path.join(home.dir, 'file-manager.txt');
    const manager = home.path('bin', 'xdg-open');
    // Written aside and renamed: the file appears with its whole content or not at all.
    fs.writeFileSync(manager, `#!/bin/sh\nprintf '%s|%s' "$#" "$1" > "${seen}.part" && mv "${seen}.part" "${seen}"\n`, { mode: 0o755 });
    const folder = path.join(home.dir, 'Gravações $(touch pwned)');
    await page.evaluate((f) => window.tesk.setSettings({ calls: { recordingsDir: f } }), folder);
    await page.click('.tab[data-view="dialer"]');
    await page.click('.tab[data-view="settings"]');
    await page.waitForSelector('.sec[data-section="calls"]');
    await page.$eval('.sec[data-section="calls"] .sec-head', (e) => e.click());
    assert.equal(await page.$eval('#f_calls_recordingsDir', (e) => e.value), folder);
    await page.$eval('#f_calls_recordingsDir', (e) => e.closest('.field').querySelector('[data-act="open"]').click());
    await until('the file manager', () => Promise.resolve(fs.existsSync(seen)));
    assert.equal(fs.readFileSync(seen, 'utf8'), `1|${folder}`);
    assert.ok(fs.statSync(folder).isDirectory());
    assert.equal(fs.existsSync(path.join(home.dir, 'pwned')), false);
  });

  it('the contacts export is saved through the dialog into Downloads', async () => {
    const { page } = app;
    await page.evaluate(() => localStorage.setItem('contacts', JSON.stringify([
      { id: '1', name: 'João "Jota" Silva', number: '4001', company: 'Suporte; TI' },
    ])));
    await page.click('.tab[data-view="contacts"]');
    await page.click('#exportContacts');
    await answerDialog(home, 'Salvar arquivo', null);
    await until('the export notice', async () => (await toastsShown(page)).includes('1 contato exportado'));
    const file = path.join(home.dir, 'Downloads', 'contatos-morlind.csv');
    assert.equal(fs.readFileSync(file, 'utf8'),
      '\uFEFF"nome";"numero";"empresa"\n"João ""Jota"" Silva";"4001";"Suporte; TI"');
  });

  it("the contacts import and export dialogs are Qt's own, in Portuguese", async () => {
    const { page } = app;
    // Pictures for the README when asked for (TESK_DOC_SHOTS=docs).
    const shots = process.env.TESK_DOC_SHOTS;
    // The web engine itself speaks Brazilian Portuguese too (its own messages, its locale's formats).
    assert.equal(await page.evaluate(() => navigator.language), 'pt-BR');
    await page.click('.tab[data-view="contacts"]');
    const csv = path.join(home.dir, 'importar.csv');
    fs.writeFileSync(csv, 'nome;numero\nBeatriz Lima;4010\n');
    // The web view's file chooser opens Qt's dialog under Qt's own title, which only a loaded translation makes
    // Portuguese ("Open" without it).
    await page.click('label[for="importContacts"]');
    const opened = await windowTitled(home, 'Abrir');
    if (shots) await windowPicture(home, opened, path.join(shots, 'contacts-import-dialog.png'));
    await answerDialog(home, 'Abrir', csv);
    await until('the import notice', async () => (await toastsShown(page)).includes('1 contato importado'));
    if (shots) {
      await page.click('#exportContacts');
      await windowPicture(home, await windowTitled(home, 'Salvar arquivo'), path.join(shots, 'contacts-export-dialog.png'));
      await answerDialog(home, 'Salvar arquivo', path.join(home.dir, 'Downloads', 'doc.csv'));
    }
  });

  it('failures nobody handles in the page are written as WARN records "ui"', async () => {
    const { page } = app;
    await page.evaluate(() => { window.tesk.dial(); });
    await until('the log record', () => Promise.resolve(/ WARN ui msg="promise: RuntimeError: /.test(app.stderr())));
  });
});
