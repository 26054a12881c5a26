// The settings screen of the running program with real effects (inside tests/peers/run.sh, with a private
// PulseAudio server): a WAV ringtone chosen in the dialog is copied into "toques" and its preview is
// heard on the sound server; do-not-disturb switched on in the screen refuses the next real call
// with the response code chosen there.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  Home, cleanUp, dropRegistration, kitAccount, launch, program, recordEvents, startDisplay, stop, until, waitForEvents,
  outsideRig,
} from './rig.mjs';
import { answerDialog, sipClient, startPulse, toneShare, wavFile } from './ui_rig.mjs';

const env = process.env;
const ME = '1002';
const CALLER = '1003';
const TONE_HZ = 1000;

const unfold = (page, id) => page.$eval(`.sec[data-section="${id}"]`, (s) => {
  if (!s.classList.contains('open')) s.querySelector('.sec-head').click();
});

describe('settings screen with real effects', { concurrency: false, skip: outsideRig }, () => {
  let display;
  let home;
  let pulse;
  let app;
  const settingsDir = () => home.path('config', 'Morlind Tesk');
  const readSettings = () => JSON.parse(fs.readFileSync(path.join(settingsDir(), 'settings.json'), 'utf8'));

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    for (const u of [ME, CALLER]) await dropRegistration(u);
    display = await startDisplay();
    pulse = await startPulse();
    home = new Home(display);
    home.writeSettings({ account: kitAccount(ME) });
    app = await launch(home, [], pulse.env);
    await app.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
    await recordEvents(app.page);
    await app.page.click('.tab[data-view="settings"]');
    await app.page.waitForSelector('#resetDefaults');
  });

  after(() => cleanUp(
    async () => { if (app) assert.equal(await stop(app), 0, app.stderr()); },
    () => pulse?.stop(),
    () => display?.stop(),
    () => home?.remove(),
    async () => { for (const u of [ME, CALLER]) await dropRegistration(u); },
  ));

  it('a WAV ringtone chosen in the dialog is copied into "toques" and the preview plays it', async () => {
    const { page } = app;
    const source = path.join(home.dir, 'Musica', 'tom.wav');
    fs.mkdirSync(path.dirname(source), { recursive: true });
    fs.writeFileSync(source, wavFile(8000, (i) => 0.37 * Math.sin((2 * Math.PI * TONE_HZ * i) / 8000)));
    await unfold(page, 'ring');
    await page.select('#f_audio_ringtone', 'custom');
    await answerDialog(home, 'Escolher toque', source);
    const copy = path.join(settingsDir(), 'toques', 'tom.wav');
    await until('the saved ringtone', async () => readSettings().audio.customRingtonePath === copy);
    assert.deepEqual(fs.readFileSync(copy), fs.readFileSync(source));
    assert.equal(readSettings().audio.ringtone, 'custom');

    const rec = pulse.record();
    try {
      await page.click('[data-act="play"]');
      // A tenth of a second at a time: the file's tone must fill some blocks of the sink's output.
      const heard = () => {
        const s = rec.samples();
        for (let i = 0; i + 800 <= s.length; i += 800) if (toneShare(s.slice(i, i + 800), TONE_HZ) > 0.8) return true;
        return false;
      };
      await until('the ringtone on the sound server', async () => heard(), 10000);
      await page.click('[data-act="stop"]');
    } finally {
      rec.stop();
    }
  });

  it('do-not-disturb switched on in the screen refuses the next call with the chosen code', async () => {
    const { page } = app;
    await until('"Disponível"', () => page.$eval('#statusText', (e) => e.textContent === 'Disponível'), 30000);
    await unfold(page, 'calls');
    await page.select('#f_calls_dndResponseCode', '603');
    await page.click('#f_calls_doNotDisturb');
    await until('the saved settings', async () => {
      const { calls } = readSettings();
      return calls.doNotDisturb === true && calls.dndResponseCode === 603;
    });
    await until('the pill', () => page.$eval('#statusText', (e) => e.textContent === 'Não perturbe'));

    const caller = sipClient('call', CALLER, ['--to', ME]);
    await caller.exited;
    assert.match(caller.out, new RegExp(`INVITE ${CALLER}->${ME}: 603`));
    const [ended] = await waitForEvents(page, 'ended');
    assert.deepEqual([ended.number, ended.dnd, ended.missed], [CALLER, true, false]);
    await page.click('.tab[data-view="history"]');
    assert.match(await page.$eval('#historyList .row-sub', (e) => e.textContent), /Não perturbe$/);
  });
});
