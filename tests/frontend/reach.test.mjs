// What the user must press stays within reach: in every state of every view and at every window size, each main
// action is the topmost thing at its own centre, as the page lies, without any scroll by the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, emit, until, settle, callInfo } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

// The main window's smallest size, its first size and a full screen.
const SIZES = [[360, 560], [400, 680], [1920, 1080]];

// For each selector: where its centre lies and whether a click there would land on it; every element the
// selector matches counts, none may be missing.
const reach = (page, selectors) => page.evaluate((sels) => sels.flatMap((sel) => {
  const found = [...document.querySelectorAll(sel)];
  if (!found.length) return [{ sel, ok: false, why: 'missing' }];
  return found.map((e) => {
    const r = e.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    const ok = r.width > 0 && hit !== null && e.contains(hit);
    const why = hit ? `${hit.tagName.toLowerCase()}#${hit.id}.${[...hit.classList].join('.')} "${hit.textContent.trim().slice(0, 20)}"` : 'outside';
    return { sel, ok, why: `${why} at ${Math.round(x)},${Math.round(y)}` };
  });
}), selectors);

async function assertReach(page, label, selectors) {
  await settle(page, 60);
  for (const r of await reach(page, selectors)) assert.ok(r.ok, `${label}: ${r.sel} is out of reach (${r.why})`);
}

const active = (over = {}) => callInfo({ state: 'active', answerTime: Date.now() - 3000, direction: 'out', number: '2001', name: 'Paulo Ribeiro', codec: 'PCMA', ...over });
const waiting = (id = 'c2') => callInfo({ id, number: '4050', name: 'Diego Fernandes', extra: { waiting: true } });
const held = (id = 'c3') => active({ id, state: 'held', number: '2002', name: 'Rita Moraes' });
const notice = async (page, n = 1) => {
  for (let i = 0; i < n; i += 1) await emit(page, 'error', `Falha ao colocar em espera: a central recusou (SIP 403: não autorizado) ${i}`);
  await until(page, () => document.body.classList.contains('has-toasts'));
};

// A click from the page itself: a puppeteer click would scroll its target into view first.
const press = (page, sel) => page.$eval(sel, (e) => e.click());

const HANGUP = ['#hangupBtn'];
const RINGING = ['#answerBtn', '#rejectBtn'];
const WAITING = ['#hangupBtn', '#otherCalls .btn-green'];

// state name, how to reach it from a fresh page, what must be in reach there.
const CALL_STATES = [
  ['ringing', async (p) => { await emit(p, 'incoming', callInfo()); }, RINGING],
  ['ringing with notices', async (p) => { await emit(p, 'incoming', callInfo()); await notice(p, 3); }, RINGING],
  ['calling', async (p) => { await emit(p, 'call', callInfo({ direction: 'out', state: 'calling', number: '4050', name: '' })); }, HANGUP],
  ['active', async (p) => { await emit(p, 'call', active()); }, HANGUP],
  ['active, keypad', async (p) => { await emit(p, 'call', active()); await press(p, '#ctlKeypad'); }, HANGUP],
  ['active, transfer panel', async (p) => { await emit(p, 'call', active()); await press(p, '#ctlTransfer'); }, HANGUP],
  ['active, notices', async (p) => { await emit(p, 'call', active({ recording: true, muted: true, secure: true })); await notice(p, 3); }, HANGUP],
  ['held', async (p) => { await emit(p, 'call', active({ state: 'held' })); }, HANGUP],
  ['a second call waiting', async (p) => { await emit(p, 'call', active()); await emit(p, 'incoming', waiting()); }, WAITING],
  ['keypad and a call waiting', async (p) => {
    await emit(p, 'call', active()); await emit(p, 'incoming', waiting()); await press(p, '#ctlKeypad');
  }, WAITING],
  ['several at once, transfer panel, notice', async (p) => {
    await emit(p, 'call', held()); await emit(p, 'call', active()); await emit(p, 'incoming', waiting('c4'));
    await press(p, '.tab[data-view="call"]'); await press(p, '#ctlTransfer'); await notice(p);
  }, WAITING],
];

test('the call view keeps hang-up, answer and reject (and a waiting call\'s answer) in reach at every size and state', async () => {
  const misses = [];
  for (const [width, height] of SIZES) {
    for (const [state, reachState, selectors] of CALL_STATES) {
      const page = await rig.open('index.html', {}, { width, height });
      await reachState(page);
      if (await page.$eval('body', (b) => b.dataset.view) !== 'call') await press(page, '.tab[data-view="call"]');
      try {
        await assertReach(page, `${width}x${height} ${state}`, selectors);
      } catch (e) {
        misses.push(e.message);
      }
      await page.closeAll();
    }
  }
  assert.deepEqual(misses, []);
});

// Four calls in the smallest window: the foot keeps hang-up and the waiting call's buttons at full size, the
// other calls scroll inside their list, and a whole row of controls stays in sight above the foot.
test('four calls in the smallest window keep the foot whole, a row of controls in sight and the other calls scrolling', async () => {
  const page = await rig.open('index.html', {}, { width: 360, height: 560 });
  await emit(page, 'call', held('c3'));
  await emit(page, 'call', held('c5'));
  await emit(page, 'call', active());
  await emit(page, 'incoming', waiting('c4'));
  await press(page, '.tab[data-view="call"]');
  await assertReach(page, 'four calls', ['#hangupBtn', '#otherCalls .other-ringing .btn-green', '#otherCalls .other-ringing .btn-red',
    '#ctlMute', '#ctlKeypad', '#ctlHold']);
  const got = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const body = box('.call-body');
    const list = document.querySelector('#otherCalls');
    return {
      hangup: box('#hangupBtn').height,
      answer: box('#otherCalls .btn-green').height,
      controlsRow: ['#ctlMute', '#ctlKeypad', '#ctlHold'].every((s) => box(s).top >= body.top && box(s).bottom <= body.bottom),
      listScrolls: list.scrollHeight > list.clientHeight,
    };
  });
  assert.deepEqual(got, { hangup: 54, answer: 30, controlsRow: true, listScrolls: true });
  // The last of the other calls is reached by scrolling their list.
  await page.$eval('#otherCalls', (e) => {
    e.scrollTop = e.scrollHeight;
    const rows = [...e.children].sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
    rows.at(-1).id = 'lastOther';
  });
  await assertReach(page, 'four calls, list scrolled', ['#hangupBtn', '#lastOther .btn-red']);
  await page.closeAll();
});

const contacts = [
  { id: '1', name: 'Ana Souza', number: '4001', company: '' },
  { id: '2', name: 'José Araújo', number: '1002', company: '' },
  { id: '3', name: 'Mariana Souza', number: '(11) 4002-1234', company: '' },
  { id: '4', name: 'Bruno Souza', number: '4003', company: '' },
  { id: '5', name: 'Diana Souza', number: '4005', company: '' },
];

test('the dial pad keeps its call button and every suggestion in reach; a click on a suggestion picks it', async () => {
  for (const [width, height] of SIZES) {
    for (const typed of ['', 'Souza', 'an', '400']) {
      const page = await rig.open('index.html', { storage: { contacts } }, { width, height });
      const label = `${width}x${height} "${typed}"`;
      if (typed) await page.type('#dialInput', typed);
      await assertReach(page, label, typed ? ['#callBtn', '#chips .chip'] : ['#callBtn']);
      await page.closeAll();
    }
  }
  const page = await rig.open('index.html', { storage: { contacts } }, { width: 360, height: 560 });
  await page.type('#dialInput', 'José');
  const chip = await page.$$eval('#chips .chip', (els) => els.findIndex((e) => e.textContent === 'José Araújo · 1002'));
  const box = await (await page.$$('#chips .chip'))[chip].boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await page.$eval('#dialInput', (e) => e.value), '1002');
  await page.closeAll();
});

test('the settings keep "Salvar e conectar" in reach with its section unfolded', async () => {
  const unfold = (page, id) => page.$eval(`.sec[data-section="${id}"]`, (s) => {
    if (!s.classList.contains('open')) s.querySelector('.sec-head').click();
  });
  for (const [width, height] of SIZES) {
    for (const [section, advanced] of [['account', false], ['account', true], ['network', false]]) {
      const page = await rig.open('index.html', {}, { width, height });
      await press(page, '.tab[data-view="settings"]');
      await page.$$eval('.sec.open .sec-head', (heads) => heads.forEach((h) => h.click()));
      // The user reaches a folded section's head first; the save button must then be in reach as it unfolds.
      await page.$eval(`.sec[data-section="${section}"]`, (s) => { s.closest('.view').scrollTop = s.offsetTop - 6; });
      await unfold(page, section);
      if (advanced) await page.$eval(`.sec[data-section="${section}"] details.adv`, (d) => { d.open = true; });
      await assertReach(page, `${width}x${height} ${section}${advanced ? ' advanced' : ''}`, [`.sec[data-section="${section}"] .sec-save`]);
      await page.closeAll();
    }
  }
});

test('the popup keeps its buttons in reach, also with a long name', async () => {
  for (const name of ['Ana', 'Maria Aparecida de Albuquerque Cavalcanti Figueiredo']) {
    const call = callInfo({ name, number: '+55 11 4001-0000 ramal 2345' });
    const page = await rig.open('popup.html#c1', { popupInfo: { call, settings: null } }, { width: 380, height: 150 });
    await assertReach(page, name, ['#answerBtn', '#rejectBtn', '#openBtn', '#hideBtn']);
    await page.closeAll();
  }
});
