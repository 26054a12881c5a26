import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, callsOf, emit, toasts, until, settle } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

const field = (page) => page.$eval('#dialInput', (e) => e.value);
const activeView = (page) => page.$eval('.view.active', (e) => e.dataset.view);
const tones = async (page) => (await callsOf(page, 'KeypadTone')).map((a) => a[0]).join('');

async function pressKey(page, key, holdMs = 0) {
  const box = await (await page.$(`#dialKeypad .key[data-key="${key}"]`)).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  if (holdMs) await settle(page, holdMs);
  await page.mouse.up();
}

const outgoing = (number, start) => ({ id: `c-${start}`, number, name: '', direction: 'out', missed: false, rejected: false, dnd: false, cause: '', start, duration: 0 });

test('keypad inserts at the cursor with a key tone; long press on 0 gives +', async () => {
  const page = await rig.open('index.html');
  for (const k of ['1', '2', '3']) await pressKey(page, k);
  assert.equal(await field(page), '123');
  // Replace the selected "2" in the middle.
  await page.$eval('#dialInput', (e) => e.setSelectionRange(1, 2));
  await pressKey(page, '9');
  assert.equal(await field(page), '193');
  assert.deepEqual(await page.$eval('#dialInput', (e) => [e.selectionStart, document.activeElement === e]), [2, true]);

  await page.$eval('#dialInput', (e) => { e.value = ''; });
  await pressKey(page, '0', 750);
  assert.equal(await field(page), '+', 'long press: "+" and no "0"');
  // Down and up in one task: on a busy machine the long press could otherwise fire in between.
  await page.$eval('#dialKeypad .key[data-key="0"]', (key) => {
    key.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }));
    key.dispatchEvent(new PointerEvent('pointerup', { button: 0, bubbles: true }));
  });
  assert.equal(await field(page), '+0', 'short press: "0"');
  assert.equal(await tones(page), '1239+0');
  await page.closeAll();
});

test('leaving a key with the button down sends nothing', async () => {
  const page = await rig.open('index.html');
  // Press and leave in one task: on a busy machine the long press could otherwise fire in between.
  await page.$eval('#dialKeypad .key[data-key="0"]', (key) => {
    key.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }));
    key.dispatchEvent(new PointerEvent('pointerleave'));
  });
  await settle(page, 750);
  await page.$eval('#dialKeypad', (pad) => pad.dispatchEvent(new PointerEvent('pointerup', { button: 0, bubbles: true })));
  assert.equal(await field(page), '');
  assert.equal(await tones(page), '');
  await page.closeAll();
});

test('typing: digits play key tones, letters do not, Enter dials', async () => {
  const page = await rig.open('index.html');
  await page.focus('#dialInput');
  await page.keyboard.type('4a0*#');
  assert.equal(await tones(page), '40*#');
  await page.keyboard.press('Enter');
  await until(page, () => window.__host.callsOf('Dial').length === 1);
  assert.deepEqual(await callsOf(page, 'Dial'), [['4a0*#']]);
  await page.closeAll();
});

test('dialling: success stores lastDialed and clears; failure shows the message', async () => {
  const page = await rig.open('index.html');
  await page.type('#dialInput', '  2001 ');
  await page.evaluate(() => window.__host.fail('Dial', 'telefone não registrado'));
  await page.click('#callBtn');
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await toasts(page), [{ text: 'Não foi possível ligar: telefone não registrado', error: true }]);
  assert.equal(await field(page), '  2001 ', 'failed dial keeps the field');
  assert.equal(await page.evaluate(() => localStorage.getItem('lastDialed')), null);

  await page.evaluate(() => window.__host.answer('Dial', () => {
    window.__host.emit('call', { id: 'c7', direction: 'out', number: '2001', name: '', state: 'calling', startTime: Date.now(), answerTime: 0, endTime: 0 });
    return 'c7';
  }));
  await page.click('#callBtn');
  await until(page, () => document.querySelector('.view.active').dataset.view === 'call');
  assert.deepEqual((await callsOf(page, 'Dial'))[1], ['2001']);
  assert.equal(await page.evaluate(() => localStorage.getItem('lastDialed')), '2001');
  assert.equal(await field(page), '');
  await page.closeAll();
});

test('a double press of the call button places one call', async () => {
  const page = await rig.open('index.html');
  await page.type('#dialInput', '2001');
  const held = await page.evaluateHandle(() => {
    window.__host.lateMs = 500;
    return window.__host.hold('Dial');
  });
  await page.click('#callBtn', { count: 2 });
  await page.keyboard.press('Enter');
  await page.evaluate((h) => {
    window.__host.lateMs = 0;
    return h.release('c9');
  }, held);
  await until(page, () => document.querySelector('#dialInput').value === '');
  await page.type('#dialInput', '2002');
  await page.keyboard.press('Enter');
  await until(page, () => window.__host.callsOf('Dial').length === 2);
  assert.deepEqual(await callsOf(page, 'Dial'), [['2001'], ['2002']]);
  await page.closeAll();
});

test('a double press of a pickup button pulls one call; the next press after the answer pulls again', async () => {
  for (const [button, ext] of [['#pickupGroupBtn', ''], ['#pickupExtBtn', '4006']]) {
    const page = await rig.open('index.html');
    await page.type('#dialInput', '4006');
    const held = await page.evaluateHandle(() => window.__host.hold('Pickup'));
    await page.click(button, { count: 2 });
    await page.click(button);
    await page.evaluate((h) => h.reject('nenhuma chamada para puxar'), held);
    await until(page, () => window.__toastLog.length === 1);
    await page.click(button);
    await until(page, () => window.__host.callsOf('Pickup').length === 2);
    assert.deepEqual(await callsOf(page, 'Pickup'), [[ext], [ext]], button);
    await page.closeAll();
  }
});

test('call button with an empty field fills in the newest outgoing number without dialling', async () => {
  const empty = await rig.open('index.html');
  await empty.click('#callBtn');
  await settle(empty, 50);
  assert.equal(await field(empty), '');
  assert.deepEqual(await callsOf(empty, 'Dial'), []);
  await empty.closeAll();

  const history = [
    { ...outgoing('4001', 3), direction: 'in' },
    outgoing('5002', 2),
    outgoing('6003', 1),
  ];
  const page = await rig.open('index.html', { storage: { history } });
  await page.click('#callBtn');
  await until(page, () => document.querySelector('#dialInput').value === '5002');
  assert.deepEqual(await callsOf(page, 'Dial'), []);
  await page.closeAll();
});

test('redial: lastDialed first, else the newest outgoing entry, else a notice', async () => {
  const cases = [
    [{ lastDialed: '7007', history: [outgoing('5002', 2)] }, [['7007']], []],
    [{ history: [outgoing('5002', 2)] }, [['5002']], []],
    [{}, [], [{ text: 'Nenhum número discado ainda', error: false }]],
  ];
  for (const [storage, dials, notices] of cases) {
    const page = await rig.open('index.html', { storage });
    await page.click('#redialBtn');
    // What the click brings (a call, or a notice) may come after the click's task.
    await until(page, ([d, n]) => window.__host.callsOf('Dial').length === d && window.__toastLog.length === n,
      [dials.length, notices.length]);
    await settle(page, 60);  // and nothing more
    assert.deepEqual(await callsOf(page, 'Dial'), dials, JSON.stringify(storage));
    assert.deepEqual(await toasts(page), notices);
    await page.closeAll();
  }
});

test('paste strips a link scheme and ignores an empty clipboard', async () => {
  const page = await rig.open('index.html');
  const cases = [
    ['  SIP:2001@pbx.local ', '2001@pbx.local'],
    ['tel:+551130000000', '+551130000000'],
    ['callto:alice', 'alice'],
    ['sips:bob@x', 'bob@x'],
    ['4001', '4001'],
  ];
  for (const [clip, expected] of cases) {
    await page.evaluate((c) => { window.__host.state.clipboard = c; }, clip);
    await page.click('#pasteBtn');
    await until(page, (e) => document.querySelector('#dialInput').value === e, expected);
  }
  await page.evaluate(() => { window.__host.state.clipboard = '   '; });
  await page.click('#pasteBtn');
  await settle(page, 50);
  assert.equal(await field(page), '4001', 'an empty clipboard leaves the field');
  await page.closeAll();
});

test('pickup: group, extension from the field digits, empty extension notice, failure text', async () => {
  const page = await rig.open('index.html');
  await page.click('#pickupExtBtn');
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await toasts(page), [{ text: 'Digite o ramal que está tocando e toque em "Puxar ramal"', error: false }]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dialInput');

  await page.type('#dialInput', 'ramal 40-06');
  await page.click('#pickupExtBtn');
  await until(page, () => window.__host.callsOf('Pickup').length === 1);
  await page.click('#pickupGroupBtn');
  await until(page, () => window.__host.callsOf('Pickup').length === 2);
  assert.deepEqual(await callsOf(page, 'Pickup'), [['4006'], ['']]);

  await page.evaluate(() => window.__host.fail('Pickup', 'nenhuma chamada para puxar'));
  await page.click('#pickupGroupBtn');
  await until(page, () => window.__toastLog.length === 2);
  assert.equal((await toasts(page))[1].text, 'Não foi possível puxar a ligação: nenhuma chamada para puxar');
  await page.closeAll();
});

test('suggestions: by name or digits, at most four, chosen by click', async () => {
  const contacts = [
    { id: '1', name: 'Ana Souza', number: '4001', company: '' },
    { id: '2', name: 'Mariana', number: '(11) 4002-1234', company: '' },
    { id: '3', name: 'Bruno', number: '4003', company: '' },
    { id: '4', name: 'Carla', number: '5004', company: '' },
    { id: '5', name: 'Diana', number: '4005', company: '' },
    { id: '6', name: 'Eva', number: '4006', company: '' },
  ];
  const page = await rig.open('index.html', { storage: { contacts } });
  const chips = () => page.$$eval('#chips .chip', (els) => els.map((e) => e.textContent));
  const cases = [
    ['a', []],
    ['AN', ['Ana Souza · 4001', 'Mariana · (11) 4002-1234', 'Diana · 4005']],
    ['400', ['Ana Souza · 4001', 'Mariana · (11) 4002-1234', 'Bruno · 4003', 'Diana · 4005']],
    ['40-02', ['Mariana · (11) 4002-1234']],
  ];
  for (const [typed, expected] of cases) {
    await page.$eval('#dialInput', (e) => { e.value = ''; });
    await page.type('#dialInput', typed);
    assert.deepEqual(await chips(), expected, typed);
  }
  await page.click('#chips .chip');
  assert.equal(await field(page), '(11) 4002-1234');
  assert.deepEqual(await chips(), []);
  await page.closeAll();
});

test('backspace removes one character; a double click empties the field', async () => {
  const page = await rig.open('index.html');
  await page.type('#dialInput', '12345');
  await page.click('#backspaceBtn');
  assert.equal(await field(page), '1234');
  await page.click('#backspaceBtn', { count: 2 });
  assert.equal(await field(page), '');
  await page.closeAll();
});

test('a long dial target (a followed sip: link) is shown whole, from its start', async () => {
  const page = await rig.open('index.html');
  const shownWhole = () => page.$eval('#dialInput', (e) => e.scrollWidth <= e.clientWidth && e.scrollLeft === 0);
  for (const target of ['sip:1003@127.0.0.1', 'sip:4321@pabx.exemplo']) {
    await emit(page, 'dial', target);
    await until(page, (t) => document.querySelector('#dialInput').value === t, target);
    await settle(page, 80);  // the focus comes 50 ms after the view shows
    assert.equal(await shownWhole(), true, target);
  }
  // A short number keeps the large figures.
  await emit(page, 'dial', '4001');
  await until(page, () => document.querySelector('#dialInput').value === '4001');
  assert.equal(await page.$eval('#dialInput', (e) => getComputedStyle(e).fontSize), '26px');
  await page.closeAll();
});
