// The rig's browser far end: JsSIP (phone.html) in Debian's headless Chromium, driven by puppeteer-core.
// usage: node webrtc/peer.mjs --user U (--answer | --call URI) [--ws URL] [--wait S] [--hold S] [--dtmf DIGITS]
//          [--stun] [--turn] [--loopback-flag] [--chrome-flag SWITCH]...
//   --answer       registers and answers one call;  --call URI  registers and calls URI
//   --ws URL       the registrar's WebSocket (default $SIP_WSS_URL)
//   --wait S       seconds for the call to come up (default 30)
//   --hold S       seconds the call is kept (default 5; an answerer also stops when the caller hangs up)
//   --dtmf DIGITS  caller: RFC 4733 digits 1 s into the call
//   --tone HZ      the far end's audio must hold this tone (the loudest frequency, within 25 Hz) in 2 looks or more
//   --send-tone HZ the microphone plays this tone (else Chromium's fake device beeps)
//   --stun/--turn  ICE servers from STUN_URL / TURN_URL, TURN_USER, TURN_PASSWORD (--turn: relay only)
//   --loopback-flag  gather candidates on 127.0.0.1 as well
//   --chrome-flag  one more Chromium switch, e.g. --disable-features=WebRtcPqcForDtls for a far end whose DTLS
//                  does not know the post-quantum key share
// Prints "READY registered U", "telephone-event/8000 on PT" of its own SDP, "audio both ways" once a second of
// packets or more went each way (and the tone was heard, when asked), the call's RTC stats and last
// "RESULT: OK|FAILED"; exit 0 = audio both ways.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const cache = process.env.TESK_RIG_CACHE || path.join(process.env.TESK_NPM_PREFIX || path.join(os.homedir(), '.cache', 'tesk-npm'), 'webrtc-peer');
const args = process.argv.slice(2);
const option = (name, fallback) => { const i = args.indexOf(name); return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback; };
const has = (name) => args.includes(name);
if (has('-h') || has('--help') || (!has('--answer') && !has('--call'))) {
  const usage = fs.readFileSync(fileURLToPath(import.meta.url), 'utf8').split('\n').slice(1).filter((l) => l.startsWith('//'));
  console.error(usage.map((l) => l.replace(/^\/\/ ?/, '')).join('\n'));
  process.exit(2);
}

const env = process.env;
const user = option('--user', '1002');
const target = option('--call', null);
const waitS = Number(option('--wait', 30));
const holdS = Number(option('--hold', 5));
const dtmf = option('--dtmf', '');
const toneHz = Number(option('--tone', 0));
const kSustained = 50;  // packets: a second of 20 ms frames
const iceServers = [];
if (has('--stun')) iceServers.push({ urls: env.STUN_URL || 'stun:127.0.0.1:23478' });
if (has('--turn')) {
  iceServers.push({ urls: env.TURN_URL || 'turn:127.0.0.1:23478?transport=udp', username: env.TURN_USER || 'test',
    credential: env.TURN_PASSWORD || 'test' });
}
const pcConfig = { iceServers, ...(has('--turn') ? { iceTransportPolicy: 'relay' } : {}) };
const switches = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--no-first-run', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  '--ignore-certificate-errors', '--autoplay-policy=no-user-gesture-required'];
if (has('--loopback-flag')) switches.push('--allow-loopback-in-peer-connection');
const sendHz = Number(option('--send-tone', 0));
if (sendHz) {  // Chromium plays the file in a loop
  const wav = path.join(env.TESK_RIG_WORK || os.tmpdir(), `browser-tone-${sendHz}.wav`);
  fs.mkdirSync(path.dirname(wav), { recursive: true });  // a check's own run folder may not exist yet
  if (!fs.existsSync(wav)) {
    execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', `${wav}.${process.pid}.wav`, 'synth', '10', 'sine', String(sendHz), 'vol', '0.5']);
    fs.renameSync(`${wav}.${process.pid}.wav`, wav);
  }
  switches.push(`--use-file-for-fake-audio-capture=${wav}`);
}
args.forEach((a, i) => { if (a === '--chrome-flag' && args[i + 1]) switches.push(args[i + 1]); });

const bundle = path.join(cache, 'jssip.bundle.js');
if (!fs.existsSync(bundle)) {
  console.error(`no ${bundle}: run tests/peers/webrtc/setup.sh first`);
  process.exit(2);
}
const puppeteer = createRequire(path.join(cache, 'package.json'))('puppeteer-core');
const chromium = env.TESK_CHROMIUM || '/usr/bin/chromium';

const start = Date.now();
const say = (...words) => console.log(`[${user} ${((Date.now() - start) / 1000).toFixed(1)}s]`, ...words);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The page is served from http://127.0.0.1, a secure context, so getUserMedia works (the fake device beeps).
const files = { '/phone.html': [path.join(here, 'phone.html'), 'text/html'], '/jssip.bundle.js': [bundle, 'text/javascript'] };
const server = http.createServer((req, res) => {
  const file = files[req.url.split('?')[0]];
  if (!file) return res.writeHead(404).end();
  res.writeHead(200, { 'content-type': file[1] });
  fs.createReadStream(file[0]).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

// Keeps the call for holdS (or until the far end hangs up), sends the DTMF, and returns the last stats with
// the number of looks that found the far end's tone.
async function keepCall(page) {
  let last = null;
  let toneHeard = 0;
  let sustained = false;
  const end = Date.now() + holdS * 1000;
  let dtmfAt = target && dtmf ? Date.now() + 1000 : Infinity;
  while (Date.now() < end) {
    if (Date.now() >= dtmfAt) {
      await page.evaluate((d) => phone.dtmf(d), dtmf);
      dtmfAt = Infinity;
    }
    if ((await page.evaluate(() => phone.state)) !== 'confirmed') {
      say('the far end hung up');
      break;
    }
    const now = await page.evaluate(() => phone.stats());
    if (now && now.packetsReceived !== undefined) last = now;
    if (now && now.tone && Math.abs(now.tone.hz - toneHz) <= 25 && now.tone.db > -80) toneHeard++;
    if (last && !sustained && bothWays({ ...last, toneHeard })) {
      sustained = true;
      say('audio both ways');
    }
    await sleep(500);
  }
  return last && { ...last, toneHeard };
}

// A second of packets or more each way, and the far end's tone when asked for.
const bothWays = (s) => s.packetsReceived >= kSustained && s.packetsSent >= kSustained && (!toneHz || s.toneHeard >= 2);

let browser;
let ok = false;
// Chromium's profile and its standard error (what tells of a lost page) in the run folder; the log is kept.
const runDir = env.TESK_RIG_WORK || os.tmpdir();
fs.mkdirSync(runDir, { recursive: true });
const profile = fs.mkdtempSync(path.join(runDir, `chromium-${user}-`));
try {
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir: profile, args: switches,
    acceptInsecureCerts: true });
  browser.process()?.stderr?.pipe(fs.createWriteStream(`${profile}.stderr.log`));
  const page = await browser.newPage();
  page.on('console', (m) => say(m.text().slice(0, 200)));
  await page.goto(`http://127.0.0.1:${server.address().port}/phone.html`);
  const ws = option('--ws', env.SIP_WSS_URL || 'wss://127.0.0.1:8443');
  await page.evaluate((o) => phone.start(o), { ws, user, domain: option('--domain', env.SIP_DOMAIN || '127.0.0.1'),
    password: option('--password', env.SIP_PASSWORD || 'secret'), autoAnswer: !target, pcConfig });
  say('READY registered', user, 'via', ws, `(${await browser.version()})`);
  if (target) await page.evaluate((t) => phone.call(t), target);
  let state = '';
  for (const end = Date.now() + waitS * 1000; Date.now() < end; await sleep(250)) {
    state = await page.evaluate(() => phone.state);
    if (['confirmed', 'failed', 'ended'].includes(state)) break;
  }
  say('call state', state);
  if (state === 'confirmed') {
    const sdp = await page.evaluate(() => phone.session.connection.localDescription.sdp);
    const events = sdp.match(/a=rtpmap:(\d+) telephone-event\/8000/);
    say('telephone-event/8000 on', events ? events[1] : 'none');
    await page.evaluate(() => phone.listen());
    const stats = await keepCall(page);
    if (stats) {
      const { localSdp, ...figures } = stats;
      say('stats', JSON.stringify(figures));
      say('local m=/candidates:', (localSdp.match(/^(m=.*|a=candidate:.*)$/gm) || []).join(' | '));
      ok = bothWays(stats);
    }
    await page.evaluate(() => phone.hangUp());
    await sleep(500);
  }
  await page.evaluate(() => phone.stop());
  await sleep(300);
} catch (e) {
  say('ERROR', e.message || e);
} finally {
  if (browser) await browser.close().catch(() => {});
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
  say(ok ? 'RESULT: OK' : 'RESULT: FAILED');
  process.exit(ok ? 0 : 1);
}
