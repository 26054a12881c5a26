// Calls through the user interface of the running program against the rig (inside
// tests/peers/run.sh): the account set through setSettings registers, a call dialled on the dial pad
// reaches a linphone peer, an incoming call is answered in its popup and handled from the call
// screen (hold, mute, DTMF, blind transfer), and a caller who gives up counts as missed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  Home, cleanUp, dropRegistration, kitAccount, launch, program, recordEvents, sipCaller, startDisplay, stop, until, waitForEvents,
  isPopupOf, outsideRig,
} from './rig.mjs';
import { clickClosing, linphonePeer, sipClient } from './ui_rig.mjs';

const env = process.env;
const ME = '1002';
const PEER = '1003';
const TARGET = '1004';

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const activeView = (page) => page.$eval('.view.active', (e) => e.dataset.view);
const badges = (page) => page.$$eval('#callBadges .badge', (els) => els.map((e) => e.textContent));
const history = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('history') || '[]'));
const lastCall = (list, id) => list.filter((c) => c.id === id).at(-1);

describe('calls through the user interface', { concurrency: false, skip: outsideRig }, () => {
  let display;
  let home;
  let app;
  let work;
  const peers = [];
  const peer = (p) => {
    peers.push(p);
    return p;
  };

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    for (const u of [ME, PEER, TARGET]) await dropRegistration(u);
    // The peers' logs stay in the check's run folder.
    fs.mkdirSync(env.TESK_RIG_WORK, { recursive: true });
    work = fs.mkdtempSync(path.join(env.TESK_RIG_WORK, 'ui-calls-'));
    display = await startDisplay();
    home = new Home(display);
    home.writeSettings({ account: { username: '' } });
    app = await launch(home);
    await app.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
    await recordEvents(app.page);
  });

  after(() => cleanUp(
    ...peers.map((p) => () => p.stop()),
    async () => { if (app) assert.equal(await stop(app), 0, app.stderr()); },
    () => display?.stop(),
    () => home?.remove(),
    async () => { for (const u of [ME, PEER, TARGET]) await dropRegistration(u); },
  ));

  it('the account given through setSettings registers and the pill reads "Disponível"', async () => {
    const { page } = app;
    await page.evaluate((account) => window.tesk.setSettings({ account }), kitAccount(ME));
    await until('"Disponível"', () => page.$eval('#statusPill', (e) => e.dataset.state === 'online' &&
      e.textContent.trim() === 'Disponível'), 30000);
    assert.equal(await page.$eval('#banner', (b) => b.hidden), true);
  });

  it('a number typed on the dial pad is called, connects and is hung up', async () => {
    const { page } = app;
    const callee = peer(linphonePeer(work, PEER, ['--answer', '--seconds', '40']));
    await callee.line(/READY/);
    await page.click('.tab[data-view="dialer"]');
    for (const key of PEER) await page.click(`#dialKeypad .key[data-key="${key}"]`);
    assert.equal(await page.$eval('#dialInput', (e) => e.value), PEER);
    await page.click('#callBtn');
    const calls = await waitForEvents(page, 'call', (list) => list.some((c) => c.direction === 'out' && c.state === 'active'));
    const { id } = calls.find((c) => c.state === 'active');
    assert.equal(lastCall(calls, id).number, PEER);
    assert.equal(await activeView(page), 'call');
    assert.equal(await text(page, '#callName'), PEER);
    await until('the call timer', async () => /^\d\d:\d\d$/.test(await text(page, '#callState')));

    await page.click('#hangupBtn');
    const [ended] = await waitForEvents(page, 'ended', (list) => list.some((c) => c.id === id));
    assert.equal(ended.direction, 'out');
    await callee.line(/RESULT/);
    await until('the dial pad again', async () => (await activeView(page)) === 'dialer');
    const [entry] = await history(page);
    assert.deepEqual([entry.number, entry.direction, entry.missed], [PEER, 'out', false]);
  });

  it('an incoming call is answered in its popup and handled from the call screen', async () => {
    const { page, browser } = app;
    const target = peer(sipClient('answer', TARGET, ['--wait', '60']));
    await target.line(/READY/);
    const caller = peer(linphonePeer(work, PEER, ['--call', `sip:${ME}@${env.SIP_DOMAIN}`, '--hold', '40', '--seconds', '60']));
    // The call comes once the peer's daemon has started and registered: long on a busy machine.
    const [incoming] = await waitForEvents(page, 'incoming', (list) => list.some((c) => c.number === PEER), 90000);
    const popup = await until('the popup page', async () =>
      (await browser.pages()).find((p) => isPopupOf(p, incoming.id)));
    await popup.waitForFunction((n) => document.querySelector('#name').textContent === n, { timeout: 10000 }, PEER);
    await clickClosing(popup, '#answerBtn');

    const isActive = (list) => lastCall(list, incoming.id)?.state === 'active';
    await waitForEvents(page, 'call', isActive);
    await until('the call screen', async () => (await activeView(page)) === 'call');
    assert.equal(await text(page, '#callName'), PEER);
    await until('the codec badge', async () => /^PCM[AU]$/.test((await badges(page))[0] || ''));
    // The peer plays a tone: the statistics every 2 s give a quality badge from real packets
    // (until the peer's first packets, the badge may say that nothing was received).
    await until('the quality badge', async () => /^● (Boa|Regular|Ruim) · [\d.]+% · \d+ ms$/.test(
      await page.$eval('.badge-quality', (e) => e.textContent).catch(() => '')));
    assert.ok((await page.$eval('.badge-quality', (e) => e.title)).startsWith('Recebidos '));

    // Hold and resume: re-INVITEs the peer sees.
    await page.click('#ctlHold');
    await waitForEvents(page, 'call', (list) => lastCall(list, incoming.id)?.state === 'held');
    await until('the peer on hold', async () => /PausedByRemote/.test(caller.out));
    assert.ok((await badges(page)).includes('Em espera'));
    await page.click('#ctlHold');
    await waitForEvents(page, 'call', isActive);

    await page.click('#ctlMute');
    await waitForEvents(page, 'call', (list) => lastCall(list, incoming.id)?.muted === true);
    await until('the mute badge', async () => (await badges(page)).includes('Mudo'));
    await page.click('#ctlMute');
    await waitForEvents(page, 'call', (list) => lastCall(list, incoming.id)?.muted === false);

    // DTMF from the in-call keypad as RTP telephone events.
    await page.click('#ctlKeypad');
    for (const key of ['4', '2', '#']) await page.click(`#callKeypad .key[data-key="${key}"]`);
    assert.equal(await text(page, '#dtmfDisplay'), '42#');
    const received = () => Array.from(caller.log().matchAll(/Receiving dtmf (.)\./g), (m) => m[1]).join('');
    await until('the digits at the peer', async () => received() === '42#');

    // Blind transfer: the peer calls the target. The far end ends the transferred call when it
    // likes; here the user hangs up once told.
    await page.click('#ctlTransfer');
    await until('the transfer field', () => page.evaluate(() => document.activeElement.id === 'transferInput'));
    await page.keyboard.type(TARGET);
    await page.keyboard.press('Enter');
    await target.line(new RegExp(`got INVITE from .*sip:${PEER}@`));
    await waitForEvents(page, 'info', (list) => list.includes(`Transferido para ${TARGET}`));
    if ((await activeView(page)) === 'call') await page.click('#hangupBtn');
    const ended = await waitForEvents(page, 'ended', (list) => list.some((c) => c.id === incoming.id));
    assert.ok(lastCall(ended, incoming.id).answerTime > 0);
    await until('the history entry', async () => (await history(page))[0]?.id.startsWith(`${incoming.id}-`));
    const [entry] = await history(page);
    assert.deepEqual([entry.number, entry.direction, entry.missed, entry.rejected], [PEER, 'in', false, false]);
    await page.click('.tab[data-view="history"]');
    assert.equal(await page.$eval('#historyList .row-name', (e) => e.textContent), PEER);
    await caller.stop();
    await target.stop();
  });

  it('a caller who gives up before the answer is a missed call on the history tab', async () => {
    const { page } = app;
    await page.click('.tab[data-view="dialer"]');
    const caller = sipCaller('ring_cancel.xml', { from: PEER, to: ME, ringMs: 1500, port: 25090 });
    const ended = await waitForEvents(page, 'ended', (list) => list.some((c) => c.missed));
    assert.equal(ended.find((c) => c.missed).number, PEER);
    await until('the missed count', () => page.$eval('#missedCount', (e) => !e.hidden && e.textContent === '1'));
    assert.equal(await caller.exited, 0);
  });
});
