// Calls from a real peer (sipp through the kit's Kamailio, inside netns_run.sh): a ringing call opens
// a popup at its computed place, the answer shortcut answers it and closes the popup, and "Sair"
// hangs the call up before the program ends with status 0.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { Home, callMethod, launch, program, recordEvents, startDisplay, stop, until, waitForEvents } from './rig.mjs';

const run = promisify(execFile);
const kit = process.env.PEERS_KIT;

// sipp calls the program's account (1002) as 1001 and keeps the call going once answered.
function callProgram() {
  const proxy = `${process.env.SIP_PROXY}:${process.env.SIP_UDP_PORT}`;
  const child = spawn('bash', [path.join(kit, 'sipp', 'run.sh'), 'uac_call', '-s', '1002', '-set', 'from', '1001',
    '-au', '1001', '-ap', process.env.SIP_PASSWORD, proxy, '-mi', '127.0.0.1', '-p', '25080', '-mp', '26100',
    '-m', '1', '-timeout', '30s'], { stdio: 'ignore' });
  return { child, exited: once(child, 'exit') };
}

// The popup window's frame position, as the window manager placed it.
async function popupGeometry(env) {
  const { stdout } = await run('xdotool', ['search', '--name', '^Chamada de '], { env });
  const id = stdout.split('\n').filter(Boolean)[0];
  if (!id) return undefined;
  const geo = (await run('xdotool', ['getwindowgeometry', '--shell', id], { env })).stdout;
  return Object.fromEntries(geo.split('\n').filter(Boolean).map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
}

describe('calls', { concurrency: false }, () => {
  let display;
  let home;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    assert.ok(kit && process.env.SIP_DOMAIN, 'run inside the peers kit (netns_run.sh)');
    display = await startDisplay();
    home = new Home(display);
  });

  after(() => {
    display?.stop();
    home?.remove();
  });

  it('rings in a popup, answers by shortcut, and hangs up when quitting', async () => {
    const r = await launch(home);
    const env = home.env();
    let caller;
    try {
      await recordEvents(r.page);
      await callMethod(r.page, 'SetSettings', {
        account: { username: '1002', password: process.env.SIP_PASSWORD, domain: process.env.SIP_DOMAIN,
          server: `${process.env.SIP_PROXY}:${process.env.SIP_UDP_PORT}`, transport: 'udp' },
        notifications: { popupPosition: 'top-left' },
      });
      await waitForEvents(r.page, 'status', (list) => list.some((st) => st.state === 'online'));
      caller = callProgram();
      const [incoming] = await waitForEvents(r.page, 'incoming');
      assert.equal(incoming.number, '1001');

      // top-left of the 1280 x 800 screen minus the panel: 16 units in from the work area's corner.
      const geo = await until('the popup window', () => popupGeometry(env));
      assert.deepEqual([geo.X, geo.Y, geo.WIDTH, geo.HEIGHT], [16, 16, 380, 150]);
      const popupPage = await until('the popup page', async () =>
        (await r.browser.pages()).find((p) => p.url().endsWith(`/popup.html#${incoming.id}`)));
      assert.ok(popupPage);

      await run('xdotool', ['key', 'ctrl+shift+a'], { env });
      await waitForEvents(r.page, 'call', (list) => list.some((c) => c.id === incoming.id && c.state === 'active'));
      await until('the popup to close', async () => !(await popupGeometry(env)));

      r.page.evaluate(() => window.teskHost.call('main.TeskService.Quit', '[]')).catch(() => {});
      const [code] = await r.exited;
      assert.equal(code, 0, r.stderr());
    } finally {
      caller?.child.kill();
      await stop(r);
    }
  });
});
