// The rig of the end-to-end tests: a private X display with IceWM, a private home with its XDG
// folders, and the real program started with DevTools open so that puppeteer-core can drive its pages.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.env.TESK_NPM_PREFIX, 'node_modules/'));
export const puppeteer = require('puppeteer-core');
export const program = process.env.TESK_PROGRAM;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const until = async (what, fn, ms = 20000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
};

export async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let out = '';
  for await (const chunk of xvfb.stdio[3]) {
    out += chunk;
    if (out.includes('\n')) break;
  }
  const display = `:${out.trim()}`;
  const wm = spawn('icewm', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  return { display, stop: () => { wm.kill(); xvfb.kill(); } };
}

function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Every process of the program: the program and everything it started.
export function processTree(root) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

export function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
  }
  return total;
}

// A private home with the XDG folders; the runtime folder holds the instance lock.
export class Home {
  constructor(display) {
    this.display = display;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-e2e-'));
    for (const d of ['config', 'data', 'cache', 'runtime']) fs.mkdirSync(this.path(d), { mode: 0o700 });
  }

  path(...parts) { return path.join(this.dir, ...parts); }

  env(extra = {}) {
    const inherited = { ...process.env };
    delete inherited.QTWEBENGINE_REMOTE_DEBUGGING;
    delete inherited.XDG_CURRENT_DESKTOP;
    return {
      ...inherited,
      DISPLAY: this.display.display,
      HOME: this.dir,
      XDG_CONFIG_HOME: this.path('config'),
      XDG_DATA_HOME: this.path('data'),
      XDG_CACHE_HOME: this.path('cache'),
      XDG_RUNTIME_DIR: this.path('runtime'),
      QT_QPA_PLATFORM: 'xcb',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      MORLIND_AUDIO_NULL: '1',
      ...extra,
    };
  }

  // Settings written before the program starts.
  writeSettings(settings) {
    const dir = this.path('config', 'Morlind Tesk');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  }

  remove() { fs.rmSync(this.dir, { recursive: true, force: true }); }
}

// Starts the program and connects to its main page once the host runtime is in place.
export async function launch(home, args = [], extraEnv = {}) {
  const port = await freePort();
  const started = Date.now();
  const child = spawn(program, args, {
    env: home.env({ QTWEBENGINE_REMOTE_DEBUGGING: String(port), ...extraEnv }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = once(child, 'exit');
  const browser = await until('the DevTools endpoint', () =>
    puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }));
  const page = await until('the main page', async () =>
    (await browser.pages()).find((p) => p.url().startsWith('tesk://app/') && !p.url().includes('popup')));
  await page.waitForFunction(() => window.teskHost && document.readyState === 'complete', { timeout: 20000 });
  const loadedAt = await page.evaluate(() => performance.timing.loadEventEnd);
  return { child, browser, page, exited, loadMs: loadedAt - started, stderr: () => stderr };
}

export async function stop(run) {
  await run.browser.disconnect();
  if (run.child.exitCode === null) run.child.kill('SIGTERM');
  const [code] = await run.exited;
  return code;
}

// Starts a later instance and waits for it to end.
export async function secondStart(home, args) {
  const child = spawn(program, args, { env: home.env(), stdio: 'ignore' });
  const [code] = await once(child, 'exit');
  return code;
}

// Records the events the page receives, passing them on to the page's own handler.
export const recordEvents = (page) => page.evaluate(() => {
  window.__events = [];
  const own = window.teskHost.onEvent;
  window.teskHost.onEvent = (name, payload) => {
    window.__events.push([name, payload]);
    if (own) own(name, payload);
  };
});

export const eventsNamed = (page, name) => page.evaluate((n) =>
  window.__events.filter(([e]) => e === n).map(([, p]) => JSON.parse(p)), name);

// Waits until the recorded events of one name satisfy pred, and gives them.
export const waitForEvents = (page, name, pred = (list) => list.length > 0) =>
  until(`the ${name} events`, async () => {
    const list = await eventsNamed(page, name);
    return pred(list) ? list : undefined;
  });

// Reads an xwd dump (ZPixmap, 24 or 32 bits per pixel): its size and the colour of each pixel.
export function readXwd(b) {
  const u = (o) => b.readUInt32BE(o);
  const width = u(16), height = u(20), lsb = u(28) === 0, bytes = u(44) / 8, stride = u(48);
  const start = u(0) + u(76) * 12;
  const rgb = (x, y) => {
    const o = start + y * stride + x * bytes;
    const v = bytes === 4 ? (lsb ? b.readUInt32LE(o) : b.readUInt32BE(o))
      : (lsb ? b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) : (b[o] << 16) | (b[o + 1] << 8) | b[o + 2]);
    return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
  };
  return { width, height, rgb };
}

// Calls a bound method of the service from the page and gives its decoded result.
export const callMethod = async (page, method, ...args) => {
  const text = await page.evaluate((m, a) => window.teskHost.call(`main.TeskService.${m}`, a),
    method, JSON.stringify(args));
  return text ? JSON.parse(text) : null;
};
