// Draws frontend/icon.png (256 x 256, transparent corners) with the headless browser.
// Run: node tests/frontend/make-icon.mjs
import fs from 'node:fs';
import path from 'node:path';
import { startRig, FRONTEND } from './harness.mjs';

const SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 24 24">
  <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#047857"/><stop offset="1" stop-color="#10b981"/></linearGradient></defs>
  <rect x="0.5" y="0.5" width="23" height="23" rx="5.5" fill="url(#g)"/>
  <g transform="translate(2 3.4) scale(.78)" fill="#fff">
    <path d="M6.5 3.5h2.6l1.6 4.4-2 1.3c1 2.2 2.7 3.9 4.9 4.9l1.3-2 4.4 1.6v2.6c0 1.1-.9 2-2 2C10.5 18.3 5.7 13.5 4.5 5.5c0-1.1.9-2 2-2z"/>
  </g>
  <g fill="none" stroke="#fff" stroke-width="1.5" stroke-linecap="round" opacity=".9">
    <path d="M13.6 7.2a3.6 3.6 0 0 1 3.4 3.4"/><path d="M13.6 4a6.8 6.8 0 0 1 6.6 6.6"/>
  </g>
</svg>`;

const rig = await startRig();
const page = await rig.browser.newPage();
await page.setViewport({ width: 256, height: 256 });
await page.setContent(`<html><body style="margin:0;background:transparent">${SVG}</body></html>`);
const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 256, height: 256 } });
fs.writeFileSync(path.join(FRONTEND, 'icon.png'), png);
await rig.close();
