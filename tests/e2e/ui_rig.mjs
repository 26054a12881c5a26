// Extras of the user-interface end-to-end tests on top of rig.mjs: the page's calls and events
// recorded, the Qt file dialogs answered through xdotool, the rig's linphone and stdlib peers, and a
// private PulseAudio server whose output the tests listen to.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { until } from './rig.mjs';

const run = promisify(execFile);

// Records the page's calls to the host and the events it receives, passing both through.
export const recordTraffic = (page) => page.evaluate(() => {
  const host = window.teskHost;
  window.__calls = [];
  const call = host.call.bind(host);
  host.call = (name, args) => {
    window.__calls.push([name.replace('main.TeskService.', ''), JSON.parse(args)]);
    return call(name, args);
  };
});

// Records every text the status pill shows from now on (the one it shows now first); pillTexts gives them.
export const recordPill = (page) => page.evaluate(() => {
  const text = document.querySelector('#statusText');
  window.__pill = [];
  const note = () => {
    if (window.__pill.at(-1) !== text.textContent) window.__pill.push(text.textContent);
  };
  new MutationObserver(note).observe(text, { childList: true, characterData: true, subtree: true });
  note();
});
export const pillTexts = (page) => page.evaluate(() => window.__pill.slice());

export const callsTo = (page, method) =>
  page.evaluate((m) => window.__calls.filter(([n]) => n === m).map(([, a]) => a), method);

// Clicks a button that closes its own page (a popup's answer or refusal): the shell may close the page
// before the click's last step comes back, which is no failure; what the click did is checked after.
export async function clickClosing(page, selector) {
  await page.click(selector).catch((err) => {
    if (!/Target closed|Session closed|detached/i.test(String(err && err.message))) throw err;
  });
}

// Answers the Qt file dialog titled `title` on the home's display: types text (ASCII; null keeps
// what the dialog proposes) into its file name field and accepts it. A second Return closes the
// completion list when one is open.
export async function answerDialog(home, title, text) {
  const xdotool = async (...args) => (await run('xdotool', args, { env: home.env() })).stdout.trim();
  const find = () => xdotool('search', '--onlyvisible', '--name', `^${title}$`).catch(() => '');
  const id = (await until(`the dialog "${title}"`, find)).split('\n')[0];
  await xdotool('windowactivate', '--sync', id);
  if (text !== null) {
    await xdotool('key', 'ctrl+a');
    await xdotool('type', '--delay', '10', text);
  }
  // Each Return gets its time to close the dialog: a second one that came after it closed would act in
  // the main window.
  const closed = () => until(`the dialog "${title}" to close`, async () => !(await find()), 5000).then(() => true, () => false);
  for (let i = 0; i < 3; i++) {
    await xdotool('windowactivate', '--sync', id).catch(() => {});
    await xdotool('key', 'Return');
    if (await closed()) return;
  }
  throw new Error(`the dialog "${title}" stayed open`);
}

// Waits for the window titled `title` on the home's display and answers its X window id.
export async function windowTitled(home, title) {
  const find = async () => (await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { env: home.env() })
    .then((r) => r.stdout.trim(), () => ''));
  return (await until(`the window "${title}"`, find)).split('\n')[0];
}

// A picture of one X window as PNG, for the documentation: xwd's true-colour dump written out as PNG here.
export async function windowPicture(home, id, file) {
  const { stdout } = await run('xwd', ['-silent', '-id', id], { env: home.env(), encoding: 'buffer', maxBuffer: 64 << 20 });
  fs.writeFileSync(file, xwdToPng(stdout));
}

function xwdToPng(x) {
  const field = (i) => x.readUInt32BE(i * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] =
    [field(0), field(4), field(5), field(7), field(11), field(12), field(19)];
  if (bitsPerPixel !== 32) throw new Error(`xwd: ${bitsPerPixel} bits per pixel`);
  const masks = [field(14), field(15), field(16)];
  const shift = (m) => 31 - Math.clz32(m & -m);
  const data = headerSize + ncolors * 12;
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    for (let xx = 0; xx < width; xx++) {
      const at = data + y * bytesPerLine + xx * 4;
      const p = byteOrder === 0 ? x.readUInt32LE(at) : x.readUInt32BE(at);
      masks.forEach((m, c) => { rows[y * (1 + width * 3) + 1 + xx * 3 + c] = (p & m) >>> shift(m); });
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const v of b) c = crcTable[(c ^ v) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, body) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    const typed = Buffer.concat([Buffer.from(type), body]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(typed));
    return Buffer.concat([head, typed, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// ---- peers of the rig (inside tests/peers/run.sh) ----

const peers = process.env.TESK_RIG;

// A rig peer as a child process: its output lines kept, `line(re)` waits for the first that matches.
export function startPeer(label, command, args, extraEnv = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  const peer = { label, child, out: '', exited: once(child, 'exit') };
  for (const s of [child.stdout, child.stderr]) s.on('data', (d) => { peer.out += d; });
  // A peer's start (linphone-daemon's above all) takes long on a busy machine.
  peer.line = (re, ms = 90000) => until(`${label}: ${re}`, async () => peer.out.split('\n').find((l) => re.test(l)), ms);
  peer.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await peer.exited;
  };
  return peer;
}

// linphone-daemon registered as `user`; its files (liblinphone log, daemon dialogue) stay in `work`.
export function linphonePeer(work, user, args) {
  const peer = startPeer(`linphone ${user}`, 'bash', [path.join(peers, 'linphone', 'peer.sh'), '--user', user, ...args],
    { TESK_RIG_WORK: work });
  const dir = path.join(work, 'linphone', user);
  peer.log = () => readOr(path.join(dir, `${user}.log`)) + readOr(path.join(dir, `${user}.out`));
  return peer;
}

// The rig's stdlib SIP client (no media): `answer` prints READY, `call` prints the final INVITE code.
export const sipClient = (mode, user, args = []) =>
  startPeer(`sip client ${mode} ${user}`, 'python3', [path.join(peers, 'ua'), mode, '--user', user, ...args]);

function readOr(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// ---- sound ----

// A WAV file (8 kHz, mono, 16-bit) of `count` samples, sample(i) in [-1, 1].
export function wavFile(count, sample) {
  const b = Buffer.alloc(44 + count * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + count * 2, 4); b.write('WAVE', 8);
  b.write('fmt ', 12); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
  b.writeUInt32LE(8000, 24); b.writeUInt32LE(16000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(count * 2, 40);
  for (let i = 0; i < count; i++) b.writeInt16LE(Math.round(32767 * sample(i)), 44 + i * 2);
  return b;
}

// A private PulseAudio daemon with one null sink as the default output, on a socket of its own.
// `env` points the program at it (SDL over PulseAudio, not the null backend); `record` captures
// what the sink plays as 16-bit mono samples at 8 kHz.
export async function startPulse() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-pulse-'));
  for (const d of ['home', 'run']) fs.mkdirSync(path.join(dir, d), { mode: 0o700 });
  const socket = path.join(dir, 'run', 'native');
  const script = path.join(dir, 'tesk.pa');
  fs.writeFileSync(script, `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n` +
    'load-module module-null-sink sink_name=tesk_out sink_properties=device.description=Tesk-Saida\n' +
    'set-default-sink tesk_out\n');
  const server = `unix:${socket}`;
  const daemonEnv = { ...process.env, HOME: path.join(dir, 'home'), XDG_RUNTIME_DIR: path.join(dir, 'run'), PULSE_RUNTIME_PATH: path.join(dir, 'run') };
  const daemon = spawn('pulseaudio', ['--daemonize=no', '-n', '--exit-idle-time=-1', '--system=false', '--use-pid-file=no',
    '--disallow-module-loading=no', '--log-target=stderr', '-F', script], { env: daemonEnv, stdio: 'ignore' });
  // A daemon that cannot start (not installed: 'error') fails at once, naming it; one that starts gets the
  // time a busy machine needs.
  let failed = null;
  daemon.on('error', (e) => { failed = e; });
  const exited = once(daemon, 'exit');
  const state = await until('the sound server', async () => {
    if (failed || daemon.exitCode !== null) return 'ended';
    const { stdout } = await run('pactl', ['-s', server, 'list', 'short', 'sinks']);
    return stdout.includes('tesk_out') && 'up';
  }, 120000);
  if (state === 'ended') throw new Error(`pulseaudio did not start: ${failed ?? `exit status ${daemon.exitCode}`}`);
  return {
    env: { PULSE_SERVER: server, SDL_AUDIODRIVER: 'pulseaudio', MORLIND_AUDIO_NULL: '' },
    record() {
      const rec = spawn('parec', ['-s', server, '-d', 'tesk_out.monitor', '--raw', '--format=s16le', '--rate=8000',
        '--channels=1', '--latency-msec=20'], { stdio: ['ignore', 'pipe', 'ignore'] });
      const chunks = [];
      rec.stdout.on('data', (d) => chunks.push(d));
      const samples = () => {
        const b = Buffer.concat(chunks);
        return Array.from({ length: b.length >> 1 }, (_, i) => b.readInt16LE(i * 2) / 32768);
      };
      return { samples, stop: () => { rec.kill('SIGINT'); } };
    },
    async stop() {
      daemon.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The share of a block's energy at `hz` (Goertzel), 0 to about 1; 0 for silence.
export function toneShare(samples, hz, rate = 8000) {
  const k = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0;
  let s2 = 0;
  let energy = 0;
  for (const x of samples) {
    const s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
  }
  if (energy < 1e-6) return 0;
  const power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return (2 * power) / (samples.length * energy);
}
