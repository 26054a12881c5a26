import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, callsOf, emit, until } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

const openBridge = () => rig.open('__test__/bridge.html');

// The service methods the core binds, by front-end name (ShowMain and HideMain have none).
const EXPECTED = {
  getSettings: 'GetSettings', setSettings: 'SetSettings', resetSettings: 'ResetSettings', appInfo: 'AppInfo',
  listDevices: 'ListDevices', status: 'Status', calls: 'Calls', activeCall: 'ActiveCall', pendingDial: 'PendingDial',
  reconnect: 'Reconnect', dial: 'Dial', pickup: 'Pickup', answer: 'Answer', reject: 'Reject', hangup: 'Hangup',
  toggleMute: 'ToggleMute', toggleHold: 'ToggleHold', switchTo: 'SwitchTo', sendDTMF: 'SendDTMF', transfer: 'Transfer',
  attendedTransfer: 'AttendedTransfer', toggleRecording: 'ToggleRecording', keypadTone: 'KeypadTone',
  previewRingtone: 'PreviewRingtone', stopRingtone: 'StopRingtone', testOutput: 'TestOutput', popupInfo: 'PopupInfo',
  popupAction: 'PopupAction', pickRingtone: 'PickRingtone', pickFolder: 'PickFolder', openPath: 'OpenPath',
  readClipboard: 'ReadClipboard', saveTextFile: 'SaveTextFile', minimizeWindow: 'MinimiseMain', closeWindow: 'CloseMain',
  quit: 'Quit', checkUpdate: 'CheckUpdate', installUpdate: 'InstallUpdate', log: 'Log',
};

test('window.tesk offers exactly the bound methods plus on, each calling its service method', async () => {
  const page = await openBridge();
  const names = await page.evaluate(() => Object.keys(window.tesk).sort());
  assert.deepEqual(names, [...Object.keys(EXPECTED), 'on'].sort());
  await page.evaluate(async (expected) => {
    for (const name of Object.keys(expected)) await window.tesk[name]();
  }, EXPECTED);
  const called = await page.evaluate(() => window.__host.calls.map((c) => c.fullName));
  assert.deepEqual(called, Object.values(EXPECTED).map((m) => `main.TeskService.${m}`));
  await page.closeAll();
});

test('arguments: missing id becomes "", other missing ones null, extras dropped', async () => {
  const page = await openBridge();
  const cases = [
    ['answer', [], 'Answer', ['']],
    ['hangup', [null], 'Hangup', ['']],
    ['dial', [], 'Dial', [null]],
    ['sendDTMF', ['5'], 'SendDTMF', ['5', '']],
    ['transfer', ['200'], 'Transfer', ['200', '']],
    ['attendedTransfer', ['c2', 'c1'], 'AttendedTransfer', ['c2', 'c1']],
    ['attendedTransfer', ['c2'], 'AttendedTransfer', ['c2', null]],
    ['keypadTone', ['1', 'extra'], 'KeypadTone', ['1']],
    ['popupAction', ['answer'], 'PopupAction', ['answer', '']],
    ['setSettings', [{ calls: { doNotDisturb: true } }], 'SetSettings', [{ calls: { doNotDisturb: true } }]],
    ['saveTextFile', ['a.csv', 'x;y'], 'SaveTextFile', ['a.csv', 'x;y']],
    ['minimizeWindow', ['ignored'], 'MinimiseMain', []],
  ];
  for (const [name, args, method, expected] of cases) {
    const got = await page.evaluate(async (n, a) => {
      window.__host.calls.length = 0;
      await window.tesk[n](...a);
      return window.__host.calls[0];
    }, name, args);
    assert.equal(got.method, method, name);
    assert.deepEqual(got.args, expected, `${name}(${JSON.stringify(args)})`);
  }
  await page.closeAll();
});

test('results are decoded; failures reject as RuntimeError with the core text', async () => {
  const page = await openBridge();
  const out = await page.evaluate(async () => {
    window.__host.answer('Calls', () => [{ id: 'c1' }]);
    window.__host.fail('Dial', 'telefone não registrado');
    const calls = await window.tesk.calls();
    const none = await window.tesk.reconnect();
    let err;
    try {
      await window.tesk.dial('100');
    } catch (e) {
      err = { name: e.name, message: e.message, text: String(e), stack: e.stack.split('\n')[0] };
    }
    return { calls, none, err };
  });
  assert.deepEqual(out.calls, [{ id: 'c1' }]);
  assert.equal(out.none, null);
  assert.deepEqual(out.err, {
    name: 'RuntimeError', message: 'telefone não registrado',
    text: 'RuntimeError: telefone não registrado', stack: 'RuntimeError: telefone não registrado',
  });
  await page.closeAll();
});

test('a failing event handler is logged and keeps receiving events', async () => {
  const page = await openBridge();
  await page.evaluate(() => {
    window.seen = [];
    window.tesk.on('status', (s) => {
      window.seen.push(s.state);
      if (s.state === 'error') throw new Error('desenho falhou');
    });
    window.tesk.on('info', async () => { throw new Error('tarde demais'); });
    window.tesk.on('dial', () => { throw 'texto solto'; }); // eslint-disable-line no-throw-literal
  });
  await emit(page, 'status', { state: 'error', text: 'x' });
  await emit(page, 'status', { state: 'online', text: 'y' });
  await emit(page, 'info', 'oi');
  await emit(page, 'dial', '100');
  await until(page, () => window.__host.callsOf('Log').length >= 3);
  const logs = (await callsOf(page, 'Log')).map((a) => a[0]);
  assert.deepEqual(await page.evaluate(() => window.seen), ['error', 'online']);
  assert.match(logs[0], /^status: Error: desenho falhou\n\s+at /);
  assert.match(logs[1], /^info: Error: tarde demais\n\s+at /);
  assert.equal(logs[2], 'dial: texto solto');
  await page.closeAll();
});

test('script errors and unhandled rejections reach the log', async () => {
  const page = await openBridge();
  await page.evaluate(() => {
    window.__host.fail('Dial', 'sem conta');
    window.tesk.dial('100');
    const s = document.createElement('script');
    s.textContent = 'naoExiste();';
    document.body.appendChild(s);
  });
  await until(page, () => window.__host.callsOf('Log').length >= 2);
  const logs = (await callsOf(page, 'Log')).map((a) => a[0]);
  const scriptLine = logs.find((l) => l.includes('naoExiste'));
  assert.match(scriptLine, /naoExiste is not defined @ .*:\d+$/);
  const promiseLine = logs.find((l) => l.startsWith('promise: '));
  assert.match(promiseLine, /^promise: RuntimeError: sem conta/);
  await page.closeAll();
});

test('a failing Log call does not report itself in a loop', async () => {
  const page = await openBridge();
  await page.evaluate(() => {
    window.__host.fail('Log', 'log indisponível');
    window.tesk.on('info', () => { throw new Error('x'); });
  });
  await emit(page, 'info', 'a');
  await until(page, () => window.__host.callsOf('Log').length > 0);
  await new Promise((r) => setTimeout(r, 150));  // a loop would have reported again by now
  assert.equal((await callsOf(page, 'Log')).length, 1);
  await page.closeAll();
});

test('a left press in the drag region starts a window move; controls and other areas do not', async () => {
  const page = await openBridge();
  const cases = [
    ['#title', 'left', 1],
    ['#btn', 'left', 0],
    ['#plain', 'left', 0],
    ['#title', 'right', 0],
  ];
  for (const [sel, button, expected] of cases) {
    await page.evaluate(() => { window.__host.moves = 0; });
    const box = await (await page.$(sel)).boundingBox();
    await page.mouse.move(box.x + 2, box.y + 2);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
    assert.equal(await page.evaluate(() => window.__host.moves), expected, `${button} press on ${sel}`);
  }
  await page.closeAll();
});
