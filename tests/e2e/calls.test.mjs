// Calls from a real peer (sipp through the kit's Kamailio, inside netns_run.sh), with one running
// program: a ringing call opens a popup at its computed place and the tray rings; the popup goes when
// the caller gives up; with popups off the notification daemon hears of the call instead; the answer
// shortcut answers and closes the popup; and the tray's "Sair" hangs up (the caller gets the BYE)
// before the program ends with status 0.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';

import { Home, callMethod, dropRegistration, kitAccount, launch, pickTrayItem, program, recordEvents, sipCaller,
  startDisplay, startNotificationDaemon, stop, trayDot, trayWindow, until, waitForEvents, windowNamed, workArea }
  from './rig.mjs';

const run = promisify(execFile);
const POPUP = '^Chamada de 1001$';

describe('calls', { concurrency: false }, () => {
  let display;
  let home;
  let env;
  let notices;
  let r;
  let tray;

  // The events of one call, by its identifier.
  const callEvents = async (name, id, pred = () => true) =>
    (await waitForEvents(r.page, name, (list) => list.some((c) => c.id === id && pred(c))))
      .filter((c) => c.id === id);
  const nextIncoming = async (seen) =>
    (await waitForEvents(r.page, 'incoming', (list) => list.length > seen))[seen];

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    assert.ok(process.env.PEERS_KIT && process.env.SIP_DOMAIN, 'run inside the peers kit (netns_run.sh)');
    display = await startDisplay();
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

  after(async () => {
    if (r) await stop(r);
    notices?.stop();
    display?.stop();
    home?.remove();
  });

  it('rings in a popup at its computed place and closes it when the caller gives up', async () => {
    const caller = sipCaller('ring_cancel.xml', { ringMs: 5000, port: 25080 });
    try {
      const incoming = await nextIncoming(0);
      assert.equal(incoming.number, '1001');
      assert.equal(incoming.direction, 'in');

      // The default place: bottom right of the work area, 16 units in from its edges.
      const area = await workArea(env);
      const want = [area.x + area.w - 380 - 16, area.y + area.h - 150 - 16, 380, 150];
      let seen;
      await until('the popup at its place', async () => {
        seen = await windowNamed(env, POPUP);
        return seen && [seen.x, seen.y, seen.w, seen.h].join() === want.join();
      }, 4000).catch(() => assert.deepEqual(seen && [seen.x, seen.y, seen.w, seen.h], want));

      const [ended] = await callEvents('ended', incoming.id);
      assert.equal(ended.missed, true);
      await until('the popup to close', async () => !(await windowNamed(env, POPUP)));
      assert.equal(await caller.exited, 0);
      await until('the online tray picture', async () => (await trayDot(env, tray)) === 'online');
      await until('the missed-call notification', async () =>
        notices.received().some((n) => n.title === 'Chamada perdida' && n.body === '1001'));
    } finally {
      caller.child.kill();
    }
  });

  it('with popups off, tells the notification daemon of the call and of the missed call', async () => {
    await callMethod(r.page, 'SetSettings', { notifications: { popupOnIncoming: false, nativeNotification: true } });
    const before = notices.received().length;
    const caller = sipCaller('ring_cancel.xml', { ringMs: 2000, port: 25082 });
    try {
      const incoming = await nextIncoming(1);
      const [notice] = await until('the notification', async () => {
        const list = notices.received().slice(before).filter((n) => n.title === 'Chamada recebida');
        return list.length ? list : undefined;
      });
      assert.deepEqual(notice, { app: 'Morlind Tesk', title: 'Chamada recebida', body: '1001' });
      assert.equal(await windowNamed(env, POPUP), undefined);
      await callEvents('ended', incoming.id);
      assert.equal(await caller.exited, 0);
    } finally {
      caller.child.kill();
      await callMethod(r.page, 'SetSettings', { notifications: { popupOnIncoming: true, nativeNotification: false } });
    }
  });

  it('answers by the global shortcut, and "Sair" hangs the call up before ending with status 0', async () => {
    const caller = sipCaller('answered_wait_bye.xml', { port: 25084 });
    try {
      // This call rings until it is answered: time for the popup's page and the tray.
      const incoming = await nextIncoming(2);
      await until('the popup window', () => windowNamed(env, POPUP));
      const page = await until('the popup page', async () =>
        (await r.browser.pages()).find((p) => p.url().endsWith(`/popup.html#${incoming.id}`)));
      await page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 20000 });
      assert.equal(await page.$eval('#name', (e) => e.textContent), '1001');
      await until('the ringing tray picture', async () => (await trayDot(env, tray)) === 'ringing');

      await run('xdotool', ['key', 'ctrl+shift+a'], { env });
      await callEvents('call', incoming.id, (c) => c.state === 'active');
      await until('the popup to close', async () => !(await windowNamed(env, POPUP)));
      await until('the busy tray picture', async () => (await trayDot(env, tray)) === 'busy');

      // With a call, the menu holds "Desligar chamada" too; "Sair" stays the last item.
      await pickTrayItem(env, tray, ['Up', 'Return']);
      const [code] = await r.exited;
      assert.equal(code, 0, r.stderr());
      assert.equal(await caller.exited, 0, 'the caller got no BYE');
    } finally {
      caller.child.kill();
    }
  });
});
