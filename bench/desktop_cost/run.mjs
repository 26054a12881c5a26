// See run.sh. Figures: CPU in CPU-seconds per minute (user + system of every thread of every process
// of the program's tree), wake-ups as context switches per second of the same threads.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { once } from 'node:events';

import {
  Home, callMethod, dropRegistration, kitAccount, processTree, puppeteer, recordEvents, sipCaller, sleep, startDisplay,
  until, waitForEvents,
} from '../../tests/e2e/rig.mjs';
import { linphonePeer } from '../../tests/e2e/ui_rig.mjs';

const run = promisify(execFile);
const env = process.env;
const ME = '1002';
const PEER = '1003';
const IDLE_S = Number(env.BENCH_IDLE_S || 30);
const CALL_S = Number(env.BENCH_CALL_S || 30);
const POPUP_CALLS = Number(env.BENCH_POPUP_CALLS || 10);
const TICK = 100;  // USER_HZ on Linux

// CPU ticks and context switches of every thread of the processes, by thread.
function sample(pids) {
  const tasks = new Map();
  for (const pid of pids) {
    let tids = [];
    try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const t of tids) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const status = fs.readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
        let switches = 0;
        for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) switches += Number(m[1]);
        const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() + '/' + stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        tasks.set(t, { ticks: Number(f[11]) + Number(f[12]), switches, comm });
      } catch { /* gone */ }
    }
  }
  return { tasks, at: Date.now() };
}

// CPU-seconds per minute and wake-ups per second of each group of processes over `seconds`; threads
// that started meanwhile count from zero, threads that ended count up to their last sample.
async function measure(groups, seconds) {
  const before = Object.fromEntries(Object.entries(groups).map(([k, pids]) => [k, sample(pids())]));
  await sleep(seconds * 1000);
  const out = {};
  for (const [k, pids] of Object.entries(groups)) {
    const a = before[k];
    const b = sample(pids());
    const s = (b.at - a.at) / 1000;
    let ticks = 0;
    let switches = 0;
    const busiest = [];
    for (const [tid, now] of b.tasks) {
      const was = a.tasks.get(tid) || { ticks: 0, switches: 0 };
      ticks += now.ticks - was.ticks;
      switches += now.switches - was.switches;
      busiest.push([now.comm, now.ticks - was.ticks, now.switches - was.switches]);
    }
    const show = (list) => list.slice(0, Number(env.BENCH_TOP || 4)).map(([c, t, w]) => `${c} ${fmt(t / TICK * 60 / s)}s/min ${fmt(w / s, 0)}/s`).join(', ');
    out[k] = { cpuPerMin: (ticks / TICK) * (60 / s), wakePerS: switches / s,
      busiest: show([...busiest].sort((x, y) => y[2] - x[2])), busiestCpu: show([...busiest].sort((x, y) => y[1] - x[1])) };
  }
  return out;
}

const fmt = (n, d = 2) => Number(n).toFixed(d);
const pidsNamed = (root, name) => processTree(root).filter((pid) => {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === name; } catch { return false; }
});

// What moves on the page now.
function runningAnimations(page) {
  return page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => `${a.animationName || a.transitionProperty} on ${a.effect.target.id || a.effect.target.className}`));
}

// The renderer's own counters (layouts, style recalculations, script time), by name.
async function pageMetrics(session) {
  const { metrics } = await session.send('Performance.getMetrics');
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

async function main() {
  for (const u of [ME, PEER, '1001']) await dropRegistration(u);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-bench-'));
  const display = await startDisplay();
  const home = new Home(display);
  home.writeSettings({ account: kitAccount(ME), app: { debugSip: true }, notifications: { missedCallNotification: false } });

  // ---- start-up: spawn -> first window mapped -> first REGISTER written ----
  const port = 9300 + Math.floor(Math.random() * 500);
  const t0 = Date.now();
  const child = spawn(env.TESK_PROGRAM, [], {
    env: home.env({ QTWEBENGINE_REMOTE_DEBUGGING: String(port) }), stdio: ['ignore', 'ignore', 'pipe'],
  });
  let tRegister = 0;
  let trace = '';
  child.stderr.on('data', (d) => {
    if (tRegister) return;
    trace += d;
    if (/SIP sent to[^\n]*\n(REGISTER )/.test(trace)) tRegister = Date.now();
  });
  let tWindow = 0;
  while (!tWindow && Date.now() - t0 < 30000) {
    const ids = await run('xdotool', ['search', '--onlyvisible', '--name', '^Morlind Tesk$'], { env: home.env() })
      .then((r) => r.stdout.trim(), () => '');
    if (ids) tWindow = Date.now();
    else await sleep(10);
  }
  await until('the REGISTER', async () => tRegister, 30000);
  const browser = await until('DevTools', () => puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }), 60000);
  const page = await until('the main page', async () =>
    (await browser.pages()).find((p) => p.url().startsWith('tesk://app/') && !p.url().includes('popup')), 60000);
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 60000 });
  await recordEvents(page);
  // A DevTools client makes the page believe it has the focus whatever the window does; the page
  // is to see what a user's window gets.
  const devtools = await page.createCDPSession();
  await devtools.send('Emulation.setFocusEmulationEnabled', { enabled: false }).catch(() => {});
  await page.evaluate(() => window.tesk.setSettings({ app: { debugSip: false } }));
  await until('registered', () => page.$eval('#statusPill', (e) => e.dataset.state === 'online'), 30000);

  const callee = linphonePeer(work, PEER, ['--answer', '--calls', '2', '--seconds', String(IDLE_S * 2 + CALL_S + 120)]);
  await callee.line(/READY/, 60000);
  const linphone = () => pidsNamed(callee.child.pid, 'linphone-daemon');
  const ours = () => processTree(child.pid);
  await until('linphone-daemon', async () => linphone().length > 0);

  // Idle is measured with the window shown but not active, as while the user works in another program.
  const other = spawn('xlogo', [], { env: home.env(), stdio: 'ignore' });
  const activate = async (...search) => {
    const ids = await until('the window', async () => (await run('xdotool', ['search', '--onlyvisible', ...search],
      { env: home.env() }).catch(() => ({ stdout: '' }))).stdout.trim());
    await run('xdotool', ['windowactivate', '--sync', ids.split('\n')[0]], { env: home.env() }).catch(() => {});
  };
  const toBackground = () => activate('--class', 'xlogo');
  // DevTools input reaches the page without activating its window; a user's click activates it first.
  const toFront = () => activate('--name', '^Morlind Tesk$');

  // ---- idle before a call (window shown, dial pad) ----
  await toBackground();
  await sleep(5000);
  const idleBefore = await measure({ ours, linphone }, IDLE_S);

  // ---- one call, our program calling linphone-daemon, the call screen shown: first in the active window,
  // then with the window in the background ----
  await toFront();
  await page.click('.tab[data-view="dialer"]');
  await page.type('#dialInput', PEER);
  await page.click('#callBtn');
  const calls = await waitForEvents(page, 'call', (l) => l.some((c) => c.direction === 'out' && c.state === 'active'));
  const { id } = calls.find((c) => c.state === 'active');
  await sleep(3000);
  // Half the window each: in the rig, linphone-daemon fell silent (no CPU, no wake-ups) about 40 s into a call.
  await devtools.send('Performance.enable');
  const pageWork = async (during) => {
    const before = await pageMetrics(devtools);
    const measured = await during();
    const after = await pageMetrics(devtools);
    const per = (name) => fmt((after[name] - before[name]) / (CALL_S / 2));
    measured.page = `${per('LayoutCount')} layouts/s, ${per('RecalcStyleCount')} style recalculations/s, ` +
      `script ${fmt(1000 * (after.ScriptDuration - before.ScriptDuration) / (CALL_S / 2))} ms/s, ` +
      `running animations: ${(await runningAnimations(page)).join(', ') || 'none'}`;
    return measured;
  };
  if (env.BENCH_TRACE) {
    await page.tracing.start({ path: env.BENCH_TRACE, categories: ['devtools.timeline', 'cc', 'viz', 'benchmark'] });
    await sleep(5000);
    await page.tracing.stop();
  }
  const inCall = await pageWork(() => measure({ ours, linphone }, CALL_S / 2));
  await toBackground();
  await sleep(1000);
  const inCallBehind = await pageWork(() => measure({ ours, linphone }, CALL_S / 2));
  await toFront();
  await callMethod(page, 'Hangup', id);
  await waitForEvents(page, 'ended', (l) => l.some((c) => c.id === id));

  // ---- idle after the call ----
  await toBackground();
  await sleep(5000);
  const idleAfter = await measure({ ours, linphone }, IDLE_S);
  const focus = await page.evaluate(() => [document.hasFocus(), document.activeElement && document.activeElement.id]);
  const activeWindow = await run('xdotool', ['getactivewindow', 'getwindowname'], { env: home.env() })
    .then((r) => r.stdout.trim(), () => '?');
  // What still moves on the page while nobody looks at it.
  const animations = await runningAnimations(page);

  // ---- INVITE -> popup showing the caller, over 10 calls ----
  const popupMs = [];
  for (let i = 0; i < POPUP_CALLS; i++) {
    const before = (await page.evaluate(() => window.__events.filter(([n]) => n === 'incoming').length));
    const caller = sipCaller('ring_cancel.xml', { ringMs: 2500, port: 25080 + 10 * (i % 4) });
    const list = await waitForEvents(page, 'incoming', (l) => l.length > before);
    const call = list[list.length - 1];
    // Read over a DevTools session of the popup's target: a page shown for the first time may get
    // a new frame under the same target.
    const filledAt = Number(await until('the caller in the popup', async () => {
      const target = browser.targets().find((t) => t.url().endsWith(`/popup.html#${call.id}`));
      if (!target) return undefined;
      const session = await target.createCDPSession();
      try {
        const { result } = await session.send('Runtime.evaluate',
          { expression: 'document.documentElement.dataset.filledAt', returnByValue: true });
        return result.value;
      } finally {
        await session.detach().catch(() => {});
      }
    }, 20000).catch(async (err) => {
      throw new Error(`${err.message} (${call.id}): ${JSON.stringify(browser.targets().map((t) => t.url()))}`);
    }));
    popupMs.push(filledAt - call.startTime);
    await caller.exited;
    await waitForEvents(page, 'ended', (l) => l.some((c) => c.id === call.id));
    await sleep(2000);  // the next popup page is made in the background meanwhile
  }

  // ---- report ----
  const line = (label, o, l) => console.log(`${label.padEnd(34)} ours ${fmt(o)}  linphone-daemon ${fmt(l)}  ratio ${fmt(o / l)}x`);
  console.log(`start -> first window: ${tWindow - t0} ms; first window -> REGISTER sent: ${tRegister - tWindow} ms ` +
    `(start -> REGISTER ${tRegister - t0} ms)`);
  line('idle before call, CPU-s/min', idleBefore.ours.cpuPerMin, idleBefore.linphone.cpuPerMin);
  line('idle before call, wake-ups/s', idleBefore.ours.wakePerS, idleBefore.linphone.wakePerS);
  line('in call, CPU-s per call minute', inCall.ours.cpuPerMin, inCall.linphone.cpuPerMin);
  line('in call, wake-ups/s', inCall.ours.wakePerS, inCall.linphone.wakePerS);
  line('in call behind, CPU-s per call minute', inCallBehind.ours.cpuPerMin, inCallBehind.linphone.cpuPerMin);
  line('in call behind, wake-ups/s', inCallBehind.ours.wakePerS, inCallBehind.linphone.wakePerS);
  line('idle after call, CPU-s/min', idleAfter.ours.cpuPerMin, idleAfter.linphone.cpuPerMin);
  line('idle after call, wake-ups/s', idleAfter.ours.wakePerS, idleAfter.linphone.wakePerS);
  console.log(`idle after - idle before (ours): ${fmt(idleAfter.ours.cpuPerMin - idleBefore.ours.cpuPerMin)} CPU-s/min`);
  console.log(`page after the call, window in the background: hasFocus ${focus[0]}, focused element "${focus[1]}", ` +
    `active window "${activeWindow}", running animations: ${animations.join(', ') || 'none'}`);
  console.log(`page in call, window active: ${inCall.page}`);
  console.log(`page in call, window behind: ${inCallBehind.page}`);
  console.log(`busiest threads (wake-ups) in call: ${inCall.ours.busiest}`);
  console.log(`busiest threads (CPU) in call: ${inCall.ours.busiestCpu}`);
  console.log(`busiest threads (wake-ups) idle after: ${idleAfter.ours.busiest}`);
  console.log(`INVITE -> popup showing the caller, ${POPUP_CALLS} calls: ${popupMs.join(' ')} ms; worst ${Math.max(...popupMs)} ms`);

  other.kill();
  await browser.disconnect();
  child.kill('SIGTERM');
  await once(child, 'exit');
  await callee.stop();
  display.stop();
  home.remove();
  fs.rmSync(work, { recursive: true, force: true });
  for (const u of [ME, PEER, '1001']) await dropRegistration(u);
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
