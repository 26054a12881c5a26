// See run.sh.
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { once } from 'node:events';

import {
  Home, callMethod, cleanUp, dropRegistration, kitAccount, launch, processTree, pssKiB, startDisplay, stop, until,
} from '../../tests/e2e/rig.mjs';

const env = process.env;
const CALLS = Number(env.BENCH_CALLS || 300);
const STEP = Number(env.BENCH_STEP || 50);
const HOLD_MS = Number(env.BENCH_HOLD_MS || 300);
const ME = '1002';
const here = path.dirname(new URL(import.meta.url).pathname);

// The main process's anonymous resident memory (heap and thread arenas) and threads, from /proc.
function mainProcess(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { anonKiB: kib('RssAnon'), threads: Number(status.match(/^Threads:\s+(\d+)/m)[1]) };
}

// n calls from sipp through the rig's proxy, one at a time; resolves with sipp's exit status.
async function callBatch(n) {
  const proxy = `${env.SIP_PROXY}:${env.SIP_UDP_PORT}`;
  const child = spawn('bash', [path.join(env.TESK_RIG, 'sipp', 'run.sh'), path.join(here, 'answered_bye.xml'),
    '-s', ME, '-set', 'from', '1001', '-au', '1001', '-ap', env.SIP_PASSWORD, '-d', String(HOLD_MS), proxy,
    '-p', '25080', '-mp', '26080', '-m', String(n), '-l', '1', '-timeout', String(30 + n * 5) + 's'], { stdio: 'ignore' });
  const [code] = await once(child, 'exit');
  return code;
}

const mb = (kib) => (kib / 1024).toFixed(2);

async function main() {
  for (const u of [ME, '1001']) await dropRegistration(u);
  const display = await startDisplay();
  const home = new Home(display);
  home.writeSettings({
    account: kitAccount(ME),
    calls: { autoAnswer: true, autoAnswerDelay: 0, ...(env.BENCH_MAX_HISTORY ? { maxHistory: Number(env.BENCH_MAX_HISTORY) } : {}) },
    notifications: { missedCallNotification: false, popupOnIncoming: env.BENCH_POPUPS !== '0' },
  });
  let run;
  try {
    run = await launch(home);
    await until('the registration', async () => (await callMethod(run.page, 'Status')).state === 'online' || undefined, 60000);
    const pid = run.child.pid;
    if (env.BENCH_DEVTOOLS === '0') await run.browser.disconnect();
    const rows = [];
    const sample = (calls) => {
      const m = mainProcess(pid);
      const row = { calls, ...m, pssKiB: pssKiB(processTree(pid)) };
      rows.push(row);
      console.log(`${String(calls).padStart(4)} calls: main heap (RssAnon) ${mb(row.anonKiB).padStart(7)} MB, `
        + `program PSS ${mb(row.pssKiB).padStart(7)} MB, threads ${row.threads}`);
    };
    sample(0);
    let profiler;
    if (env.TESK_PROFILE) {
      // A memory profiler attached now sees only what the calls allocate.
      profiler = spawn('heaptrack', ['-o', env.TESK_PROFILE, '-p', String(pid)], { stdio: 'ignore' });
      await new Promise((r) => setTimeout(r, 20000));
    }
    for (let done = 0; done < CALLS; done += STEP) {
      const code = await callBatch(STEP);
      if (code !== 0) console.log(`  (sipp ended with ${code}: a call of calls ${done + 1}-${done + STEP} failed)`);
      await new Promise((r) => setTimeout(r, 3000));  // the last popup closes, deferred deletions run
      sample(done + STEP);
    }
    const first = rows.find((r) => r.calls === STEP);
    const last = rows[rows.length - 1];
    const per100 = (k) => ((last[k] - first[k]) / 1024) * 100 / (last.calls - first.calls);
    console.log(`after the first ${STEP} calls: main heap ${per100('anonKiB').toFixed(2)} MB per 100 calls, `
      + `program PSS ${per100('pssKiB').toFixed(2)} MB per 100 calls`);
    // Under a memory profiler: what is still allocated now is what the calls left behind.
    if (profiler) {
      process.kill(pid, 'SIGKILL');
      await once(profiler, 'exit');
    }
  } finally {
    await cleanUp(async () => { if (run) await stop(run); }, async () => display.stop(), async () => home.remove());
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
