// The tray against a real registrar (run inside the peers kit's netns_run.sh): the picture follows
// the registration status, and the menu's "Não perturbe" check box flips calls.doNotDisturb.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';

import { Home, callMethod, eventsNamed, launch, program, readXwd, recordEvents, startDisplay, stop, until,
  waitForEvents }
  from './rig.mjs';

const run = promisify(execFile);

// The dot colours of the tray pictures.
const DOTS = { online: [0xbe, 0xf2, 0x64], offline: [0x9c, 0xa3, 0xaf], dnd: [0xe1, 0x1d, 0x48],
  busy: [0xf5, 0x9e, 0x0b], ringing: [0x3b, 0x82, 0xf6] };

// The embedded tray icon: the program's 24 x 24 window inside the panel's tray.
async function trayWindow(env) {
  const { stdout } = await run('xdotool', ['search', '--class', 'morlind-tesk'], { env });
  for (const id of stdout.split('\n').filter(Boolean)) {
    const geo = (await run('xdotool', ['getwindowgeometry', '--shell', id], { env })).stdout;
    const v = Object.fromEntries(geo.split('\n').filter(Boolean).map((l) => l.split('=')));
    if (Number(v.WIDTH) <= 32 && Number(v.HEIGHT) <= 32 && Number(v.WIDTH) > 1) {
      return { id, x: Number(v.X), y: Number(v.Y), w: Number(v.WIDTH), h: Number(v.HEIGHT) };
    }
  }
  return undefined;
}

// Which state's dot colour the tray icon shows most of (from an xwd dump of the window).
async function trayDot(env, win) {
  const { stdout } = await run('xwd', ['-silent', '-id', win.id], { env, encoding: 'buffer', maxBuffer: 1 << 22 });
  const image = readXwd(stdout);
  const counts = Object.fromEntries(Object.keys(DOTS).map((k) => [k, 0]));
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      const [r, g, b] = image.rgb(x, y);
      for (const [k, [R, G, B]] of Object.entries(DOTS)) {
        if (Math.abs(r - R) + Math.abs(g - G) + Math.abs(b - B) < 40) counts[k]++;
      }
    }
  }
  const [best, n] = Object.entries(counts).sort((a, b) => b[1] - a[1])[0];
  return n > 0 ? best : 'none';
}

describe('tray', { concurrency: false }, () => {
  let display;
  let home;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    assert.ok(process.env.SIP_DOMAIN, 'run inside the peers kit (netns_run.sh)');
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

      await callMethod(r.page, 'SetSettings', { account: {
        username: '1001', password: process.env.SIP_PASSWORD, domain: process.env.SIP_DOMAIN,
        server: `${process.env.SIP_PROXY}:${process.env.SIP_UDP_PORT}`, transport: 'udp' } });
      await waitForEvents(r.page, 'status', (list) => list.some((s) => s.state === 'online'));
      await until('the online picture', async () => (await trayDot(env, win)) === 'online');

      // Right click opens the menu; the keyboard skips the disabled title and the separators.
      await run('xdotool', ['mousemove', String(win.x + (win.w >> 1)), String(win.y + (win.h >> 1)), 'click', '3'], { env });
      await new Promise((res) => setTimeout(res, 500));
      await run('xdotool', ['key', 'Down', 'Down', 'Down', 'Down', 'Return'], { env });
      await waitForEvents(r.page, 'settings', (list) => list.some((s) => s.calls.doNotDisturb === true));
      assert.deepEqual(await eventsNamed(r.page, 'navigate'), []);
      assert.equal((await callMethod(r.page, 'GetSettings')).calls.doNotDisturb, true);
      await until('the do-not-disturb picture', async () => (await trayDot(env, win)) === 'dnd');
    } finally {
      assert.equal(await stop(r), 0, r.stderr());
    }
  });
});
