import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, callsOf, emit, settle, until, callInfo, question, answerQuestion } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

const history = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('history') || '[]'));
const rows = (page) => page.$$eval('#historyList .row', (els) => els.map((e) => ({
  name: e.querySelector('.row-name').textContent,
  sub: e.querySelector('.row-sub').textContent,
  missed: e.querySelector('.row-name').classList.contains('missed'),
})));

test('history entries record the final call: rejected only for unanswered incoming calls, rounded duration', async () => {
  const page = await rig.open('index.html', {
    storage: { contacts: [{ id: 'k', name: 'Cliente Fiel', number: '+55 (11) 4000-1000', company: '' }] },
  });
  const start = 1700000000000;
  const cases = [
    [{ id: 'c1', direction: 'in', rejected: true, answerTime: start + 1000, endTime: start + 3500 },
      { rejected: false, duration: 3 }],
    [{ id: 'c2', direction: 'in', rejected: true }, { rejected: true, duration: 0 }],
    [{ id: 'c3', direction: 'out', rejected: true }, { rejected: false, duration: 0 }],
    [{ id: 'c4', direction: 'in', answerTime: start + 1000, endTime: start + 3499 }, { rejected: false, duration: 2 }],
    [{ id: 'c5', direction: 'in', number: '551140001000', name: 'Da rede' }, { name: 'Cliente Fiel' }],
    [{ id: 'c6', direction: 'in', number: 'alice', name: '' }, { name: 'alice' }],
  ];
  for (const [over] of cases) {
    await emit(page, 'ended', callInfo({ startTime: start, state: 'ended', ...over }));
  }
  await until(page, () => JSON.parse(localStorage.getItem('history') || '[]').length === 6);
  const list = (await history(page)).reverse();
  cases.forEach(([over, expected], i) => {
    for (const [k, v] of Object.entries(expected)) assert.equal(list[i][k], v, `${over.id}.${k}`);
  });
  assert.deepEqual(Object.keys(list[0]), ['id', 'number', 'name', 'direction', 'missed', 'rejected', 'dnd', 'cause', 'start', 'duration']);
  assert.equal(list[0].id, `c1-${start}`);
  assert.equal(list[0].start, start);
  await page.closeAll();
});

test('history length follows calls.maxHistory (0 means 500); damaged text starts a new list', async () => {
  const old = (n) => Array.from({ length: n }, (_, i) => ({ id: `old${i}`, number: String(i), name: '', direction: 'in', missed: false, rejected: false, dnd: false, cause: '', start: i, duration: 0 }));
  const cases = [
    [{ calls: { maxHistory: 50 } }, old(50), 50, 'old48'],
    [{ calls: { maxHistory: 0 } }, old(500), 500, 'old498'],
    [{ calls: { maxHistory: 0 } }, 'not json [', 1, null],
  ];
  for (const [settings, stored, length, last] of cases) {
    const page = await rig.open('index.html', { settings, storage: { history: stored } });
    await emit(page, 'ended', callInfo({ id: 'new', state: 'ended' }));
    await until(page, () => (localStorage.getItem('history') || '').includes('"new-'));
    const list = await history(page);
    assert.equal(list.length, length);
    assert.ok(list[0].id.startsWith('new-'));
    if (last) assert.equal(list[list.length - 1].id, last);
    await page.closeAll();
  }
});

test('history view: outcomes, date labels, filters and search', async () => {
  const now = Date.now();
  const e = (over) => ({ id: `${over.number}-1`, name: '', direction: 'in', missed: false, rejected: false, dnd: false, cause: '', start: now, duration: 0, ...over });
  const entries = [
    e({ number: '1001', name: 'Perdida', missed: true }),
    e({ number: '1002', name: 'Dnd', dnd: true }),
    e({ number: '1003', name: 'Recusada', rejected: true }),
    e({ number: '1004', name: 'Falada', duration: 3725 }),
    e({ number: '1005', name: 'Saída', direction: 'out', start: now - 24 * 3600 * 1000 }),
    e({ number: '1006', name: '', direction: 'out', start: new Date(2024, 2, 7, 9, 5).getTime() }),
  ];
  const page = await rig.open('index.html', { storage: { history: entries } });
  await page.click('.tab[data-view="history"]');
  const two = (n) => String(n).padStart(2, '0');
  const t = (ms) => `${two(new Date(ms).getHours())}:${two(new Date(ms).getMinutes())}`;
  assert.deepEqual(await rows(page), [
    { name: 'Perdida', sub: `Hoje, ${t(now)} · Perdida`, missed: true },
    { name: 'Dnd', sub: `Hoje, ${t(now)} · Não perturbe`, missed: false },
    { name: 'Recusada', sub: `Hoje, ${t(now)} · Recusada`, missed: false },
    { name: 'Falada', sub: `Hoje, ${t(now)} · 1:02:05`, missed: false },
    { name: 'Saída', sub: `Ontem, ${t(now - 86400000)} · Não atendida`, missed: false },
    { name: '1006', sub: '07/03, 09:05 · Não atendida', missed: false },
  ]);
  const cases = [
    ['missed', '', ['Perdida']],
    ['in', '', ['Perdida', 'Dnd', 'Recusada', 'Falada']],
    ['out', '', ['Saída', '1006']],
    ['all', 'FALA', ['Falada']],
    ['all', '1006', ['1006']],
    ['out', 'falada', []],
  ];
  for (const [filter, query, names] of cases) {
    await page.click(`#historyFilters [data-filter="${filter}"]`);
    await page.$eval('#historySearch', (el, q) => { el.value = q; el.dispatchEvent(new Event('input')); }, query);
    const got = await rows(page);
    if (names.length) assert.deepEqual(got.map((r) => r.name), names, `${filter}/${query}`);
    else assert.equal(await page.$eval('#historyList', (el) => el.textContent), 'Nenhuma chamada');
  }
  await page.closeAll();
});

test('history rows: click fills the dial pad, double click dials, buttons call and save, clear asks first', async () => {
  const entry = { id: 'x-1', number: '4001', name: 'Ana', direction: 'in', missed: false, rejected: false, dnd: false, cause: '', start: Date.now(), duration: 5 };
  const page = await rig.open('index.html', { storage: { history: [entry] } });
  await page.click('.tab[data-view="history"]');
  await page.click('#historyList .row .avatar');
  await until(page, () => document.querySelector('.view.active').dataset.view === 'dialer');
  assert.equal(await page.$eval('#dialInput', (el) => el.value), '4001');
  assert.deepEqual(await callsOf(page, 'Dial'), []);

  await page.$eval('#dialInput', (el) => { el.value = ''; });
  await page.click('.tab[data-view="history"]');
  await page.click('#historyList .row .avatar', { count: 2 });
  await until(page, () => window.__host.callsOf('Dial').length === 1);
  await settle(page, 400);
  assert.deepEqual(await callsOf(page, 'Dial'), [['4001']]);
  assert.equal(await page.$eval('#dialInput', (el) => el.value), '', 'a double click dials without filling the field');

  await page.click('.tab[data-view="history"]');
  await page.hover('#historyList .row');
  await page.click('#historyList [data-act="call"]');
  await until(page, () => window.__host.callsOf('Dial').length === 2);

  await page.click('.tab[data-view="history"]');
  await page.hover('#historyList .row');
  await page.click('#historyList [data-act="save"]');
  assert.equal(await page.$eval('#modalTitle', (el) => el.textContent), 'Novo contato');
  assert.deepEqual(await page.$$eval('#modalBody input', (els) => els.map((el) => el.value)), ['', '4001', '']);
  await page.keyboard.press('Escape');

  await page.click('#clearHistory');
  assert.equal(await question(page), 'Apagar todo o histórico?');
  await answerQuestion(page, false);
  assert.equal((await history(page)).length, 1, 'declined: kept');
  await page.click('#clearHistory');
  await answerQuestion(page, true);
  await until(page, () => JSON.parse(localStorage.getItem('history')).length === 0);
  assert.equal(await page.$eval('#historyList', (el) => el.textContent), 'Nenhuma chamada');
  await page.closeAll();
});

test('the history list redraws on ended while it is shown', async () => {
  const page = await rig.open('index.html');
  await page.click('.tab[data-view="history"]');
  await emit(page, 'ended', callInfo({ id: 'c9', name: 'Nova entrada', state: 'ended' }));
  await until(page, () => document.querySelector('#historyList .row-name')?.textContent === 'Nova entrada');
  await settle(page, 10);
  await page.closeAll();
});

test('the page asks in its own dialog: Return confirms, Escape, "Cancelar" or a click beside decline; the focus comes back', async () => {
  const entry = { id: 'e1', number: '4001', name: 'Ana', direction: 'in', missed: false, rejected: false, dnd: false, cause: '', start: Date.now(), duration: 5 };
  const ways = [
    // [how the user answers, cleared]
    ['Return', true, (page) => page.keyboard.press('Enter')],
    ['Escape', false, (page) => page.keyboard.press('Escape')],
    ['"Cancelar"', false, (page) => page.click('#modalActions .btn-ghost')],
    ['"Apagar"', true, (page) => page.click('#modalActions .btn-red')],
    ['a click beside', false, (page) => page.mouse.click(5, 5)],
    ['Tab to "Cancelar", then Return', false, async (page) => {
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
    }],
  ];
  for (const [how, cleared, answer] of ways) {
    const page = await rig.open('index.html', { storage: { history: [entry] } });
    await page.click('.tab[data-view="history"]');
    await page.focus('#clearHistory');
    await page.keyboard.press('Enter');
    assert.equal(await question(page), 'Apagar todo o histórico?', how);
    assert.deepEqual(await page.$$eval('#modalActions button', (els) => els.map((e) => e.textContent)), ['Cancelar', 'Apagar'], how);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Apagar', `${how}: the confirming button has the focus`);
    await answer(page);
    await until(page, () => document.getElementById('modal').hidden);
    await until(page, (want) => JSON.parse(localStorage.getItem('history')).length === want, cleared ? 0 : 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'clearHistory', `${how}: the focus is back`);
    assert.deepEqual(await callsOf(page, 'Dial'), [], how);
    await page.closeAll();
  }
});
