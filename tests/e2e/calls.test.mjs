// Calls from a real peer (sipp through the rig's Kamailio, inside tests/peers/run.sh), with one running
// program: a ringing call opens a popup at its computed place, the tray rings and the main window asks
// for attention; the popup goes when the caller gives up, and the missed call is notified; with popups
// off the notification daemon hears of the call instead; calls one after another are served by the popup
// windows kept from earlier calls; on this desktop without a compositor the popup is opaque (no black
// corners); the answer shortcut answers, the popups close
// up and the tray refuses the other call; and the tray's "Sair" hangs up (the caller gets the BYE)
// before the program ends with status 0, and the call it ended is in the history at the next start.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';

import { Home, cleanUp, callMethod, isPopupOf, dropRegistration, endOf, eventsNamed, kitAccount, launch, pickTrayItem, program,
  recordEvents, sipCaller, startDisplay, startNotificationDaemon, stop, trayDot, trayWindow, until, waitForEvents,
  windowNamed, workArea, outsideRig } from './rig.mjs';

const run = promisify(execFile);
const popupOf = (number) => `^Chamada de ${number}$`;

describe('calls', { concurrency: false, skip: outsideRig }, () => {
  let display;
  let home;
  let env;
  let notices;
  let r;
  let tray;
  let seenIncoming = 0;

  // The events of one call, by its identifier.
  const callEvents = async (name, id, pred = () => true) =>
    (await waitForEvents(r.page, name, (list) => list.some((c) => c.id === id && pred(c))))
      .filter((c) => c.id === id);
  const nextIncoming = async () =>
    (await waitForEvents(r.page, 'incoming', (list) => list.length > seenIncoming))[seenIncoming++];

  // Waits for the caller's popup to stand at the default place (bottom right of the work area, 16 units
  // in from its edges) moved up by offset; the window manager may take a moment to follow a move, a long
  // one on a busy machine.
  const popupAt = async (number, offset) => {
    const area = await workArea(env);
    const want = [area.x + area.w - 380 - 16, area.y + area.h - 150 - 16 - offset, 380, 150];
    let seen;
    await until(`the popup of ${number}`, () => windowNamed(env, popupOf(number)));
    await until(`the popup of ${number} at its place`, async () => {
      seen = await windowNamed(env, popupOf(number));
      return seen && [seen.x, seen.y, seen.w, seen.h].join() === want.join();
    }).catch(() => assert.deepEqual(seen && [seen.x, seen.y, seen.w, seen.h], want));
  };

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay({ framebuffer: true });
    home = new Home(display);
    env = home.env();
    notices = await startNotificationDaemon(home);
    await dropRegistration('1002');
    r = await launch(home);
    await recordEvents(r.page);
    await callMethod(r.page, 'SetSettings', { account: kitAccount('1002') });
    await waitForEvents(r.page, 'status', (list) => list.some((s) => s.state === 'online'));
    tray = await until('the tray icon', () => trayWindow(env));
  });

  after(() => cleanUp(
    async () => { if (r) await stop(r); },
    () => notices?.stop(),
    () => display?.stop(),
    () => home?.remove(),
  ));

  it('rings in a popup at its computed place and closes it when the caller gives up', async () => {
    // A main window without the focus asks for attention while a call rings.
    const main = await until('the main window', () => windowNamed(env, '^Morlind Tesk$'));
    const attention = async () => (await run('xprop', ['-id', main.id, '_NET_WM_STATE'], { env })).stdout
      .includes('_NET_WM_STATE_DEMANDS_ATTENTION');
    await callMethod(r.page, 'MinimiseMain');
    await until('the main window to minimise', async () => !(await windowNamed(env, '^Morlind Tesk$')));
    const caller = sipCaller('ring_cancel.xml', { ringMs: 8000, port: 25080 });
    try {
      const incoming = await nextIncoming();
      assert.equal(incoming.number, '1001');
      assert.equal(incoming.direction, 'in');
      await popupAt('1001', 0);
      await until('the main window to ask for attention', attention);
      // Unblended, a translucent window's clear corners show black: each corner of the popup shows on the
      // screen what the card's edge shows a little further in (rounded corners clear their first 8 rows).
      const popup = await windowNamed(env, popupOf('1001'));
      let corners;
      await until('the popup drawn to its corners', async () => {
        const screen = display.screen();
        const at = (x, y) => screen.rgb(popup.x + x, popup.y + y);
        corners = [[1, 1, 12], [popup.w - 2, 1, 12], [1, popup.h - 2, -12], [popup.w - 2, popup.h - 2, -12]]
          .map(([x, y, inward]) => [at(x, y), at(x, y + inward)]);
        const same = corners.every(([c, edge]) => c.every((v, i) => Math.abs(v - edge[i]) <= 8));
        return same && windowNamed(env, popupOf('1001'));  // read while it stood there
      }).catch(() => assert.fail(`the popup's corners on the screen: ${JSON.stringify(corners)}`));

      const [ended] = await callEvents('ended', incoming.id);
      assert.equal(ended.missed, true);
      await until('the popup to close', async () => !(await windowNamed(env, popupOf('1001'))));
      await until('the attention request to end', async () => !(await attention()));
      assert.equal(await caller.exited, 0);
      await until('the online tray picture', async () => (await trayDot(env, tray)) === 'online');
      await until('the missed-call notification', async () =>
        notices.received().some((n) => n.title === 'Chamada perdida' && n.body === '1001'));
    } finally {
      caller.child.kill();
    }
  });

  it('with popups off, tells the notification daemon of the ringing call instead', async () => {
    await callMethod(r.page, 'SetSettings', { notifications: { popupOnIncoming: false, nativeNotification: true } });
    const before = notices.received().length;
    const caller = sipCaller('ring_cancel.xml', { ringMs: 2000, port: 25090 });
    try {
      const incoming = await nextIncoming();
      const [notice] = await until('the notification', async () => {
        const list = notices.received().slice(before).filter((n) => n.title === 'Chamada recebida');
        return list.length ? list : undefined;
      });
      assert.deepEqual(notice, { app: 'Morlind Tesk', title: 'Chamada recebida', body: '1001' });
      assert.equal(await windowNamed(env, popupOf('1001')), undefined);
      await callEvents('ended', incoming.id);
      assert.equal(await caller.exited, 0);
    } finally {
      caller.child.kill();
      await callMethod(r.page, 'SetSettings', { notifications: { popupOnIncoming: true, nativeNotification: false } });
    }
  });

  it('serves one call after another from the popup windows it keeps: each shows its caller and acts on its call', async () => {
    // Every popup page the web engine has held, whether open or gone.
    const popupPages = new Set();
    const notePopupPages = () => r.browser.targets().filter((t) => t.type() === 'page' && t.url().includes('/popup.html'))
      .forEach((t) => popupPages.add(t));
    const popupPage = async (id) => {
      const page = await until(`the popup page of ${id}`, async () =>
        (await r.browser.pages()).find((p) => isPopupOf(p, id)));
      await page.waitForFunction(() => document.documentElement.dataset.started === 'true'
        && document.getElementById('name').textContent === '1001', { timeout: 20000 });
      return page;
    };
    // The caller gives up twice, then the popup refuses a call and answers the next.
    const calls = [['ring_cancel.xml', 'gives up'], ['ring_cancel.xml', 'gives up'], ['ring_cancel.xml', 'rejectBtn'],
      ['answered_wait_bye.xml', 'answerBtn']];
    for (const [n, [scenario, act]] of calls.entries()) {
      const caller = sipCaller(scenario, { ringMs: act === 'gives up' ? 2500 : 15000, port: 25120 + 10 * n });
      try {
        const incoming = await nextIncoming();
        await popupAt('1001', 0);
        notePopupPages();
        const page = await popupPage(incoming.id);
        if (act !== 'gives up') await page.click(`#${act}`);
        if (act === 'answerBtn') {
          await callEvents('call', incoming.id, (c) => c.state === 'active');
          await until('the answered popup to close', async () => !(await windowNamed(env, popupOf('1001'))));
          await callMethod(r.page, 'Hangup', incoming.id);
        }
        const [ended] = await callEvents('ended', incoming.id);
        assert.equal(ended.missed, act === 'gives up', `call ${n + 1}`);
        await until(`the popup of call ${n + 1} to close`, async () => !(await windowNamed(env, popupOf('1001'))));
      } finally {
        caller.child.kill();
      }
    }
    notePopupPages();
    // One kept ahead of the first call, one made ahead of a second call ringing beside it: no more.
    assert.ok(popupPages.size <= 2, `${popupPages.size} popup pages made for ${calls.length} calls`);
  });

  it('the call screen\'s codec badge follows the far end\'s re-INVITE to another codec', async () => {
    const caller = sipCaller('answered_reinvite_pcma.xml', { ringMs: 2000, port: 25200 });
    try {
      const incoming = await nextIncoming();
      await callMethod(r.page, 'Answer', incoming.id);
      const badge = (codec) => until(`the ${codec} badge`, () => r.page.$eval('#callBadges', (e, c) => e.textContent.startsWith(c), codec));
      await badge('PCMU');
      await badge('PCMA');
      await callMethod(r.page, 'Hangup', incoming.id);
      assert.equal(await caller.exited, 0, 'the far end saw its re-INVITE answered and the BYE');
    } finally {
      caller.child.kill();
    }
  });

  it('answers by the global shortcut, and "Sair" hangs the call up before ending with status 0', async () => {
    // Both calls ring until something happens to them: time for the popups' pages and the tray.
    const first = sipCaller('answered_wait_bye.xml', { port: 25100 });
    let second;
    try {
      const older = await nextIncoming();
      second = sipCaller('answered_wait_bye.xml', { from: '1003', port: 25110 });
      const newer = await nextIncoming();
      assert.deepEqual([older.number, newer.number], ['1001', '1003']);
      // The later popup stands one popup height and a gap above the earlier one.
      await popupAt('1001', 0);
      await popupAt('1003', 160);
      const page = await until('the popup page', async () =>
        (await r.browser.pages()).find((p) => isPopupOf(p, older.id)));
      await page.waitForFunction(() => document.documentElement.dataset.started === 'true'
        && document.getElementById('name').textContent === '1001', { timeout: 20000 });
      await until('the ringing tray picture', async () => (await trayDot(env, tray)) === 'ringing');

      // The shortcut answers the call that rang first; its popup goes and the other one moves down.
      await run('xdotool', ['key', 'ctrl+shift+a'], { env });
      await callEvents('call', older.id, (c) => c.state === 'active');
      await until('the answered popup to close', async () => !(await windowNamed(env, popupOf('1001'))));
      await popupAt('1003', 0);
      // The main window, minimised since the first call, comes back on the call view.
      assert.ok((await eventsNamed(r.page, 'navigate')).includes('call'));
      await until('the main window', () => windowNamed(env, '^Morlind Tesk$'));

      // The menu's "Recusar" (after Abrir, Discar…, Histórico, the two check boxes and "Atender") refuses
      // the call still ringing; its popup goes and the tray shows the call in progress.
      await pickTrayItem(env, tray, ['Down', 'Down', 'Down', 'Down', 'Down', 'Down', 'Down', 'Return']);
      await callEvents('ended', newer.id);
      await until('the refused popup to close', async () => !(await windowNamed(env, popupOf('1003'))));
      await until('the busy tray picture', async () => (await trayDot(env, tray)) === 'busy');

      // "Sair" stays the menu's last item.
      await pickTrayItem(env, tray, ['Up', 'Return']);
      assert.equal(await endOf(r, '"Sair"'), 0, r.stderr());
      assert.equal(await first.exited, 0, 'the answered caller got no BYE');

      // The call that the quit ended is in the history at the next start, with its real end.
      await r.browser.disconnect();
      r = await launch(home);
      const entries = await r.page.evaluate(() => JSON.parse(localStorage.getItem('history') || '[]'));
      const quitCall = entries.find((e) => e.id.startsWith(`${older.id}-`));
      assert.ok(quitCall, `the call ended by the quit is missing: ${JSON.stringify(entries)}`);
      assert.equal(quitCall.number, '1001');
      assert.equal(quitCall.missed, false);
    } finally {
      first.child.kill();
      second?.child.kill();
    }
  });
});
