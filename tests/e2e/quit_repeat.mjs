// Starts and quits the program again and again with an account whose server name resolves slowly or never,
// and prints how long each quit took from SIGTERM to the end of the process.
//   node quit_repeat.mjs slow N      the name server answers after 1 s; SIGTERM 0.5-6 s after the start
//   node quit_repeat.mjs silent N    the name server never answers ("unresolvable"); SIGTERM 0.5-3 s after
//   node quit_repeat.mjs restart N   as silent, and a new start 0.5-3 s after SIGTERM: exactly one program
//                                    must be running afterwards
// Needs the rig's namespace and slow_dns.py as the system's name server (quit_repeat.sh sets both up).
// Fails on any quit over LIMIT_MS (env QUIT_LIMIT_MS, default 20000: a busy machine is slow to tear a web
// engine down; the times are measured and printed, not judged) and on any restart that leaves no program or two.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { Home, processTree, sleep, startDisplay, until, within } from './rig.mjs';

const [mode = 'slow', runsText = '10'] = process.argv.slice(2);
const runs = Number(runsText);
const limitMs = Number(process.env.QUIT_LIMIT_MS ?? 20000);
const hangMs = 30000;
const program = process.env.TESK_PROGRAM;
const between = (lo, hi) => lo + Math.random() * (hi - lo);

function start(home) {
  const child = spawn(program, [], { env: home.env(), stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-20000); });
  const exited = once(child, 'exit').then(([code, signal]) => ({ code, signal, at: Date.now() }));
  return { child, exited, stderr: () => stderr };
}

// SIGTERM and the time until the process has ended; null when it had not after hangMs (it is killed then).
async function quit(run) {
  const sent = Date.now();
  run.child.kill('SIGTERM');
  const ended = await within(run.exited, hangMs);
  if (ended) return { ms: ended.at - sent, code: ended.code, signal: ended.signal };
  run.child.kill('SIGKILL');
  await run.exited;
  return null;
}

const alive = (child) => child.exitCode === null && child.signalCode === null;

// The contacts the rig's registrar holds for user 1001; a registrar that cannot be asked fails the check.
function bindings() {
  const dump = spawnSync('kamcmd', ['-s', process.env.KAMCMD_SOCK, 'ul.dump'], { encoding: 'utf8' });
  if (dump.status !== 0) throw new Error(`kamcmd ul.dump failed: ${dump.error ?? dump.stderr}`);
  const out = dump.stdout;
  let mine = false;
  let n = 0;
  for (const line of out.split('\n')) {
    if (line.includes('AoR:')) mine = /AoR: 1001\b/.test(line);
    else if (mine && line.includes('Address:')) n++;
  }
  return n;
}

const display = await startDisplay();
const home = new Home(display);
// The rig's registrar serves the domain 127.0.0.1; its name here, the one looked up, is the account's server.
home.writeSettings({
  account: { username: '1001', password: 'secret', domain: '127.0.0.1', server: 'pabx.exemplo', transport: 'udp' },
});
const times = [];
let hangs = 0;
let badExits = 0;
let earlyDeaths = 0;
let leftBindings = 0;
let boundAtQuit = 0;
let restartFaults = 0;
try {
  for (let i = 0; i < runs; i++) {
    const first = start(home);
    // Timed from when the program has started its web engine: what a start costs on a busy machine is not
    // the quit's.
    await until('the web engine', async () => !alive(first.child) || processTree(first.child.pid).length > 1, 60000)
      .catch(() => {});
    await sleep(mode === 'slow' ? between(500, 6000) : between(500, 3000));
    if (!alive(first.child)) {
      console.log(`run ${i + 1}: the program ended by itself: ${first.stderr()}`);
      badExits++;
      continue;
    }
    if (bindings() > 0) boundAtQuit++;
    const quitting = quit(first);
    let second = null;
    if (mode === 'restart') {
      await sleep(between(500, 3000));
      second = start(home);
    }
    const q = await quitting;
    if (!q) {
      hangs++;
      console.log(`run ${i + 1}: no end ${hangMs / 1000} s after SIGTERM\n${first.stderr()}`);
      continue;
    }
    times.push(q.ms);
    if (q.signal === 'SIGTERM') {
      // It had not yet taken over the signal (still loading its libraries): ended all the same.
      earlyDeaths++;
    } else if (q.code !== 0) {
      badExits++;
      console.log(`run ${i + 1}: exit status ${q.code} signal ${q.signal}\n${first.stderr()}`);
    }
    if (bindings() > 0) {
      leftBindings++;
      console.log(`run ${i + 1}: the registrar still holds a binding after the quit`);
    }
    if (q.ms > Number(process.env.QUIT_SHOW_MS ?? 2000)) console.log(`run ${i + 1}: ${q.ms} ms from SIGTERM to exit\n${first.stderr()}`);
    if (second) {
      // The old instance has gone: the later start must run on as the only program, not have handed its
      // arguments to the instance that was ending.
      await within(second.exited, 4000);
      if (!alive(second.child)) {
        restartFaults++;
        console.log(`run ${i + 1}: the later start did not stay: ${second.stderr()}`);
      } else if (!(await quit(second))) {
        hangs++;
      }
    }
  }
} finally {
  display.stop();
  home.remove();
}
times.sort((a, b) => a - b);
const worst = times.at(-1) ?? 0;
const median = times.length ? times[Math.floor(times.length / 2)] : 0;
console.log(`${mode}: ${runs} runs, ${hangs} hangs, ${badExits} bad exits, ${earlyDeaths} ended by SIGTERM before ` +
  `handling it, ${restartFaults} restarts without one running program; registered at SIGTERM ${boundAtQuit}, ` +
  `bindings left at the registrar ${leftBindings}; SIGTERM to exit: median ${median} ms, ` +
  `worst ${worst} ms`);
const failed = hangs + badExits + restartFaults + leftBindings + (worst > limitMs ? 1 : 0);
console.log(`${failed ? 0 : 1} passed, ${failed ? 1 : 0} failed`);
process.exit(failed ? 1 : 0);
