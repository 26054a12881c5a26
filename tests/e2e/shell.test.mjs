// The desktop program end to end: page loading, bound calls, the single-instance hand-over, hidden
// start and persistent local storage, with the real program under Xvfb and IceWM, driven over DevTools.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { Home, launch, processTree, program, pssKiB, recordEvents, secondStart, sleep, startDisplay, stop, until }
  from './rig.mjs';

describe('desktop program', { concurrency: false }, () => {
  let display;
  let home;
  let first;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay();
    home = new Home(display);
  });

  after(async () => {
    if (first && first.child.exitCode === null) first.child.kill('SIGKILL');
    display?.stop();
    home?.remove();
  });

  it('loads the main page and serves bound calls', async (t) => {
    first = await launch(home);
    t.diagnostic(`start to page loaded: ${first.loadMs} ms`);
    const info = JSON.parse(await first.page.evaluate(() => window.teskHost.call('main.TeskService.AppInfo', '[]')));
    assert.equal(info.version, '2.0.6');
    assert.equal(info.platform, 'linux');
    const failures = await first.page.evaluate(() => Promise.all([
      window.teskHost.call('main.TeskService.NoSuchMethod', '[]').then(() => 'resolved', (e) => String(e)),
      window.teskHost.call('main.TeskService.AppInfo', '{').then(() => 'resolved', (e) => String(e)),
    ]));
    assert.match(failures[0], /unknown method main\.TeskService\.NoSuchMethod/);
    assert.match(failures[1], /invalid arguments/);
    assert.equal(await first.page.evaluate(() => document.visibilityState), 'visible');

    await sleep(3000);  // let start-up work settle before measuring
    const pids = processTree(first.child.pid);
    t.diagnostic(`idle memory: ${Math.round(pssKiB(pids) / 1024)} MiB PSS over ${pids.length} processes`);
  });

  it('takes a later start\'s arguments and lets that process end with status 0', async () => {
    await recordEvents(first.page);
    await first.page.evaluate(() => localStorage.setItem('e2e-mark', 'kept'));
    assert.equal(await secondStart(home, ['tel:4321']), 0);
    const events = await until('the dial event', () => first.page.evaluate(() =>
      window.__events.find(([name]) => name === 'dial')));
    assert.deepEqual(events, ['dial', '"4321"']);
  });

  it('ends with status 0 on SIGTERM and releases the instance lock', async () => {
    assert.equal(await stop(first), 0, first.stderr());
    const left = fs.readdirSync(home.path('runtime')).filter((f) => f.startsWith('io.morlind.tesk'));
    assert.deepEqual(left, []);
  });

  it('starts hidden with --hidden, keeps local storage, and shows itself on a later start', async () => {
    const run = await launch(home, ['--hidden']);
    try {
      assert.equal(await run.page.evaluate(() => document.visibilityState), 'hidden');
      assert.equal(await run.page.evaluate(() => localStorage.getItem('e2e-mark')), 'kept');
      assert.equal(await secondStart(home, []), 0);
      await run.page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
    } finally {
      assert.equal(await stop(run), 0, run.stderr());
    }
  });
});
