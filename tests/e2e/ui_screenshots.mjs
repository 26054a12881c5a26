// The dial pad of the running program in the dark and light themes at the smallest and the default
// window size, to check by eye. Run:
//   bash tests/e2e/run.sh build/src/app/morlind-tesk ui_screenshots.mjs
// (with TESK_SHOTS=<folder>, default /tmp/tesk-ui-shots).
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { Home, launch, sleep, startDisplay, stop, until } from './rig.mjs';

const run = promisify(execFile);
const out = process.env.TESK_SHOTS || '/tmp/tesk-ui-shots';
const SIZES = [[360, 560], [400, 680]];

fs.mkdirSync(out, { recursive: true });
const display = await startDisplay();
try {
  for (const theme of ['dark', 'light']) {
    const home = new Home(display);
    home.writeSettings({ account: { username: '1001', domain: 'pabx.exemplo' }, app: { theme } });
    const r = await launch(home);
    try {
      await r.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
      await r.page.type('#dialInput', '4001');
      const { stdout } = await run('xdotool', ['search', '--name', '^Morlind Tesk$'], { env: home.env() });
      const win = stdout.split('\n').filter(Boolean)[0];
      for (const [w, h] of SIZES) {
        await run('xdotool', ['windowsize', '--sync', win, String(w), String(h)], { env: home.env() }).catch(() => {});
        await until(`the ${w}x${h} page`, () => r.page.evaluate((W, H) => innerWidth === W && innerHeight === H, w, h));
        await sleep(400);
        await r.page.screenshot({ path: path.join(out, `program-dialer-${theme}-${w}x${h}.png`) });
      }
    } finally {
      await stop(r);
      home.remove();
    }
  }
  console.log(`screenshots in ${out}`);
} finally {
  display.stop();
}
