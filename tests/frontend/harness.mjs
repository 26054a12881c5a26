// Test rig for the front end: a tiny local web server for frontend/, Debian's Chromium driven by
// puppeteer-core, and pages that start with the fake host runtime in place.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

const here = path.dirname(fileURLToPath(import.meta.url));
export const FRONTEND = path.resolve(here, '../../frontend');
const PAGES = path.join(here, 'pages');
const FAKE_HOST = fs.readFileSync(path.join(here, 'fake-host.js'), 'utf8');
const NPM_PREFIX = process.env.TESK_NPM_PREFIX || path.join(os.homedir(), '.cache', 'tesk-npm');
const CHROMIUM = process.env.TESK_CHROMIUM || '/usr/bin/chromium';

export const puppeteer = createRequire(path.join(NPM_PREFIX, 'package.json'))('puppeteer-core');

// Notices vanish after a few seconds; tests read every notice shown from this log instead.
const TOAST_RECORDER = `(() => {
  window.__toastLog = [];
  document.addEventListener('readystatechange', () => {
    const column = document.getElementById('toasts');
    if (document.readyState !== 'interactive' || !column) return;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) {
        if (n.classList && n.classList.contains('toast')) {
          window.__toastLog.push({ text: n.textContent, error: n.classList.contains('toast-error') });
        }
      }
    }).observe(column, { childList: true });
  });
})();`;

// Every page runs under its Content-Security-Policy; whatever the policy blocks is logged here, and a
// page that closes with a blocked script, style or address fails its test.
const CSP_RECORDER = `(() => {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline'));
  });
})();`;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let root = FRONTEND;
    let rel = decodeURIComponent(url.pathname);
    if (rel.startsWith('/__test__/')) {
      root = PAGES;
      rel = rel.slice('/__test__'.length);
    }
    const file = path.join(root, path.normalize(rel));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

export const launchOptions = {
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--font-render-hinting=none'],
};

// One browser for every test file when a browser server runs (browser-server.mjs, started by ctest's
// fixture); its own browser otherwise.
async function connectOrLaunch() {
  const endpointFile = process.env.TESK_BROWSER_ENDPOINT_FILE;
  if (endpointFile && fs.existsSync(endpointFile)) {
    try {
      const browser = await puppeteer.connect({ browserWSEndpoint: fs.readFileSync(endpointFile, 'utf8').trim() });
      return { browser, close: () => browser.disconnect() };
    } catch {
      // gone: launch one of our own
    }
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-chromium-'));
  const browser = await puppeteer.launch({ ...launchOptions, userDataDir: profile });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One server per test file. Every page starts with empty storage; a page whose test closed it is loaded again
// for the next (a new tab costs a new renderer process, the dearest part of a page test on a busy machine).
export async function startRig() {
  const server = await startServer();
  const base = `http://127.0.0.1:${server.address().port}`;
  const { browser, close } = await connectOrLaunch();
  const tabs = [];
  const idle = [];
  const tab = async () => {
    if (idle.length) return idle.pop();
    tabs.push(await newTab(browser));
    return tabs.at(-1);
  };
  return {
    base,
    browser,
    open: async (file, config, options) => openPage(await tab(), base, idle, file, config, options),
    async close() {
      // Also those of failed tests, left open: the browser may serve other files after this one.
      await Promise.all(tabs.map((page) => page.browserContext().close().catch(() => {})));
      await close();
      server.close();
    },
  };
}

async function newTab(browser) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.on('pageerror', (err) => page.errors.push(String(err)));
  // The web view's own dialogs stay black on a machine without a GPU: the pages ask in their own.
  page.on('dialog', async (d) => {
    page.nativeDialogs.push(`${d.type()}: ${d.message()}`);
    await d.dismiss();
  });
  page.startScripts = [];
  return page;
}

async function openPage(page, base, idle, file, config = {}, { width = 400, height = 680, colorScheme = 'dark', started = true } = {}) {
  page.errors = [];
  page.nativeDialogs = [];
  await page.setViewport({ width, height });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: colorScheme }]);
  page.startScripts.push(await page.evaluateOnNewDocument((c) => { window.__teskHostConfig = c; }, config));
  for (const script of [FAKE_HOST, TOAST_RECORDER, CSP_RECORDER]) page.startScripts.push(await page.evaluateOnNewDocument(script));
  await page.goto(`${base}/${file}`);
  if (started) await page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 10000 });
  else await page.waitForFunction(() => window.tesk !== undefined, { timeout: 10000 });
  page.cspViolations = () => page.evaluate(() => window.__cspViolations.slice()).catch(() => []);
  page.closeAll = async ({ allowBlocked = false } = {}) => {
    const blocked = await page.cspViolations();
    const dialogs = page.nativeDialogs;
    // As a new tab: no storage (the tab's own session storage too), nothing held, the pointer at the corner.
    // An empty page of the same site between tests: another site's would cost a new renderer process.
    for (const { identifier } of page.startScripts.splice(0)) await page.removeScriptToEvaluateOnNewDocument(identifier);
    await page.goto(`${base}/__test__/blank.html`);
    await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
    const cdp = await page.createCDPSession();
    await cdp.send('Storage.clearDataForOrigin', { origin: base, storageTypes: 'all' });
    await cdp.detach();
    await page.mouse.reset();
    idle.push(page);
    if (blocked.length && !allowBlocked) throw new Error(`blocked by the page's security policy: ${blocked.join('; ')}`);
    if (dialogs.length) throw new Error(`the web view's own dialog was opened: ${dialogs.join('; ')}`);
  };
  return page;
}

// Calls recorded by the fake host for one method, as argument lists.
export const callsOf = (page, method) => page.evaluate((m) => window.__host.callsOf(m), method);
export const emit = (page, name, payload) => page.evaluate((n, p) => window.__host.emit(n, p), name, payload);
export const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
export const visible = (page, sel) => page.$eval(sel, (e) => {
  if (e.closest('[hidden]')) return false;
  const s = getComputedStyle(e);
  return s.display !== 'none' && s.visibility !== 'hidden' && e.getClientRects().length > 0;
});
export const toasts = (page) => page.evaluate(() => window.__toastLog.slice());
// The question of the page's own dialog while it is open, else null.
export const question = (page) => page.evaluate(() => {
  const modal = document.getElementById('modal');
  return modal && !modal.hidden ? document.getElementById('modalTitle').textContent : null;
});
// Answers the page's open question from the keyboard, as a user would: Return confirms, Escape declines.
export async function answerQuestion(page, yes) {
  await until(page, () => !document.getElementById('modal').hidden);
  await page.keyboard.press(yes ? 'Enter' : 'Escape');
  await until(page, () => document.getElementById('modal').hidden);
}
export const settle = (page, ms = 30) => page.evaluate((t) => new Promise((r) => setTimeout(r, t)), ms);

// Waits until fn (run in the page) answers truthy; fails with what it last answered.
export async function until(page, fn, arg, timeout = 10000) {
  await page.waitForFunction(fn, { timeout, polling: 10 }, arg);
}

export function callInfo(over = {}) {
  return {
    id: 'c1', direction: 'in', number: '4001', name: 'Ana Souza', state: 'ringing',
    startTime: Date.now() - 5000, answerTime: 0, endTime: 0, muted: false, recording: false,
    codec: '', secure: false, missed: false, rejected: false, dnd: false, cause: '', ...over,
  };
}
