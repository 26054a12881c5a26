// One headless Chromium for all page-test files: started by ctest's fixture, it writes where to connect to
// the file given and runs until stopped, or until no page has been open for two minutes (a run cut short
// leaves no browser behind). The test files launch their own browser when it is not there.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchOptions, puppeteer } from './harness.mjs';

const endpointFile = process.argv[2];
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-chromium-'));
const browser = await puppeteer.launch({ ...launchOptions, userDataDir: profile });
let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  fs.rmSync(endpointFile, { force: true });
  await browser.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
browser.on('disconnected', stop);

// The files' pages are in browser contexts of their own connections, which only the browser itself lists.
const cdp = await browser.target().createCDPSession();
let lastBusy = Date.now();
setInterval(async () => {
  const { browserContextIds } = await cdp.send('Target.getBrowserContexts').catch(() => ({ browserContextIds: [] }));
  if (browserContextIds.length) lastBusy = Date.now();
  else if (Date.now() - lastBusy > 120000) await stop();
}, 5000);

fs.writeFileSync(`${endpointFile}.tmp`, browser.wsEndpoint());
fs.renameSync(`${endpointFile}.tmp`, endpointFile);
