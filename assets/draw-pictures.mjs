// Draws the tray pictures (assets/tray/<state>.png at 16 x 16 and <state>@2x.png at 32 x 32) and the
// application icon (assets/appicon.png, 512 x 512) with the headless browser of the front-end tests.
// Run: node assets/draw-pictures.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startRig } from '../tests/frontend/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The phone glyph on the green tile; the dot in the lower right corner tells the state.
const PHONE = 'M6.5 3.5h2.6l1.6 4.4-2 1.3c1 2.2 2.7 3.9 4.9 4.9l1.3-2 4.4 1.6v2.6c0 1.1-.9 2-2 2C10.5 18.3 5.7 13.5 4.5 5.5c0-1.1.9-2 2-2z';
const DOTS = {
  online: '#BEF264',
  offline: '#9CA3AF',
  busy: '#F59E0B',
  dnd: '#E11D48',
  error: '#E11D48',
  ringing: '#3B82F6',
};

const tile = (size, dot) => `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 24 24">
  <rect x="0.5" y="0.5" width="23" height="23" rx="5" fill="#059669"/>
  <g transform="translate(0.6 0.6) scale(.82)" fill="#fff"><path d="${PHONE}"/></g>
  ${dot ? `<circle cx="18" cy="18" r="5.2" fill="#fff"/><circle cx="18" cy="18" r="3.6" fill="${dot}"/>` : ''}
</svg>`;

const rig = await startRig();
const page = await rig.browser.newPage();
async function render(svg, size, file) {
  await page.setViewport({ width: size, height: size });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  fs.writeFileSync(file, png);
}
for (const [name, colour] of Object.entries(DOTS)) {
  await render(tile(16, colour), 16, path.join(here, 'tray', `${name}.png`));
  await render(tile(32, colour), 32, path.join(here, 'tray', `${name}@2x.png`));
}
await render(tile(512, null), 512, path.join(here, 'appicon.png'));
await rig.close();
