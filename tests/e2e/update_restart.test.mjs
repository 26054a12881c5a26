// The self-update's restart, for real: a copy of the program, registered at the rig's Kamailio
// from a fixed local port, installs a release from a local HTTPS server signed with a test key, and
// afterwards the new program is the one running and registered, and the old one is gone. Repeated,
// because the hand-over between the ending and the starting program is a race. Needs a program built
// with TESK_UPDATE_FROM_ENV (the server and key come from the environment) and runs inside tests/peers/run.sh.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { promisify } from 'node:util';

import { callMethod, connectMainPage, dropRegistration, Home, kitAccount, launch, program, startDisplay, until, outsideRig } from './rig.mjs';

const run = promisify(execFile);
const env = process.env;
const ROUNDS = Number(env.TESK_UPDATE_ROUNDS || 20);
const USER = '1004';
const LOCAL_PORT = 5090;

// A self-signed certificate for 127.0.0.1, made for this run.
async function makeCertificate(dir) {
  const key = path.join(dir, 'tls-key.pem');
  const cert = path.join(dir, 'tls-cert.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certFile: cert };
}

// The release: the program file itself, offered as a far newer version and signed with a test key.
function makeRelease(file, base) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const bytes = fs.readFileSync(file);
  const digest = crypto.createHash('sha256').update(bytes).digest();
  const manifest = {
    schemaVersion: 1, version: '99.0.0', channel: 'stable', name: 'Morlind Tesk 99.0.0', notes: '',
    publishedAt: '2026-12-01T10:00:00Z',
    artifacts: [{
      url: `${base}/files/morlind-tesk`, filename: 'morlind-tesk', filetype: 'binary', size: bytes.length,
      platform: 'linux', arch: 'x86_64', digestAlgo: 'sha256', digest: digest.toString('base64'),
      signatureAlgo: 'ed25519', signature: crypto.sign(null, digest, privateKey).toString('base64'),
    }],
  };
  return { key: raw.toString('base64'), manifest: JSON.stringify(manifest), bytes };
}

// The process whose program file is exactly `file` (an ended update's old program shows "(deleted)").
function processOf(file) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === file) return Number(name);
    } catch { /* gone or not ours */ }
  }
  return undefined;
}

const alive = (pid) => fs.existsSync(`/proc/${pid}`) &&
  !/^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));

// The contacts the rig's registrar holds for the user.
async function contacts(user) {
  const { stdout } = await run('kamcmd', ['-s', env.KAMCMD_SOCK, 'ul.dump']).catch(() => ({ stdout: '' }));
  const out = [];
  let mine = false;
  for (const line of stdout.split('\n')) {
    if (line.includes('AoR:')) mine = line.includes(user);
    else if (mine && line.includes('Address:')) out.push(line.trim());
  }
  return out;
}

const online = (page) => page.evaluate(() => document.querySelector('#statusPill').dataset.state === 'online');

describe('self-update restart', { concurrency: false, skip: outsideRig }, () => {
  let display;
  let home;
  let server;
  let copy;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay();
    home = new Home(display);
    fs.mkdirSync(home.path('bin'));
    copy = home.path('bin', 'morlind-tesk');
    fs.copyFileSync(program, copy);
    fs.chmodSync(copy, 0o755);
    const tls = await makeCertificate(home.dir);
    server = https.createServer({ key: tls.key, cert: tls.cert });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const base = `https://127.0.0.1:${server.address().port}`;
    const release = makeRelease(copy, base);
    server.on('request', (req, res) => {
      if (req.url === '/tesk/update/stable.json') {
        res.writeHead(200, { 'content-type': 'application/json' }).end(release.manifest);
      } else if (req.url === '/files/morlind-tesk') {
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': release.bytes.length })
          .end(release.bytes);
      } else {
        res.writeHead(404).end();
      }
    });
    home.extraEnv = { TESK_UPDATE_TEST_SERVER: base, TESK_UPDATE_TEST_KEY: release.key, TESK_UPDATE_TEST_CA: tls.certFile };
    home.writeSettings({ account: { ...kitAccount(USER), localPort: LOCAL_PORT } });
    await dropRegistration(USER);
  });

  after(async () => {
    const pid = copy && processOf(copy);
    if (pid) {
      process.kill(pid, 'SIGTERM');
      await until('the program to end', async () => !alive(pid), 30000).catch(() => {});
    }
    server?.close();
    display?.stop();
    home?.remove();
  });

  it(`installs a release ${ROUNDS} times and the new program is the one running, registered`, async () => {
    const first = await launch(home, [], home.extraEnv, copy);
    const info = await callMethod(first.page, 'CheckUpdate');
    if (!info.supported) {
      first.child.kill('SIGTERM');
      assert.fail('the program was not built with TESK_UPDATE_FROM_ENV: no self-update to test');
    }
    let page = first.page;
    let browser = first.browser;
    let oldPid = first.child.pid;
    await until('the first registration', () => online(page), 30000);
    for (let round = 1; round <= ROUNDS; round++) {
      const started = Date.now();
      // The old program quits while it answers: the call may end with the page.
      await callMethod(page, 'InstallUpdate').catch(() => {});
      await browser.disconnect().catch(() => {});
      await until(`round ${round}: the old program to end`, async () => !alive(oldPid), 60000);
      const newPid = await until(`round ${round}: the new program`, async () => processOf(copy), 60000);
      assert.notEqual(newPid, oldPid);
      ({ browser, page } = await connectMainPage(first.port));
      await until(`round ${round}: the new program registered`, () => online(page), 60000);
      const bound = await contacts(USER);
      assert.ok(bound.some((c) => c.includes(`:${LOCAL_PORT}`)), `round ${round}: ${bound.join(' | ')}`);
      assert.ok(alive(newPid), `round ${round}: the new program is still running`);
      console.log(`round ${round}: pid ${oldPid} -> ${newPid}, ${Date.now() - started} ms`);
      oldPid = newPid;
    }
    await browser.disconnect();
  });
});
