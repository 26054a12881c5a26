// The desktop program end to end: page loading, bound calls, the single-instance hand-over, hidden
// start and persistent local storage, with the real program under Xvfb and IceWM, driven over DevTools.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.env.TESK_NPM_PREFIX, 'node_modules/'));
const puppeteer = require('puppeteer-core');
const program = process.env.TESK_PROGRAM;

const until = async (what, fn, ms = 20000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

async function startDisplay() {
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
function processTree(root) {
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

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
  }
  return total;
}

let display;
let home;

function env(extra = {}) {
  const inherited = { ...process.env };
  delete inherited.QTWEBENGINE_REMOTE_DEBUGGING;
  return {
    ...inherited,
    DISPLAY: display.display,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    QT_QPA_PLATFORM: 'xcb',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    MORLIND_AUDIO_NULL: '1',
    ...extra,
  };
}

// Starts the program and connects to its main page once the host runtime is in place.
async function launch(args = []) {
  const port = await freePort();
  const started = Date.now();
  const child = spawn(program, args, {
    env: env({ QTWEBENGINE_REMOTE_DEBUGGING: String(port) }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = once(child, 'exit');
  const browser = await until('the DevTools endpoint', () =>
    puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }));
  const page = await until('the main page', async () =>
    (await browser.pages()).find((p) => p.url().startsWith('tesk://app/')));
  await page.waitForFunction(() => window.teskHost && document.readyState === 'complete', { timeout: 20000 });
  const loadedAt = await page.evaluate(() => performance.timing.loadEventEnd);
  return { child, browser, page, exited, loadMs: loadedAt - started, stderr: () => stderr };
}

async function stop(run) {
  await run.browser.disconnect();
  run.child.kill('SIGTERM');
  const [code] = await run.exited;
  return code;
}

// Starts a later instance and waits for it to end.
async function secondStart(args) {
  const child = spawn(program, args, { env: env(), stdio: 'ignore' });
  const [code] = await once(child, 'exit');
  return code;
}

// Records the events the page receives, passing them on to the page's own handler.
const recordEvents = (page) => page.evaluate(() => {
  window.__events = [];
  const own = window.teskHost.onEvent;
  window.teskHost.onEvent = (name, payload) => {
    window.__events.push([name, payload]);
    if (own) own(name, payload);
  };
});

describe('desktop program', { concurrency: false }, () => {
  let first;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay();
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-e2e-'));
    for (const d of ['config', 'data', 'cache', 'runtime']) fs.mkdirSync(path.join(home, d), { mode: 0o700 });
  });

  after(async () => {
    if (first && first.child.exitCode === null) first.child.kill('SIGKILL');
    display?.stop();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  it('loads the main page and serves bound calls', async (t) => {
    first = await launch();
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

    await new Promise((r) => setTimeout(r, 3000));  // let start-up work settle before measuring
    const pids = processTree(first.child.pid);
    t.diagnostic(`idle memory: ${Math.round(pssKiB(pids) / 1024)} MiB PSS over ${pids.length} processes`);
  });

  it('takes a later start\'s arguments and lets that process end with status 0', async () => {
    await recordEvents(first.page);
    await first.page.evaluate(() => localStorage.setItem('e2e-mark', 'kept'));
    assert.equal(await secondStart(['tel:4321']), 0);
    const events = await until('the dial event', () => first.page.evaluate(() =>
      window.__events.find(([name]) => name === 'dial')));
    assert.deepEqual(events, ['dial', '"4321"']);
  });

  it('ends with status 0 on SIGTERM and releases the instance lock', async () => {
    assert.equal(await stop(first), 0, first.stderr());
    const left = fs.readdirSync(path.join(home, 'runtime')).filter((f) => f.startsWith('io.morlind.tesk'));
    assert.deepEqual(left, []);
  });

  it('starts hidden with --hidden, keeps local storage, and shows itself on a later start', async () => {
    const run = await launch(['--hidden']);
    try {
      assert.equal(await run.page.evaluate(() => document.visibilityState), 'hidden');
      assert.equal(await run.page.evaluate(() => localStorage.getItem('e2e-mark')), 'kept');
      assert.equal(await secondStart([]), 0);
      await run.page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
    } finally {
      assert.equal(await stop(run), 0, run.stderr());
    }
  });
});
