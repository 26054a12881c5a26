// The rig of the end-to-end tests: a private X display with IceWM, a private home with its XDG
// folders, and the real program started with DevTools open so that puppeteer-core can drive its pages.
import { execFile, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.env.TESK_NPM_PREFIX, 'node_modules/'));
export const puppeteer = require('puppeteer-core');
export const program = process.env.TESK_PROGRAM;
// A check of the rig (tests/peers/run.sh) is skipped outside it with this reason, which ctest reads
// (SKIP_REGULAR_EXPRESSION): it shows as skipped there, never as passed.
export const outsideRig = process.env.KAMCMD_SOCK ? false : 'NOT RUN: not inside the rig (tests/peers/run.sh)';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The promise's value, or undefined once ms have passed without one.
export const within = (promise, ms) => {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
};

// Polls fn until it gives a true value. A poll that itself never answers (a page that has stopped
// responding to DevTools) counts as a miss once the time is up.
export const until = async (what, fn, ms = 20000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await within(fn().catch(() => undefined), Math.max(end - Date.now(), 0) + 1000);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
};

// With framebuffer, the server keeps the screen in a file: what a monitor would show, read in one piece
// (xwd -root puts its picture together window by window and may differ from the screen).
export async function startDisplay({ framebuffer = false } = {}) {
  const fbDir = framebuffer ? fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-fb-')) : null;
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1280x800x24', '-nolisten', 'tcp',
    ...(fbDir ? ['-fbdir', fbDir] : [])], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let out = '';
  for await (const chunk of xvfb.stdio[3]) {
    out += chunk;
    if (out.includes('\n')) break;
  }
  const display = `:${out.trim()}`;
  const wm = spawn('icewm', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  return {
    display,
    screen: fbDir ? () => readXwd(fs.readFileSync(path.join(fbDir, 'Xvfb_screen0'))) : undefined,
    stop: () => {
      wm.kill();
      xvfb.kill();
      if (fbDir) fs.rmSync(fbDir, { recursive: true, force: true });
    },
  };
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

// Starts the program (or another copy of it, file) and connects to its main page once the host
// runtime is in place.
export async function launch(home, args = [], extraEnv = {}, file = program) {
  const port = await freePort();
  const started = Date.now();
  const child = spawn(file, args, {
    env: home.env({ QTWEBENGINE_REMOTE_DEBUGGING: String(port), ...extraEnv }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = once(child, 'exit');
  const { browser, page } = await connectMainPage(port);
  const loadedAt = await page.evaluate(() => performance.timing.loadEventEnd);
  return { child, browser, page, exited, port, loadMs: loadedAt - started, stderr: () => stderr };
}

// Connects to the main page of the program whose DevTools listen on port.
export async function connectMainPage(port) {
  // A start takes a few seconds; on a machine busy with other work it can take many more.
  const startMs = 60000;
  const browser = await until('the DevTools endpoint', () =>
    puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }), startMs);
  const page = await until('the main page', async () =>
    (await browser.pages()).find((p) => p.url().startsWith('tesk://app/') && !p.url().includes('popup')), startMs);
  await page.waitForFunction(() => window.teskHost && document.readyState === 'complete', { timeout: startMs });
  return { browser, page };
}

// Waits for the program to end after something asked it to (what) and gives its exit code. A program
// still running 30 s later is a fault: its threads' stacks go to the test's output (when gdb is there),
// and it is killed.
export async function endOf(run, what) {
  const exited = await within(run.exited, 30000);
  if (exited) return exited[0];
  const stacks = spawnSync('gdb', ['-p', String(run.child.pid), '-batch', '-ex', 'thread apply all bt 20'],
    { encoding: 'utf8', timeout: 60000 });
  const files = spawnSync('ls', ['-l', `/proc/${run.child.pid}/fd`], { encoding: 'utf8' }).stdout;
  const children = processTree(run.child.pid).slice(1).map((pid) => {
    try {
      return `${pid} ${fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').slice(0, 200)}`;
    } catch {
      return `${pid} gone`;
    }
  });
  process.stderr.write(`the program did not end within 30 s of ${what}; its threads:\n${stacks.stdout ?? ''}${stacks.error ?? ''}\n`
    + `its open files:\n${files}\nits processes:\n${children.join('\n')}\n`);
  run.child.kill('SIGKILL');
  await run.exited;
  throw new Error(`the program did not end within 30 s of ${what}\n${run.stderr()}`);
}

// Stops the program as the desktop does (SIGTERM) and gives its exit code.
export async function stop(run) {
  await run.browser.disconnect();
  if (run.child.exitCode === null) run.child.kill('SIGTERM');
  return endOf(run, 'SIGTERM');
}

// Runs every clean-up step whatever an earlier one threw (a program that did not end must not leave its
// display, peers or home behind, nor keep the test process alive), then throws the first failure.
export async function cleanUp(...steps) {
  let first;
  for (const step of steps) {
    try {
      await step();
    } catch (err) {
      first ??= err;
    }
  }
  if (first) throw first;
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
export const waitForEvents = (page, name, pred = (list) => list.length > 0, ms = undefined) =>
  until(`the ${name} events`, async () => {
    const list = await eventsNamed(page, name);
    return pred(list) ? list : undefined;
  }, ms);

// Whether a page is the popup of call id (any call's when id is left out); its address may carry a query.
export const isPopupOf = (page, id) => {
  const u = new URL(page.url());
  return u.pathname === '/popup.html' && (id === undefined ? u.hash.length > 1 : u.hash === `#${id}`);
};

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

// An xwd dump as PNG.
export function xwdToPng(dump) {
  const { width: w, height: h, rgb } = readXwd(dump);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) raw.set(rgb(x, y), y * (w * 3 + 1) + 1 + x * 3);
  }
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = table[(c ^ x) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8;
  head[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Calls a bound method of the service from the page and gives its decoded result.
export const callMethod = async (page, method, ...args) => {
  const text = await page.evaluate((m, a) => window.teskHost.call(`main.TeskService.${m}`, a),
    method, JSON.stringify(args));
  return text ? JSON.parse(text) : null;
};

const runFile = (file, args, options) => new Promise((resolve, reject) => {
  execFile(file, args, { maxBuffer: 1 << 24, ...options }, (err, stdout) => (err ? reject(err) : resolve(stdout)));
});

const geometryOf = async (env, id) => {
  const text = await runFile('xdotool', ['getwindowgeometry', '--shell', id], { env });
  const v = Object.fromEntries(text.split('\n').filter(Boolean).map((l) => l.split('=')).map(([k, n]) => [k, Number(n)]));
  return { id, x: v.X, y: v.Y, w: v.WIDTH, h: v.HEIGHT };
};

// An xwd dump of one window as the X server draws it.
export const windowDump = (env, id) => runFile('xwd', ['-silent', '-id', String(id)], { env, encoding: 'buffer' });

// The place and size of the first visible window whose title matches the pattern, or undefined.
export async function windowNamed(env, pattern) {
  const ids = await runFile('xdotool', ['search', '--onlyvisible', '--name', pattern], { env }).catch(() => '');
  const id = ids.split('\n').filter(Boolean)[0];
  return id ? geometryOf(env, id).catch(() => undefined) : undefined;
}

// The window manager's work area (x, y, width, height), what popups are placed in.
export async function workArea(env) {
  const text = await runFile('xprop', ['-root', '-notype', '_NET_WORKAREA'], { env });
  const [x, y, w, h] = text.split('=')[1].split(',').map((n) => Number(n.trim()));
  return { x, y, w, h };
}

// The dot colours of the tray pictures.
export const TRAY_DOTS = { online: [0xbe, 0xf2, 0x64], offline: [0x9c, 0xa3, 0xaf], dnd: [0xe1, 0x1d, 0x48],
  busy: [0xf5, 0x9e, 0x0b], ringing: [0x3b, 0x82, 0xf6] };

// The embedded tray icon: the program's small window inside the panel's tray.
export async function trayWindow(env) {
  const ids = await runFile('xdotool', ['search', '--class', 'morlind-tesk'], { env }).catch(() => '');
  for (const id of ids.split('\n').filter(Boolean)) {
    const g = await geometryOf(env, id).catch(() => undefined);
    if (g && g.w <= 32 && g.h <= 32 && g.w > 1) return g;
  }
  return undefined;
}

// Which state's dot colour the tray icon shows most of (from an xwd dump of its window).
export async function trayDot(env, win) {
  const image = readXwd(await windowDump(env, win.id));
  const counts = Object.fromEntries(Object.keys(TRAY_DOTS).map((k) => [k, 0]));
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      const [r, g, b] = image.rgb(x, y);
      for (const [k, [R, G, B]] of Object.entries(TRAY_DOTS)) {
        if (Math.abs(r - R) + Math.abs(g - G) + Math.abs(b - B) < 40) counts[k]++;
      }
    }
  }
  const [best, n] = Object.entries(counts).sort((a, b) => b[1] - a[1])[0];
  return n > 0 ? best : 'none';
}

// Opens the tray menu with a right click and picks an item by keys (the keyboard skips the disabled
// title and the separators), e.g. ['Down', 'Down', 'Return']; gives once the menu has closed.
export async function pickTrayItem(env, win, keys) {
  const shown = async () => (await runFile('xdotool', ['search', '--onlyvisible', '--class', 'morlind-tesk'], { env })
    .catch(() => '')).split('\n').filter(Boolean);
  // The menu is a window of the program's own, taller than the tooltip that the pointer over the icon may
  // also bring up. A menu closed by keys a moment after it opened can leave Qt's pointer grab behind it,
  // which takes the next click: a click that brings no menu is made again. A busy machine can take seconds to
  // show the menu, and a click made again meanwhile would close it: each try waits twice as long as the last.
  let before = [];
  let wait = 3000;
  const menuAfterClick = async () => {
    before = await shown();
    await runFile('xdotool', ['mousemove', String(win.x + (win.w >> 1)), String(win.y + (win.h >> 1)), 'click', '3'], { env });
    return until('the tray menu', async () => {
      for (const id of (await shown()).filter((w) => !before.includes(w))) {
        if ((await geometryOf(env, id).catch(() => ({ h: 0 }))).h > 100) return id;
      }
      return undefined;
    }, wait).catch(() => undefined).finally(() => { wait = Math.min(wait * 2, 24000); });
  };
  const menu = await until('the tray menu', menuAfterClick, 90000).catch(async (err) => {
    // What the screen held instead, for the test's output.
    const lines = await Promise.all((await shown()).map(async (id) => {
      const g = await geometryOf(env, id).catch(() => ({}));
      return `  ${id} at ${g.x},${g.y} ${g.w}x${g.h}${before.includes(id) ? ' (up before the click)' : ''}`;
    }));
    const icon = await trayWindow(env);
    const shot = path.join(os.tmpdir(), `tesk-tray-menu-${process.pid}-${Date.now()}.png`);
    fs.writeFileSync(shot, xwdToPng(await runFile('xwd', ['-silent', '-root'], { env, encoding: 'buffer' })));
    err.message += `\nthe icon clicked at ${win.x},${win.y} ${win.w}x${win.h}, now at ${icon?.x},${icon?.y}`
      + `\nthe program's visible windows:\n${lines.join('\n')}\nthe screen: ${shot}`;
    throw err;
  });
  // Typed keys reach the menu once it has grabbed the keyboard, a moment after it shows; with the input
  // focus on it they reach it before that too.
  await runFile('xdotool', ['windowfocus', '--sync', menu], { env });
  await runFile('xdotool', ['key', ...keys], { env });
  await until('the tray menu to close', async () => !(await shown()).includes(menu));
}

// A notification daemon on the session bus (dunst on the test's display) that records what it is sent.
export async function startNotificationDaemon(home) {
  const log = home.path('notifications.tsv');
  const script = home.path('record-notification.sh');
  fs.writeFileSync(log, '');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\t%s\\t%s\\n' "$1" "$2" "$3" >> '${log}'\n`, { mode: 0o755 });
  const conf = home.path('dunstrc');
  fs.writeFileSync(conf, `[global]\n  follow = none\n[record]\n  summary = "*"\n  script = ${script}\n`);
  const daemon = spawn('dunst', ['-config', conf], { env: home.env(), stdio: 'ignore' });
  const owned = async () => (await runFile('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
    '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
    'org.freedesktop.Notifications'], {}).catch(() => '')).includes('true');
  await until('the notification daemon', owned);
  return {
    // Each notification received: its application name, title and body.
    received: () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean)
      .map((l) => { const [app, title, body] = l.split('\t'); return { app, title, body }; }),
    stop: () => daemon.kill(),
  };
}

// A sipp caller from the rig (inside tests/peers/run.sh) calling `to` as `from` through the rig's proxy;
// scenario is a file of tests/e2e/sipp. exited gives sipp's exit status (0: the scenario ran to its end).
// Its media ports start 1000 above the SIP port: callers that run at once need SIP ports 10 apart.
export function sipCaller(scenario, { from = '1001', to = '1002', ringMs = 4000, port = 25080 } = {}) {
  const peers = process.env.TESK_RIG;
  const here = path.dirname(new URL(import.meta.url).pathname);
  const proxy = `${process.env.SIP_PROXY}:${process.env.SIP_UDP_PORT}`;
  const child = spawn('bash', [path.join(peers, 'sipp', 'run.sh'), path.join(here, 'sipp', scenario), '-s', to,
    '-set', 'from', from, '-au', from, '-ap', process.env.SIP_PASSWORD, '-d', String(ringMs), proxy,
    '-p', String(port), '-mp', String(port + 1000), '-m', '1', '-timeout', '40s', '-trace_err', '-trace_msg'], { stdio: 'ignore' });
  return { child, exited: once(child, 'exit').then(([code]) => code) };
}

// Drops a user's registrations at the rig's registrar, so that a contact left by an earlier test
// (possibly of a process long gone) does not get the calls.
export async function dropRegistration(user) {
  await runFile('kamcmd', ['-s', process.env.KAMCMD_SOCK, 'ul.rm', 'location', `s:${user}`], {}).catch(() => {});
}

// The account settings for one of the rig's users over UDP.
export const kitAccount = (user) => ({
  username: user, password: process.env.SIP_PASSWORD, domain: process.env.SIP_DOMAIN,
  server: `${process.env.SIP_PROXY}:${process.env.SIP_UDP_PORT}`, transport: 'udp',
});
