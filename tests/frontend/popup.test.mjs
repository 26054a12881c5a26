import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, callsOf, emit, until, settle, callInfo } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

const SIZE = { width: 380, height: 150 };
const shown = (page) => page.evaluate(() => ({
  label: document.querySelector('#label').textContent,
  avatar: document.querySelector('#avatar').textContent,
  name: document.querySelector('#name').textContent,
  sub: document.querySelector('#sub').textContent,
}));
const contacts = [
  { id: '1', name: 'Ana Souza', number: '+55 (11) 4001-0000', company: 'ACME' },
  { id: '2', name: 'Sem Empresa', number: '4002', company: '' },
  { id: '3', name: '5005', number: '5005', company: 'Recepção' },
];

test('who is calling: contact name and company, number, waiting label, unknown caller', async () => {
  const cases = [
    ['saved contact', callInfo({ number: '551140010000', name: 'Rede' }),
      { label: 'Chamada recebida', avatar: 'AS', name: 'Ana Souza', sub: '551140010000 · ACME' }],
    ['number equals name, no company', callInfo({ number: 'Ana Souza', name: '' }),
      { label: 'Chamada recebida', avatar: 'AS', name: 'Ana Souza', sub: '' }],
    ['number equals name, company only', callInfo({ number: '5005', name: '' }),
      { label: 'Chamada recebida', avatar: '#', name: '5005', sub: 'Recepção' }],
    ['contact with number as name', callInfo({ number: '4002', name: 'x', extra: { waiting: true } }),
      { label: 'Chamada em espera', avatar: 'SE', name: 'Sem Empresa', sub: '4002' }],
    ['number only', callInfo({ number: '+5511', name: '' }),
      { label: 'Chamada recebida', avatar: '#', name: '+5511', sub: '' }],
    ['nothing known', callInfo({ number: '', name: '' }),
      { label: 'Chamada recebida', avatar: 'D', name: 'Desconhecido', sub: 'Número desconhecido' }],
    ['forgotten call', {},
      { label: 'Chamada recebida', avatar: 'D', name: 'Desconhecido', sub: 'Número desconhecido' }],
  ];
  for (const [name, call, expected] of cases) {
    const page = await rig.open('popup.html#c1', { storage: { contacts }, popupInfo: { call, settings: null } }, SIZE);
    assert.deepEqual(await shown(page), expected, name);
    await page.closeAll();
  }
});

test('company of a contact whose number has no digit is never matched', async () => {
  const page = await rig.open('popup.html#c1', {
    storage: { contacts: [{ id: '1', name: 'Alice', number: 'alice', company: 'X' }] },
    popupInfo: { call: callInfo({ number: 'alice', name: 'Alice SIP' }), settings: null },
  }, SIZE);
  assert.deepEqual(await shown(page), { label: 'Chamada recebida', avatar: 'AS', name: 'Alice SIP', sub: 'alice' });
  await page.closeAll();
});

test('buttons and keys report their action with the decoded call identifier', async () => {
  const page = await rig.open('popup.html#c%2042', { popupInfo: { call: callInfo(), settings: null } }, SIZE);
  assert.deepEqual(await callsOf(page, 'PopupInfo'), [['c 42']]);
  for (const sel of ['#answerBtn', '#rejectBtn', '#openBtn', '#hideBtn']) await page.click(sel);
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  await until(page, () => window.__host.callsOf('PopupAction').length === 6);
  assert.deepEqual(await callsOf(page, 'PopupAction'), [
    ['answer', 'c 42'], ['reject', 'c 42'], ['open', 'c 42'], ['close', 'c 42'], ['answer', 'c 42'], ['reject', 'c 42'],
  ]);
  await page.closeAll();
});

test('a failed lookup keeps the first content, is logged, and the buttons still act', async () => {
  const page = await rig.open('popup.html#c3', { fail: { PopupInfo: 'sem janela' } }, { ...SIZE, started: false });
  await until(page, () => window.__host.callsOf('Log').length > 0);
  assert.match((await callsOf(page, 'Log'))[0][0], /^promise: RuntimeError: sem janela/);
  assert.deepEqual(await shown(page), { label: 'Chamada recebida', avatar: '?', name: '—', sub: '' });
  await page.click('#answerBtn');
  await until(page, () => window.__host.callsOf('PopupAction').length === 1);
  assert.deepEqual(await callsOf(page, 'PopupAction'), [['answer', 'c3']]);
  await page.closeAll();
});

test('theme and accent from the popup info and from later settings events', async () => {
  const page = await rig.open('popup.html#c1', {
    popupInfo: { call: callInfo(), settings: { app: { theme: 'light', accentColor: '#6366f1' } } },
  }, SIZE);
  const look = () => page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    accent: document.documentElement.style.getPropertyValue('--accent'),
    bg: getComputedStyle(document.querySelector('.card')).backgroundColor,
  }));
  assert.deepEqual(await look(), { theme: 'light', accent: '#059669', bg: 'rgba(255, 255, 255, 0.96)' });
  await emit(page, 'settings', { app: { theme: 'dark', accentColor: '#aa00ff' } });
  assert.deepEqual(await look(), { theme: 'dark', accent: '#aa00ff', bg: 'rgba(23, 26, 35, 0.97)' });
  await emit(page, 'settings', { app: { theme: 'system', accentColor: '' } });
  assert.deepEqual((await look()).theme, null);
  await page.closeAll();
});

test('the ringing timer counts whole seconds', async () => {
  const page = await rig.open('popup.html#c1', { popupInfo: { call: callInfo(), settings: null } }, SIZE);
  await until(page, () => /^Tocando há [1-9]\d*s$/.test(document.querySelector('#timer').textContent), undefined, 3000);
  await settle(page, 10);
  await page.closeAll();
});

test('a page loaded ahead of any call waits hidden and starts when the fragment names its call', async () => {
  const page = await rig.open('popup.html', { popupInfo: { call: callInfo({ number: '4050', name: 'Diego' }), settings: null } },
    { ...SIZE, started: false });
  await settle(page, 1200);
  await page.click('#answerBtn');
  await page.keyboard.press('Escape');
  assert.deepEqual(await shown(page), { label: 'Chamada recebida', avatar: '?', name: '—', sub: '' });
  assert.equal(await page.$eval('#timer', (e) => e.textContent), '', 'no ringing time before a call');
  assert.deepEqual(await callsOf(page, 'PopupInfo'), []);
  assert.deepEqual(await callsOf(page, 'PopupAction'), []);

  // Given with its content the page needs no question to the shell.
  await emit(page, 'popup-fragment', { fragment: '#c%2077', content: { call: callInfo({ number: '4051', name: 'Bia', extra: { waiting: true } }), settings: null } });
  await until(page, () => document.documentElement.dataset.started === 'true');
  assert.deepEqual(await shown(page), { label: 'Chamada em espera', avatar: 'B', name: 'Bia', sub: '4051' });
  assert.deepEqual(await callsOf(page, 'PopupInfo'), []);
  assert.equal(await page.evaluate(() => location.hash), '#c%2077');
  assert.ok(Number(await page.evaluate(() => document.documentElement.dataset.filledAt)) > 0);
  await page.click('#answerBtn');
  await until(page, () => window.__host.callsOf('PopupAction').length === 1);
  assert.deepEqual(await callsOf(page, 'PopupAction'), [['answer', 'c 77']]);
  await page.closeAll();
});

test('a page whose call ended waits again and serves the next call as a fresh page would', async () => {
  const page = await rig.open('popup.html', { popupInfo: { call: callInfo(), settings: null } }, { ...SIZE, started: false });
  const waiting = await shown(page);
  const entries = await page.evaluate(() => history.length);
  const calls = [['#c1', callInfo({ number: '4050', name: 'Diego' }), 'c1', 'D'],
    ['#c2', callInfo({ number: '4051', name: 'Bia', extra: { waiting: true } }), 'c2', 'B']];
  for (const [served, [fragment, call, id, avatar]] of calls.entries()) {
    await emit(page, 'popup-fragment', { fragment, content: { call, settings: null } });
    await until(page, () => document.documentElement.dataset.started === 'true');
    assert.equal((await shown(page)).avatar, avatar);
    assert.equal(await page.evaluate(() => location.hash), fragment);
    await until(page, () => /^Tocando há [1-9]\d*s$/.test(document.querySelector('#timer').textContent), undefined, 3000);
    await page.click('#answerBtn');
    await until(page, (n) => window.__host.callsOf('PopupAction').length === n, served + 1);
    assert.deepEqual((await callsOf(page, 'PopupAction')).at(-1), ['answer', id]);

    await emit(page, 'popup-reset', null);
    assert.deepEqual(await shown(page), waiting, `${id}: the caller is gone once the call ended`);
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.started), undefined);
    await settle(page, 1200);
    assert.equal(await page.$eval('#timer', (e) => e.textContent), '', `${id}: no ringing time between calls`);
    await page.keyboard.press('Enter');
    await settle(page, 50);
    assert.equal((await callsOf(page, 'PopupAction')).length, served + 1, 'a waiting page acts on no call');
  }
  assert.equal(await page.evaluate(() => history.length), entries, 'the calls served add no history entries');
  assert.deepEqual(await callsOf(page, 'PopupInfo'), []);
  await page.closeAll();
});
