// The tray against a real registrar (run inside the rig (tests/peers/run.sh)): the picture follows
// the registration status, and the menu's "Não perturbe" check box flips calls.doNotDisturb, which
// turns a real caller away.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { Home, callMethod, dropRegistration, eventsNamed, kitAccount, launch, pickTrayItem, program, recordEvents,
  sipCaller, startDisplay, stop, trayDot, trayWindow, until, waitForEvents, outsideRig }
  from './rig.mjs';

// The menu's "Não perturbe": Abrir, Discar…, Histórico, then it.
const DND_ITEM = ['Down', 'Down', 'Down', 'Down', 'Return'];

describe('tray', { concurrency: false, skip: outsideRig }, () => {
  let display;
  let home;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay();
    home = new Home(display);
  });

  after(() => {
    display?.stop();
    home?.remove();
  });

  it('shows the registration in its picture and switches do-not-disturb from its menu', async () => {
    const r = await launch(home);
    const env = home.env();
    try {
      await recordEvents(r.page);
      const win = await until('the tray icon', () => trayWindow(env));
      await until('the offline picture', async () => (await trayDot(env, win)) === 'offline');

      await dropRegistration('1001');
      await callMethod(r.page, 'SetSettings', { account: kitAccount('1001') });
      await waitForEvents(r.page, 'status', (list) => list.some((s) => s.state === 'online'));
      await until('the online picture', async () => (await trayDot(env, win)) === 'online');

      await pickTrayItem(env, win, DND_ITEM);
      await waitForEvents(r.page, 'settings', (list) => list.some((s) => s.calls.doNotDisturb === true));
      assert.deepEqual(await eventsNamed(r.page, 'navigate'), []);
      assert.equal((await callMethod(r.page, 'GetSettings')).calls.doNotDisturb, true);
      await until('the do-not-disturb picture', async () => (await trayDot(env, win)) === 'dnd');

      // A real call is now turned away at once: no ringing, no popup, one ended call marked so.
      const caller = sipCaller('ring_cancel.xml', { from: '1003', to: '1001' });
      try {
        const [ended] = await waitForEvents(r.page, 'ended');
        assert.deepEqual([ended.number, ended.dnd, ended.rejected], ['1003', true, true]);
        assert.deepEqual(await eventsNamed(r.page, 'incoming'), []);
        assert.notEqual(await caller.exited, 0);
      } finally {
        caller.child.kill();
      }

      // The rebuilt menu shows the tick: the same item now turns it off.
      await pickTrayItem(env, win, DND_ITEM);
      await waitForEvents(r.page, 'settings', (list) => list.at(-1).calls.doNotDisturb === false);
      await until('the online picture again', async () => (await trayDot(env, win)) === 'online');
    } finally {
      assert.equal(await stop(r), 0, r.stderr());
    }
  });
});
