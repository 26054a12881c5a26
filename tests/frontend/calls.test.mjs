import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, callsOf, emit, text, visible, toasts, settle, until, callInfo } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

const activeView = (page) => page.$eval('.view.active', (e) => e.dataset.view);
const otherRows = (page) => page.$$eval('#otherCalls .other', (els) => els.map((e) => ({
  name: e.querySelector('.other-name').textContent,
  state: e.querySelector('.other-state').textContent,
  buttons: Array.from(e.querySelectorAll('button'), (b) => b.textContent),
})));
const history = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('history') || '[]'));

test('an incoming call shows the call view with answer and reject; answer picks the ringing call', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'incoming', callInfo({ extra: { waiting: false } }));
  assert.equal(await activeView(page), 'call');
  assert.equal(await text(page, '#callName'), 'Ana Souza');
  assert.equal(await text(page, '#callSub'), '4001');
  assert.equal(await text(page, '#callState'), 'Chamada recebida…');
  assert.equal(await visible(page, '#incomingActions'), true);
  assert.equal(await visible(page, '#hangupRow'), false);
  assert.equal(await visible(page, '#callControls'), false);
  assert.equal(await page.$eval('.tab[data-view="call"]', (t) => t.hidden), false);
  await page.click('#answerBtn');
  await page.click('#rejectBtn');
  await until(page, () => window.__host.callsOf('Reject').length === 1);
  assert.deepEqual(await callsOf(page, 'Answer'), [['c1']]);
  assert.deepEqual(await callsOf(page, 'Reject'), [['c1']]);
  await page.closeAll();
});

test('a second call ringing during an established call is listed without switching the view', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now() - 3000, direction: 'out', number: '2001', name: '' }));
  await page.click('.tab[data-view="history"]');
  await emit(page, 'incoming', callInfo({ id: 'c2', number: '4050', name: 'Diego', extra: { waiting: true } }));
  assert.equal(await activeView(page), 'history');
  await page.click('.tab[data-view="call"]');
  assert.equal(await text(page, '#callTabLabel'), 'Chamadas (2)');
  assert.equal(await text(page, '#callName'), '2001');
  assert.equal(await text(page, '#callSub'), 'Chamada efetuada');
  assert.deepEqual(await otherRows(page), [{ name: 'Diego', state: 'Tocando', buttons: ['Atender', 'Recusar'] }]);
  await page.click('#otherCalls button:first-child');
  await until(page, () => window.__host.callsOf('Answer').length === 1);
  assert.deepEqual(await callsOf(page, 'Answer'), [['c2']]);
  await page.closeAll();
});

test('a press that spans statistics and snapshots keeps its click; only what changed is rewritten', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now() - 3000, direction: 'out', number: '2001', name: '' }));
  await emit(page, 'incoming', callInfo({ id: 'c2', number: '4050', name: 'Diego', extra: { waiting: true } }));
  await page.click('.tab[data-view="call"]');
  await emit(page, 'stats', { id: 'c1', codec: 'PCMU', rx: 100, tx: 100, lost: 0, lossPct: 0, jitterMs: 3 });
  await until(page, () => document.querySelector('.badge-quality'));  // drawn with the next tick
  const box = await (await page.$('#otherCalls button[data-act="answer"]')).boundingBox();
  // Count every rewrite of the call screen from here on.
  await page.evaluate(() => {
    window.__rewrites = [];
    new MutationObserver((records) => {
      for (const r of records) window.__rewrites.push(r.target.id || r.target.className || r.target.nodeName);
    }).observe(document.querySelector('#view-call'), { childList: true, subtree: true, characterData: true });
  });
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await emit(page, 'stats', { id: 'c1', codec: 'PCMU', rx: 200, tx: 200, lost: 0, lossPct: 0, jitterMs: 3 });
  await emit(page, 'stats', { id: 'c1', codec: 'PCMU', rx: 300, tx: 300, lost: 3, lossPct: 1, jitterMs: 3 });
  await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now() - 3000, direction: 'out', number: '2001', name: '' }));
  await emit(page, 'incoming', callInfo({ id: 'c2', number: '4050', name: 'Diego', extra: { waiting: true } }));
  await settle(page, 50);
  await page.mouse.up();
  await until(page, () => window.__host.callsOf('Answer').length === 1);
  assert.deepEqual(await callsOf(page, 'Answer'), [['c2']]);
  const rewrites = await page.evaluate(() => window.__rewrites.filter((t) => t !== 'callState'));
  // The first report changed only the tooltip's counts; the second changed the badge's text.
  assert.deepEqual(rewrites, ['callBadges'], 'only the quality badge changed');
  assert.equal(await page.$eval('.badge-quality', (e) => e.title),
    'Recebidos 300 · enviados 300 · perdidos 3 (1%) · jitter 3 ms');
  await page.closeAll();
});

test('ended: written once, late snapshots do not revive the call, the view falls back', async () => {
  const page = await rig.open('index.html');
  const call = callInfo({ state: 'active', answerTime: Date.now() - 2500, startTime: 1700000000000 });
  await emit(page, 'call', call);
  assert.equal(await activeView(page), 'call');
  const final = { ...call, state: 'ended', endTime: call.answerTime + 2500 };
  await emit(page, 'ended', final);
  await emit(page, 'ended', final);
  await emit(page, 'call', { ...call, state: 'active' });
  await emit(page, 'incoming', { ...call, state: 'ringing' });
  await settle(page, 50);
  assert.equal((await history(page)).length, 1);
  assert.equal(await activeView(page), 'dialer');
  assert.equal(await page.$eval('.tab[data-view="call"]', (t) => t.hidden), true);
  await emit(page, 'navigate', 'call');
  assert.equal(await activeView(page), 'dialer');
  await page.closeAll();
});

test('ended notices: outgoing failure cause, user cancel, missed count', async () => {
  const page = await rig.open('index.html');
  const cases = [
    [callInfo({ id: 'o1', direction: 'out', state: 'calling', cause: 'Ocupado' }), 'Chamada encerrada: Ocupado', 0],
    [callInfo({ id: 'o2', direction: 'out', state: 'calling', cause: '' }), null, 0],
    [callInfo({ id: 'o3', direction: 'out', state: 'active', answerTime: Date.now() - 1000, cause: 'Tempo esgotado' }), null, 0],
    [callInfo({ id: 'i1', missed: true }), null, 1],
    [callInfo({ id: 'i2', missed: true }), null, 2],
  ];
  for (const [info, notice, missed] of cases) {
    await page.evaluate(() => { window.__toastLog.length = 0; });
    await emit(page, 'call', info);
    await emit(page, 'ended', { ...info, state: 'ended', endTime: Date.now() });
    await until(page, (id) => JSON.parse(localStorage.getItem('history') || '[]').some((e) => e.id.startsWith(`${id}-`)), info.id);
    const shown = await toasts(page);
    assert.deepEqual(shown, notice ? [{ text: notice, error: true }] : [], info.id);
    assert.equal(await page.evaluate(() => localStorage.getItem('missedUnseen') || '0'), String(missed));
    assert.equal(await page.$eval('#missedCount', (e) => (e.hidden ? '0' : e.textContent)), String(missed));
  }
  await page.click('.tab[data-view="history"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('missedUnseen')), '0');
  assert.equal(await page.$eval('#missedCount', (e) => e.hidden), true);
  await page.closeAll();
});

test('quality badge thresholds', async () => {
  const page = await rig.open('index.html');
  const cases = [
    [null, null],
    [{ rx: 0, tx: 50, lost: 0, lossPct: 0, jitterMs: 0 }, null],
    [{ rx: 0, tx: 51, lost: 0, lossPct: 0, jitterMs: 0 }, ['red', 'Sem áudio recebido']],
    [{ rx: 100, tx: 100, lost: 0, lossPct: 0.9, jitterMs: 29.9 }, ['green', '● Boa · 0.9% · 30 ms']],
    [{ rx: 100, tx: 100, lost: 1, lossPct: 1.0, jitterMs: 10 }, ['amber', '● Regular · 1% · 10 ms']],
    [{ rx: 100, tx: 100, lost: 0, lossPct: 0.5, jitterMs: 30 }, ['amber', '● Regular · 0.5% · 30 ms']],
    [{ rx: 100, tx: 100, lost: 0, lossPct: 4.9, jitterMs: 59.4 }, ['amber', '● Regular · 4.9% · 59 ms']],
    [{ rx: 100, tx: 100, lost: 5, lossPct: 5, jitterMs: 1 }, ['red', '● Ruim · 5% · 1 ms']],
    [{ rx: 100, tx: 100, lost: 0, lossPct: 0, jitterMs: 60 }, ['red', '● Ruim · 0% · 60 ms']],
  ];
  const got = await page.evaluate(async (list) => {
    const { qualityBadge } = await import('./calls.js');
    return list.map(([s]) => {
      const b = qualityBadge(s);
      return b && [b.level, b.text];
    });
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[1]));

  // On screen, with its title, for the active call only.
  await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now(), codec: 'PCMU', secure: true }));
  // Drawn with the next tick of the duration, so that the screen changes once a second, not on its own.
  const drawnAtOnce = await page.evaluate((stats) => {
    window.__host.emit('stats', stats);
    return document.querySelector('.badge-quality') !== null;
  }, { id: 'c1', codec: 'PCMU', rx: 1000, tx: 1001, lost: 3, lossPct: 0.3, jitterMs: 12.46 });
  assert.equal(drawnAtOnce, false);
  await until(page, () => document.querySelector('.badge-quality'));
  const badge = await page.$eval('.badge-quality', (e) => [e.textContent, e.title]);
  assert.deepEqual(badge, ['● Boa · 0.3% · 12 ms', 'Recebidos 1000 · enviados 1001 · perdidos 3 (0.3%) · jitter 12.46 ms']);
  assert.deepEqual(await page.$$eval('#callBadges .badge', (els) => els.map((e) => e.textContent)), ['PCMU', '● Boa · 0.3% · 12 ms']);
  // The padlock is one of the page's own drawings: no emoji font is needed to see it.
  assert.deepEqual(await page.$eval('#callBadges .badge', (e) => [e.querySelectorAll('.badge-lock svg').length, e.querySelector('.badge-lock').title]),
    [1, 'Mídia criptografada']);
  await page.closeAll();
});

test('a received count that stops growing shows "Sem áudio recebido" until packets come again', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now(), codec: 'PCMU' }));
  const good = '● Boa · 0% · 2 ms';
  const steps = [  // [received, sent, badge]: the counts are the call's whole length
    [100, 100, good],
    [200, 200, good],
    [200, 300, 'Sem áudio recebido'],  // no packet since the report before
    [200, 400, 'Sem áudio recebido'],
    [300, 500, good],
  ];
  for (const [rx, tx, want] of steps) {
    await emit(page, 'stats', { id: 'c1', codec: 'PCMU', rx, tx, lost: 0, lossPct: 0, jitterMs: 2 });
    // Drawn with the next tick of the duration.
    await until(page, (w) => document.querySelector('.badge-quality')?.textContent === w, want)
      .catch(async () => {
        const shown = await page.$eval('#callBadges', (e) => e.textContent);
        assert.fail(`after rx ${rx}, tx ${tx}: the badges read "${shown}", not "${want}"`);
      });
  }
  await page.closeAll();
});

// A call's duration as the page shows it: at least `least` seconds, at most the time since `answered` (a busy
// machine may take seconds between the snapshot and the look).
function assertDuration(shown, prefix, answered, least) {
  const m = shown.match(new RegExp(`^${prefix}(\\d\\d):(\\d\\d)$`));
  assert.ok(m, `"${shown}" is not "${prefix}mm:ss"`);
  const seconds = Number(m[1]) * 60 + Number(m[2]);
  const most = Math.floor((Date.now() - answered) / 1000);
  assert.ok(seconds >= least && seconds <= most, `"${shown}": not between ${least} and ${most} s`);
}

test('state line, badges and control states follow the snapshot', async () => {
  const page = await rig.open('index.html');
  const controls = () => page.$$eval('#callControls .ctl', (els) => els.map((e) => `${e.textContent}${e.disabled ? ':off' : ''}${e.classList.contains('on') ? ':on' : ''}`));
  await emit(page, 'call', callInfo({ direction: 'out', state: 'calling' }));
  assert.equal(await text(page, '#callState'), 'Chamando…');
  assert.deepEqual(await controls(), ['Mudo:off', 'Teclado', 'Espera:off', 'Transferir:off', 'Gravar:off', 'Nova']);
  const answered = Date.now() - 65000;
  await emit(page, 'call', callInfo({ direction: 'out', state: 'held', answerTime: answered, muted: true, recording: true }));
  assertDuration(await text(page, '#callState'), 'Em espera · ', answered, 65);
  assert.deepEqual(await page.$$eval('#callBadges .badge', (els) => els.map((e) => e.textContent)), ['Mudo', 'Em espera', '● Gravando']);
  assert.deepEqual(await controls(), ['Mudo:on', 'Teclado', 'Espera:on', 'Transferir', 'Gravar:on', 'Nova']);
  await emit(page, 'call', callInfo({ direction: 'out', state: 'weird-state' }));
  assert.equal(await text(page, '#callState'), 'weird-state');
  await page.closeAll();
});

test('in-call keypad: DTMF to the current call, display keeps the last 18; typed digits outside fields too', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'call', callInfo({ id: 'c5', state: 'active', answerTime: Date.now() }));
  await page.click('#ctlKeypad');
  assert.equal(await visible(page, '#dtmfPanel'), true);
  const keys = '1234567890*#123456'.split('').concat(['7', '8']);
  for (const k of keys) await page.click(`#callKeypad .key[data-key="${k}"]`);
  assert.equal(await text(page, '#dtmfDisplay'), keys.join('').slice(-18));
  assert.equal((await callsOf(page, 'SendDTMF')).length, 20);
  assert.deepEqual((await callsOf(page, 'SendDTMF'))[0], ['1', 'c5']);

  // Typed keys while the call view is shown, with the panel closed.
  await page.click('#ctlKeypad');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.type('9#');
  // Digits typed into the transfer field are not DTMF.
  await page.click('#ctlTransfer');
  await until(page, () => document.activeElement.id === 'transferInput');
  await page.keyboard.type('200');
  const sent = (await callsOf(page, 'SendDTMF')).map((a) => a[0]).join('');
  assert.equal(sent, `${keys.join('')}9#`);
  await page.closeAll();
});

test('transfer: blind with failure text, attended list and order of identifiers', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'call', callInfo({ id: 'c1', name: 'Ana', state: 'held', answerTime: Date.now() }));
  await emit(page, 'call', callInfo({ id: 'c2', name: 'Bia', number: '4002', state: 'active', answerTime: Date.now() }));
  await emit(page, 'call', callInfo({ id: 'c3', name: 'Caio', number: '4003', direction: 'out', state: 'calling' }));
  await page.evaluate(() => window.__host.answer('ActiveCall', () => 'c2'));
  await emit(page, 'call', callInfo({ id: 'c2', name: 'Bia', number: '4002', state: 'active', answerTime: Date.now() }));
  await page.click('#ctlTransfer');
  assert.deepEqual(await page.$$eval('#attendedList button', (els) => els.map((e) => e.textContent)), ['Conectar Bia com Ana']);
  assert.equal(await text(page, '#attendedList .hint'), 'Transferência assistida (conecta as duas chamadas):');

  await page.evaluate(() => window.__host.fail('AttendedTransfer', 'REFER recusado'));
  await page.click('#attendedList button');
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await callsOf(page, 'AttendedTransfer'), [['c1', 'c2']]);
  assert.equal((await toasts(page))[0].text, 'Falha na transferência assistida: REFER recusado');
  assert.equal(await visible(page, '#transferPanel'), false);

  await page.click('#ctlTransfer');
  await page.click('#transferGo');
  assert.deepEqual(await callsOf(page, 'Transfer'), [], 'empty target: nothing');
  await page.evaluate(() => window.__host.fail('Transfer', 'destino inválido'));
  await page.type('#transferInput', ' 3001 ');
  await page.keyboard.press('Enter');
  await until(page, () => window.__toastLog.length === 2);
  assert.deepEqual(await callsOf(page, 'Transfer'), [['3001', 'c2']]);
  assert.equal((await toasts(page))[1].text, 'Falha na transferência: destino inválido');
  assert.equal(await page.$eval('#transferInput', (e) => e.value), '');
  await page.closeAll();
});

test('controls: hold and record failures show notices; Nova holds an active call, opens the dial pad and tells a failed hold', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now() }));
  await page.evaluate(() => {
    window.__host.fail('ToggleHold', 're-INVITE falhou');
    window.__host.fail('ToggleRecording', 'pasta sem permissão');
  });
  await page.click('#ctlHold');
  await page.click('#ctlRecord');
  await until(page, () => window.__toastLog.length === 2);
  assert.deepEqual((await toasts(page)).map((t) => t.text), ['Não foi possível colocar ou tirar de espera: re-INVITE falhou', 'Não foi possível gravar a chamada: pasta sem permissão']);
  await page.click('#ctlMute');
  await page.click('#ctlAdd');
  await until(page, () => window.__host.callsOf('ToggleHold').length === 2);
  assert.equal(await activeView(page), 'dialer');
  assert.deepEqual(await callsOf(page, 'ToggleMute'), [['c1']]);
  // The core tells a failed hold only in its answer: the call the user left stays active, and the page says so.
  await until(page, () => window.__toastLog.length === 3);
  assert.deepEqual((await toasts(page))[2], { text: 'Não foi possível colocar ou tirar de espera: re-INVITE falhou', error: true });
  await page.click('.tab[data-view="call"]');
  await page.click('#hangupBtn');
  await until(page, () => window.__host.callsOf('Hangup').length === 1);
  assert.deepEqual(await callsOf(page, 'Hangup'), [['c1']]);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});

test('hostile names are shown as text everywhere', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const page = await rig.open('index.html', {
    storage: { contacts: [{ id: '1', name: `${evil} & "co"`, number: '999', company: `<b>${evil}</b>` }] },
  });
  await emit(page, 'call', callInfo({ id: 'c1', name: evil, number: `<i>${evil}</i>`, state: 'active', answerTime: Date.now(), codec: '<b>X</b>' }));
  await emit(page, 'call', callInfo({ id: 'c2', name: 'x', number: '999', state: 'held', answerTime: Date.now() }));
  await page.click('#ctlTransfer');
  await emit(page, 'ended', callInfo({ id: 'c3', name: evil, number: '12', state: 'ended', missed: true }));
  await emit(page, 'error', evil);
  await page.click('.tab[data-view="history"]');
  await page.click('.tab[data-view="contacts"]');
  await page.click('.tab[data-view="dialer"]');
  await page.type('#dialInput', '99');
  await settle(page, 100);
  const found = await page.evaluate(() => ({
    pwned: window.__pwned || 0,
    imgs: document.querySelectorAll('img:not(.logo):not(.about-icon)').length,
    name: document.querySelector('#callName').textContent,
    other: document.querySelector('#otherCalls .other-name').textContent,
    attended: document.querySelector('#attendedList button').textContent,
    history: document.querySelector('#historyList .row-name').textContent,
    contact: document.querySelector('#contactList .row-name').textContent,
    chip: document.querySelector('#chips .chip').textContent,
  }));
  assert.equal(found.pwned, 0);
  assert.equal(found.imgs, 0);
  assert.equal(found.name, evil);
  assert.equal(found.other, `${evil} & "co"`);
  assert.equal(found.attended, `Conectar ${evil} com ${evil} & "co"`);
  assert.equal(found.history, evil);
  assert.equal(found.contact, `${evil} & "co"`);
  assert.equal(found.chip, `${evil} & "co" · 999`);
  await page.closeAll();
});

test('while the page is hidden nothing is redrawn; showing it writes the duration and badges at once', async () => {
  const page = await rig.open('index.html');
  const answered = Date.now() - 65000;
  await emit(page, 'call', callInfo({ state: 'active', answerTime: answered, direction: 'in' }));
  assert.equal(await activeView(page), 'call');
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  await page.evaluate(() => {
    window.__rewrites = 0;
    new MutationObserver((records) => { window.__rewrites += records.length; })
      .observe(document.querySelector('#view-call'), { childList: true, subtree: true, characterData: true });
  });
  await emit(page, 'stats', { id: 'c1', codec: 'PCMU', rx: 100, tx: 100, lost: 0, lossPct: 0, jitterMs: 3 });
  await settle(page, 1300);  // longer than one tick of the duration
  assert.equal(await page.evaluate(() => window.__rewrites), 0);

  await setHidden(false);
  assertDuration(await text(page, '#callState'), '', answered, 65);
  assert.match(await text(page, '#callBadges'), /Boa/);
  await page.closeAll();
});

test('the direction of a call is said once: the second line leaves it out while the state line tells it', async () => {
  const cases = [
    [{ state: 'ringing', direction: 'in', number: '4001', name: '' }, '', 'Chamada recebida…'],
    [{ state: 'calling', direction: 'out', number: '4050', name: '' }, '', 'Chamando…'],
    [{ state: 'early', direction: 'out', number: '4050', name: '' }, '', 'Tocando…'],
    [{ state: 'ringing', direction: 'in', number: '4001', name: 'Ana Souza' }, '4001', 'Chamada recebida…'],
    [{ state: 'active', direction: 'out', number: '4050', name: '', answerTime: Date.now() - 3000 }, 'Chamada efetuada', null],
    [{ state: 'held', direction: 'in', number: '4001', name: '', answerTime: Date.now() - 3000 }, 'Chamada recebida', null],
  ];
  for (const [over, sub, state] of cases) {
    const page = await rig.open('index.html');
    await emit(page, over.state === 'ringing' ? 'incoming' : 'call', callInfo(over));
    await page.click('.tab[data-view="call"]');
    const label = `${over.direction} ${over.state} ${over.name}`;
    assert.equal(await text(page, '#callSub'), sub, label);
    assert.equal(await visible(page, '#callSub'), sub !== '', label);
    if (state) assert.equal(await text(page, '#callState'), state, label);
    const party = await page.$eval('.party', (e) => e.innerText);
    for (const said of ['Chamada recebida', 'Chamada efetuada']) {
      assert.ok(party.split(said).length <= 2, `${label}: "${said}" once in ${JSON.stringify(party)}`);
    }
    await page.closeAll();
  }
});

// Whether an element lies whole inside the visible part of the views, without scrolling.
const inSight = (page, sel) => page.$eval(sel, (e) => {
  const r = e.getBoundingClientRect();
  const area = document.querySelector('.views').getBoundingClientRect();
  return r.height > 0 && r.top >= area.top && r.bottom <= area.bottom && r.left >= area.left && r.right <= area.right;
});
const overlaps = (page, a, b) => page.evaluate((x, y) => {
  const [p, q] = [document.querySelector(x), document.querySelector(y)].map((e) => e.getBoundingClientRect());
  if (!p.height || !q.height) return false;
  return p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom;
}, a, b);

test('in the smallest window the call buttons stay in sight, and a notice covers neither them nor the caller', async () => {
  for (const [width, height] of [[260, 380], [360, 560]]) {
    const size = `${width}x${height}`;
    let page = await rig.open('index.html', {}, { width, height });
    assert.ok(await inSight(page, '#callBtn'), `${size}: the dial pad's call button`);
    await page.closeAll();

    page = await rig.open('index.html', {}, { width, height });
    await emit(page, 'call', callInfo({ direction: 'out', state: 'calling', number: '4050', name: '' }));
    await page.click('.tab[data-view="call"]');
    assert.ok(await inSight(page, '#hangupBtn'), `${size}: hang-up while calling`);
    await page.closeAll();

    // A hold nobody answers: one notice, whole in the window.
    page = await rig.open('index.html', {}, { width, height });
    await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now() }));
    await page.click('.tab[data-view="call"]');
    await page.evaluate(() => window.__host.fail('ToggleHold', 'o outro lado não respondeu a tempo; a chamada continua sem espera'));
    await page.click('#ctlHold');
    await until(page, () => window.__toastLog.length === 1);
    await settle(page, 50);
    assert.deepEqual((await toasts(page)).map((t) => t.text),
      ['Não foi possível colocar ou tirar de espera: o outro lado não respondeu a tempo; a chamada continua sem espera']);
    assert.ok(await page.$eval('#toasts .toast', (e) => {
      const r = e.getBoundingClientRect();
      return r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    }), `${size}: the notice in sight`);
    await page.closeAll();

    page = await rig.open('index.html', {}, { width, height });
    await emit(page, 'incoming', callInfo());
    await emit(page, 'error', 'Falha ao colocar em espera: a central recusou (SIP 403: não autorizado)');
    await until(page, () => document.body.classList.contains('has-toasts'));
    await settle(page, 50);
    for (const sel of ['#answerBtn', '#rejectBtn']) assert.ok(await inSight(page, sel), `${size}: ${sel} with a notice`);
    for (const sel of ['#callAvatar', '#callName', '#callState', '#answerBtn', '#rejectBtn']) {
      assert.equal(await overlaps(page, '#toasts .toast', sel), false, `${size}: the notice covers ${sel}`);
    }
    await page.closeAll();
  }
});
