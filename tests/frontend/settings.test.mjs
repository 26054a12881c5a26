import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, callsOf, emit, toasts, until, settle, question, answerQuestion } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

async function openSettings(config = {}) {
  const page = await rig.open('index.html', config);
  await page.click('.tab[data-view="settings"]');
  await page.waitForSelector('#resetDefaults');
  return page;
}
const unfold = (page, id) => page.$eval(`.sec[data-section="${id}"]`, (s) => {
  if (!s.classList.contains('open')) s.querySelector('.sec-head').click();
});
const saves = (page) => callsOf(page, 'SetSettings');
const setValue = (page, sel, value, event) => page.$eval(sel, (el, v, ev) => {
  el.value = v;
  el.dispatchEvent(new Event(ev, { bubbles: true }));
}, value, event);

test('every field appears in schema order under its section', async () => {
  const page = await openSettings();
  const ids = await page.$$eval('.sec', (secs) => secs.map((s) => [s.dataset.section, s.querySelector('.sec-title').textContent,
    Array.from(s.querySelectorAll('[id^="f_"]'), (e) => e.id)]));
  assert.deepEqual(ids, [
    ['account', 'Conta SIP', ['f_account_enabled', 'f_account_displayName', 'f_account_username', 'f_account_password', 'f_account_domain',
      'f_account_transport', 'f_account_mediaEncryption', 'f_account_server', 'f_account_authUsername', 'f_account_registerExpires',
      'f_account_localPort', 'f_account_noAnswerTimeout', 'f_account_tlsInsecure', 'f_account_userAgent']],
    ['audio', 'Áudio e dispositivos', ['f_audio_inputDevice', 'f_audio_micGain', 'f_audio_outputDevice', 'f_audio_callVolume',
      'f_audio_echoSuppression', 'f_audio_noiseGate', 'f_audio_jitterBufferMs', 'f_audio_ringbackTone', 'f_audio_dtmfSounds', 'f_audio_keypadSounds']],
    ['ring', 'Toque / campainha', ['f_audio_ringDevices', 'f_audio_ringOnCallDevice', 'f_audio_ringtone', 'f_audio_ringVolume', 'f_audio_callWaitingBeep']],
    ['calls', 'Chamadas', ['f_calls_doNotDisturb', 'f_calls_dndResponseCode', 'f_calls_autoAnswer', 'f_calls_autoAnswerDelay',
      'f_calls_autoAnswerHeader', 'f_calls_callWaiting', 'f_calls_holdOthersOnAnswer', 'f_calls_dtmfMode', 'f_calls_codecs',
      'f_calls_dialPrefix', 'f_calls_pickupGroupCode', 'f_calls_pickupDirectPrefix', 'f_calls_stripNonDigits', 'f_calls_recordCalls',
      'f_calls_recordingsDir', 'f_calls_maxHistory']],
    ['notif', 'Pop-up e notificações', ['f_notifications_popupOnIncoming', 'f_notifications_popupPosition', 'f_notifications_showWindowOnIncoming',
      'f_notifications_focusWindowOnAnswer', 'f_notifications_nativeNotification', 'f_notifications_missedCallNotification',
      'f_notifications_flashTaskbar']],
    ['network', 'Rede / NAT', ['f_network_externalIp', 'f_network_rtpPortMin', 'f_network_rtpPortMax', 'f_network_stunServers']],
    ['app', 'Aplicativo', ['f_app_theme', 'f_app_accentColor', 'f_app_startWithSystem', 'f_app_startMinimized', 'f_app_closeToTray',
      'f_app_alwaysOnTop', 'f_app_shortcutAnswer', 'f_app_shortcutHangup', 'f_app_shortcutShow', 'f_app_debugSip']],
    ['about', 'Sobre', []],
  ]);
  // Labels point at their inputs; the advanced fold holds the advanced account fields.
  assert.equal(await page.$eval('label[for="f_account_username"]', (l) => l.textContent), 'Usuário / Ramal');
  assert.deepEqual(await page.$$eval('.sec[data-section="account"] details.adv [id^="f_"]', (els) => els.map((e) => e.id)),
    ['f_account_server', 'f_account_authUsername', 'f_account_registerExpires', 'f_account_localPort', 'f_account_noAnswerTimeout',
      'f_account_tlsInsecure', 'f_account_userAgent']);
  assert.deepEqual(await page.$eval('#f_account_registerExpires', (e) => [e.min, e.max]), ['60', '7200']);
  assert.deepEqual(await page.$$eval('.sec', (secs) => secs.filter((s) => s.classList.contains('open')).map((s) => s.dataset.section)), ['account']);
  await page.closeAll();
});

test('immediate fields save the right nested patch when committed', async () => {
  const page = await openSettings();
  await page.evaluate(() => window.__host.answer('PickFolder', () => '/dados/gravações'));
  const cases = [
    ['calls', 'toggle', (p) => p.click('#f_calls_autoAnswer'), { calls: { autoAnswer: true } }],
    ['calls', 'text on leave', async (p) => {
      await p.type('#f_calls_dialPrefix', '0');
      assert.equal((await saves(p)).length, 1, 'no save while typing');
      await p.keyboard.press('Tab');
    }, { calls: { dialPrefix: '0' } }],
    ['calls', 'number on Enter', async (p) => {
      await p.click('#f_calls_maxHistory', { count: 3 });
      await p.keyboard.type('800');
      await p.keyboard.press('Enter');
    }, { calls: { maxHistory: 800 } }],
    ['calls', 'empty number', (p) => setValue(p, '#f_calls_autoAnswerDelay', '', 'change'), { calls: { autoAnswerDelay: 0 } }],
    ['calls', 'numeric select', (p) => p.select('#f_calls_dndResponseCode', '603'), { calls: { dndResponseCode: 603 } }],
    ['calls', 'text select', (p) => p.select('#f_calls_dtmfMode', 'INFO'), { calls: { dtmfMode: 'INFO' } }],
    ['calls', 'folder', (p) => p.click('#f_calls_recordingsDir + [data-act="pick"]'), { calls: { recordingsDir: '/dados/gravações' } }],
    ['notif', 'select', (p) => p.select('#f_notifications_popupPosition', 'center'), { notifications: { popupPosition: 'center' } }],
    ['audio', 'range on release', (p) => setValue(p, '#f_audio_micGain', '80', 'change'), { audio: { micGain: 80 } }],
    ['audio', 'device', (p) => p.select('#f_audio_outputDevice', '0e3f'), { audio: { outputDevice: '0e3f' } }],
    ['ring', 'devices-multi', (p) => p.click('#f_audio_ringDevices input[value="0e3f"]'), { audio: { ringDevices: ['default', '0e3f'] } }],
    ['ring', 'ringtone', (p) => p.select('#f_audio_ringtone', 'bell'), { audio: { ringtone: 'bell' } }],
    ['app', 'colour', (p) => setValue(p, '#f_app_accentColor', '#aabbcc', 'change'), { app: { accentColor: '#aabbcc' } }],
    ['app', 'theme', (p) => p.select('#f_app_theme', 'light'), { app: { theme: 'light' } }],
    ['app', 'shortcut cleared', (p) => p.click('#f_app_shortcutShow + button'), { app: { shortcutShow: '' } }],
  ];
  let count = 0;
  for (const [section, name, act, patch] of cases) {
    await unfold(page, section);
    await act(page);
    count += 1;
    await until(page, (n) => window.__host.callsOf('SetSettings').length >= n, count);
    const all = await saves(page);
    assert.equal(all.length, count, name);
    assert.deepEqual(all.at(-1), [patch], name);
  }
  assert.equal(await page.$eval('#f_calls_recordingsDir', (e) => e.value), '/dados/gravações');
  await page.closeAll();
});

test('an immediate save the core refuses shows its notice and the field keeps what was typed', async () => {
  const page = await openSettings();
  await unfold(page, 'calls');
  await page.evaluate(() => window.__host.fail('SetSettings', 'disco cheio'));
  await page.type('#f_calls_dialPrefix', '0');
  await page.keyboard.press('Tab');
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await toasts(page), [{ text: 'Não foi possível salvar as configurações: disco cheio', error: true }]);
  assert.equal(await page.$eval('#f_calls_dialPrefix', (e) => e.value), '0');
  assert.deepEqual(await saves(page), [[{ calls: { dialPrefix: '0' } }]]);
  await page.closeAll();
});

test('a number outside its field\'s range is refused where typed and never saved', async () => {
  const page = await openSettings();
  // An account field waits for "Salvar e conectar", which then refuses and says why.
  await page.click('.sec[data-section="account"] details.adv summary');
  // As a user would, the field is brought out from under the section's pinned save button first.
  await page.$eval('#f_account_localPort', (e) => e.scrollIntoView({ block: 'center' }));
  await page.click('#f_account_localPort', { count: 3 });
  await page.keyboard.type('70000');
  assert.equal(await page.$eval('#f_account_localPort ~ .field-note', (e) => e.textContent),
    'Use um valor de 0 a 65535.');
  await page.click('.sec[data-section="account"] .sec-save');
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await toasts(page), [{ text: 'Configurações não salvas: "Porta SIP local (0 = automática)" aceita de 0 a 65535', error: true }]);
  // Put right, the field saves.
  await page.click('#f_account_localPort', { count: 3 });
  await page.keyboard.type('5070');
  assert.equal(await page.$eval('#f_account_localPort ~ .field-note', (e) => e.textContent), '');
  await page.click('.sec[data-section="account"] .sec-save');
  await until(page, () => window.__toastLog.length === 2);
  assert.equal((await toasts(page))[1].text, 'Configurações salvas');
  // An immediate field is not saved either.
  await unfold(page, 'calls');
  await setValue(page, '#f_calls_maxHistory', '10', 'change');
  await setValue(page, '#f_calls_autoAnswerDelay', '2.5', 'change');
  await settle(page, 30);
  assert.deepEqual(await saves(page), [[{ account: { localPort: 5070 } }]]);
  await page.closeAll();
});

test('a port no server can have, after a host, is refused where typed with the range, and never saved', async () => {
  const cases = [
    // [section, field, label, typed, note, fixed]
    ['account', 'account_domain', 'Domínio / servidor SIP', '127.0.0.1:70000', 'A porta 70000 não existe: use uma porta de 1 a 65535.', '127.0.0.1:5080'],
    ['account', 'account_domain', 'Domínio / servidor SIP', 'sip:[2001:db8::1]:0', 'A porta 0 não existe: use uma porta de 1 a 65535.', '[2001:db8::1]:5062'],
    ['account', 'account_server', 'Proxy de saída', '10.0.0.5:', 'Falta o número da porta depois de ":": use uma porta de 1 a 65535.', '10.0.0.5'],
    ['account', 'account_server', 'Proxy de saída', 'pbx:abc', 'A porta abc não existe: use uma porta de 1 a 65535.', 'pbx:5060'],
    ['network', 'network_stunServers', 'Servidores STUN (WebRTC)', 'stun:stun.example.com:3478, stun:[::1]:99999',
      'A porta 99999 não existe: use uma porta de 1 a 65535.', 'stun:stun.example.com:3478, stun:[::1]'],
  ];
  for (const [section, id, label, typed, note, fixed] of cases) {
    const page = await openSettings();
    await unfold(page, section);
    await page.$eval(`.sec[data-section="${section}"] details.adv`, (d) => { d.open = true; }).catch(() => {});
    const input = `#f_${id}`;
    await page.click(input, { count: 3 });
    await page.keyboard.press('Backspace');
    await page.keyboard.type(typed);
    assert.equal(await page.$eval(`${input} ~ .field-note`, (e) => e.textContent), note, typed);
    await page.click(`.sec[data-section="${section}"] .sec-save`);
    await until(page, () => window.__toastLog.length === 1);
    assert.deepEqual(await toasts(page), [{ text: `Configurações não salvas: "${label}" aceita portas de 1 a 65535`, error: true }], typed);
    // Put right, the field saves.
    await page.click(input, { count: 3 });
    await page.keyboard.press('Backspace');
    await page.keyboard.type(fixed);
    assert.equal(await page.$eval(`${input} ~ .field-note`, (e) => e.textContent), '', fixed);
    await page.click(`.sec[data-section="${section}"] .sec-save`);
    await until(page, () => window.__toastLog.length === 2);
    assert.equal((await toasts(page))[1].text, 'Configurações salvas', fixed);
    const [key, name] = id.split('_');
    assert.deepEqual(await saves(page), [[{ [key]: { [name]: fixed } }]], fixed);
    await page.closeAll();
  }
});

test('a recordings folder the core refuses is told and not saved', async () => {
  const page = await openSettings();
  await unfold(page, 'calls');
  await page.evaluate(() => window.__host.fail('PickFolder', 'o disco só permite leitura; escolha outra pasta (/media/ro)'));
  await page.click('#f_calls_recordingsDir + [data-act="pick"]');
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await toasts(page), [{ text: 'Pasta não alterada: o disco só permite leitura; escolha outra pasta (/media/ro)', error: true }]);
  assert.deepEqual(await saves(page), []);
  await page.closeAll();
});

test('device lists of an open settings page follow a plug and an unplug', async () => {
  const page = await openSettings({ settings: { audio: { outputDevice: '0c2d' } } });
  await unfold(page, 'audio');
  const outputs = () => page.$$eval('#f_audio_outputDevice option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(await outputs(), ['Padrão do sistema — Headset', 'Headset', 'Alto-falantes']);
  await page.evaluate(() => {
    window.__host.state.devices = {
      inputs: window.__host.state.devices.inputs,
      outputs: [...window.__host.state.devices.outputs, { id: '1f2a', label: 'Fone Bluetooth', default: false }],
    };
  });
  await until(page, () => document.querySelectorAll('#f_audio_outputDevice option').length === 4);
  assert.deepEqual(await page.$$eval('#f_audio_ringDevices input', (bs) => bs.map((b) => b.value)), ['default', '0c2d', '0e3f', '1f2a']);
  await page.evaluate(() => {
    window.__host.state.devices = { inputs: window.__host.state.devices.inputs, outputs: window.__host.state.devices.outputs.slice(0, 2) };
  });
  await until(page, () => document.querySelectorAll('#f_audio_outputDevice option').length === 2);
  assert.equal(await page.$eval('#f_audio_outputDevice', (e) => e.value), '0c2d', 'the chosen device stays chosen');
  assert.deepEqual(await saves(page), []);
  await page.closeAll();
});

test('range shows its value while moving and saves only on release', async () => {
  const page = await openSettings();
  await unfold(page, 'audio');
  await setValue(page, '#f_audio_callVolume', '130', 'input');
  assert.equal(await page.$eval('#f_audio_callVolume + .range-value', (e) => e.textContent), '130%');
  await settle(page, 30);
  assert.deepEqual(await saves(page), []);
  await page.closeAll();
});

test('account and network wait for "Salvar e conectar"; a failed save keeps the changes', async () => {
  const page = await openSettings();
  await page.click('#f_account_username', { count: 3 });
  await page.keyboard.type('2002');
  await page.click('#f_account_password', { count: 3 });
  await page.keyboard.type('novasenha');
  await page.keyboard.press('Tab');
  await unfold(page, 'network');
  await page.click('#f_network_rtpPortMin', { count: 3 });
  await page.keyboard.type('16000');
  await page.keyboard.press('Tab');
  await settle(page, 30);
  assert.deepEqual(await saves(page), [], 'nothing saved while editing');

  await page.evaluate(() => window.__host.fail('SetSettings', 'disco cheio'));
  await page.click('.sec[data-section="account"] .sec-save');
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await toasts(page), [{ text: 'Não foi possível salvar as configurações: disco cheio', error: true }]);

  await page.evaluate(() => window.__host.answer('SetSettings', (a) => window.__host.state.settings));
  await page.click('#f_account_username', { count: 3 });
  await page.keyboard.type('2003');
  await page.click('.sec[data-section="account"] .sec-save');
  await until(page, () => window.__toastLog.length === 2);
  const [failed, retried] = await saves(page);
  assert.deepEqual(failed, [{ account: { username: '2002', password: 'novasenha' } }]);
  assert.deepEqual(retried, [{ account: { username: '2003', password: 'novasenha' } }]);
  assert.equal((await toasts(page))[1].text, 'Configurações salvas');

  await page.click('.sec[data-section="network"] .sec-save');
  await page.click('.sec[data-section="account"] .sec-save');
  await until(page, () => window.__host.callsOf('SetSettings').length === 4);
  const rest = (await saves(page)).slice(2);
  assert.deepEqual(rest, [[{ network: { rtpPortMin: 16000 } }], [{}]]);
  await until(page, () => window.__toastLog.length === 4);
  await page.closeAll();
});

test('pending changes survive a redraw and unfolded sections stay unfolded', async () => {
  const page = await openSettings();
  await page.type('#f_account_displayName', 'Recepção');
  await unfold(page, 'ring');
  await page.click('.sec[data-section="account"] .sec-head');
  await page.evaluate(() => document.activeElement.blur());
  await emit(page, 'settings', await page.evaluate(() => window.__host.state.settings));
  await until(page, () => document.querySelector('#f_account_displayName').value === '');
  assert.deepEqual(await page.$$eval('.sec.open', (s) => s.map((e) => e.dataset.section)), ['ring']);
  await unfold(page, 'account');
  await page.click('.sec[data-section="account"] .sec-save');
  await until(page, () => window.__host.callsOf('SetSettings').length === 1);
  assert.deepEqual(await saves(page), [[{ account: { displayName: 'Recepção' } }]]);
  await page.closeAll();
});

test('device lists: a vanished device selects the first entry without saving; Testar uses the selection', async () => {
  const page = await openSettings({ settings: { audio: { inputDevice: 'gone', outputDevice: '0c2d' } } });
  await unfold(page, 'audio');
  assert.equal(await page.$eval('#f_audio_inputDevice', (e) => e.value), 'default');
  assert.equal(await page.$eval('#f_audio_outputDevice', (e) => e.value), '0c2d');
  await page.click('#f_audio_outputDevice + button');
  await until(page, () => window.__host.callsOf('TestOutput').length === 1);
  assert.deepEqual(await callsOf(page, 'TestOutput'), [['0c2d']]);
  assert.deepEqual(await saves(page), []);
  await page.closeAll();
});

test('codecs: untick order and moves are saved whole', async () => {
  const page = await openSettings({ settings: { calls: { codecs: ['PCMA', 'G722'], disabledCodecs: ['G722'] } } });
  await unfold(page, 'calls');
  const rows = () => page.$$eval('#f_calls_codecs .codec', (els) => els.map((e) => `${e.querySelector('input').checked ? '+' : '-'}${e.textContent}`));
  assert.deepEqual(await rows(), ['+PCMA', '-G722', '+opus', '+PCMU']);
  assert.match(await page.$eval('#f_calls_codecs + .help', (e) => e.textContent), /Desmarque para desativar\. Opus não está incluído nesta compilação\.$/);
  await page.click('#f_calls_codecs .codec:nth-child(4) input');
  await page.click('#f_calls_codecs .codec:nth-child(1) input');
  await page.click('#f_calls_codecs .codec:nth-child(3) [title="Descer"]');
  await page.click('#f_calls_codecs .codec:nth-child(1) [title="Subir"]'); // at the top: nothing
  await page.click('#f_calls_codecs .codec:nth-child(4) [title="Descer"]'); // at the bottom: nothing
  await page.click('#f_calls_codecs .codec:nth-child(2) input');
  await until(page, () => window.__host.callsOf('SetSettings').length === 4);
  const patches = (await saves(page)).map(([p]) => p.calls);
  assert.deepEqual(patches, [
    { codecs: ['PCMA', 'G722', 'opus', 'PCMU'], disabledCodecs: ['G722', 'PCMU'] },
    { codecs: ['PCMA', 'G722', 'opus', 'PCMU'], disabledCodecs: ['G722', 'PCMU', 'PCMA'] },
    { codecs: ['PCMA', 'G722', 'PCMU', 'opus'], disabledCodecs: ['G722', 'PCMU', 'PCMA'] },
    { codecs: ['PCMA', 'G722', 'PCMU', 'opus'], disabledCodecs: ['PCMU', 'PCMA'] },
  ]);
  assert.deepEqual(await rows(), ['-PCMA', '+G722', '-PCMU', '+opus']);
  await page.closeAll();
});

test('shortcut capture saves only what the shell can grab, named as its parser names keys', async () => {
  const page = await openSettings();
  await unfold(page, 'app');
  const field = '#f_app_shortcutAnswer';
  const note = () => page.$eval(field, (e) => e.closest('.field').querySelector('.shortcut-note').textContent);
  const typed = [
    [['Control', 'Shift'], 'KeyA', 'CommandOrControl+Shift+A'],
    [['Control', 'Alt', 'Shift'], 'F5', 'CommandOrControl+Alt+Shift+F5'],
    [['Meta'], 'Space', 'CommandOrControl+Space'],
    [['Control', 'Shift'], 'Equal', 'CommandOrControl+Shift+Plus'],
    [[], 'F9', 'F9'],
    // Keys every other program needs are refused and nothing is saved.
    [[], 'Enter', null],
    [[], 'Escape', null],
    [[], 'KeyA', null],
    [['Shift'], 'KeyA', null],
  ];
  // Keys of a Brazilian keyboard that a US test keyboard cannot type: as the web view reports them.
  const reported = [
    [{ key: 'ç', code: 'Semicolon', ctrlKey: true }, 'CommandOrControl+Ç'],
    [{ key: 'Dead', code: 'BracketLeft', ctrlKey: true }, 'CommandOrControl+dead_acute'],
    [{ key: 'Dead', code: 'Quote', altKey: true, shiftKey: true }, 'Alt+Shift+dead_circumflex'],
    [{ key: '²', code: 'Digit2', ctrlKey: true }, 'CommandOrControl+²'],
    [{ key: 'Dead', code: 'IntlRo', ctrlKey: true }, null],
    [{ key: 'Unidentified', code: 'KeyQ', ctrlKey: true }, null],
  ];
  const saved = [];
  for (const [mods, key, expected] of typed) {
    await page.$eval(field, (e) => { e.value = 'antes'; });
    await page.focus(field);
    for (const m of mods) await page.keyboard.down(m);
    await page.keyboard.press(key);
    for (const m of [...mods].reverse()) await page.keyboard.up(m);
    await settle(page, 20);
    assert.equal(await page.$eval(field, (e) => e.value), expected ?? 'antes', `${mods}+${key}`);
    if (expected) saved.push(expected);
    else assert.notEqual(await note(), '', `${mods}+${key} says why`);
  }
  for (const [init, expected] of reported) {
    await page.$eval(field, (e) => { e.value = 'antes'; });
    await page.$eval(field, (e, i) => e.dispatchEvent(new KeyboardEvent('keydown', { ...i, bubbles: true, cancelable: true })), init);
    await settle(page, 20);
    assert.equal(await page.$eval(field, (e) => e.value), expected ?? 'antes', init.key);
    if (expected) saved.push(expected);
  }
  const before = (await saves(page)).length;
  await page.focus(field);
  await page.keyboard.press('Shift');
  await settle(page, 30);
  assert.equal((await saves(page)).length, before, 'Shift alone changes nothing');
  assert.deepEqual((await saves(page)).map(([p]) => p.app.shortcutAnswer), saved);

  // Tab and Shift+Tab leave the field as they leave any other.
  await page.focus(field);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Limpar');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'f_app_shortcutAnswer');
  assert.equal((await saves(page)).length, saved.length);
  await page.closeAll();
});

test('a shortcut the shell could not register shows as inactive with the reason', async () => {
  const reason = 'CommandOrControl+Shift+K está em uso por outro programa';
  const page = await openSettings({ settings: { app: { shortcutHangup: 'CommandOrControl+Shift+K' } },
    appInfo: { version: '1.0.0', platform: 'linux', dataDir: 'x', opus: false, engine: 'tesk',
      inactiveShortcuts: { 'CommandOrControl+Shift+K': reason } } });
  await unfold(page, 'app');
  const state = (sel) => page.$eval(sel, (e) => {
    const row = e.closest('.field');
    return [row.classList.contains('field-inactive'), row.querySelector('.shortcut-note').textContent];
  });
  assert.deepEqual(await state('#f_app_shortcutHangup'), [true, `Inativo: ${reason}`]);
  assert.deepEqual(await state('#f_app_shortcutAnswer'), [false, '']);

  // A new capture asks the shell again: the new text is active, and the taken one marked once more.
  await page.evaluate(() => { window.__host.state.appInfo.inactiveShortcuts = {}; });
  await page.focus('#f_app_shortcutHangup');
  await page.keyboard.down('Control');
  await page.keyboard.press('F7');
  await page.keyboard.up('Control');
  await until(page, () => !document.querySelector('#f_app_shortcutHangup').closest('.field').classList.contains('field-inactive'));
  await page.evaluate((r) => { window.__host.state.appInfo.inactiveShortcuts = { 'CommandOrControl+F8': r }; }, reason);
  await page.focus('#f_app_shortcutAnswer');
  await page.keyboard.down('Control');
  await page.keyboard.press('F8');
  await page.keyboard.up('Control');
  await until(page, () => document.querySelector('#f_app_shortcutAnswer').closest('.field').classList.contains('field-inactive'));
  assert.deepEqual(await state('#f_app_shortcutAnswer'), [true, `Inativo: ${reason}`]);
  await page.closeAll();
});

test('custom ringtone: cancel restores the list, a chosen file is saved with it', async () => {
  const page = await openSettings({ settings: { audio: { ringtone: 'soft' } } });
  await unfold(page, 'ring');
  await page.select('#f_audio_ringtone', 'custom');
  await until(page, () => window.__host.callsOf('PickRingtone').length === 1);
  await until(page, () => document.querySelector('#f_audio_ringtone').value === 'soft');
  assert.deepEqual(await saves(page), []);

  // A file that cannot ring is told at once; the list goes back to the ringtone in use.
  const refused = '"ruido.mp3" não pode ser usado como toque: o conteúdo do arquivo não é um áudio MP3 ou Ogg Vorbis válido. Escolha um arquivo WAV, MP3 ou Ogg Vorbis.';
  await page.evaluate((t) => window.__host.fail('PickRingtone', t), refused);
  await page.select('#f_audio_ringtone', 'custom');
  await until(page, () => document.querySelector('#f_audio_ringtone').value === 'soft');
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await toasts(page), [{ text: refused, error: true }]);

  // A choice saved after the list was drawn is what a later cancel shows.
  await page.select('#f_audio_ringtone', 'bell');
  await until(page, () => window.__host.callsOf('SetSettings').length === 1);
  await page.evaluate(() => window.__host.answer('PickRingtone', () => ''));
  await page.select('#f_audio_ringtone', 'custom');
  await until(page, () => window.__host.callsOf('PickRingtone').length === 3);
  // The cancel's answer brings the saved choice back after the call returns.
  await until(page, () => document.querySelector('#f_audio_ringtone').value === 'bell');

  await page.evaluate(() => window.__host.answer('PickRingtone', () => '/home/teste/.config/Morlind Tesk/toques/galo.ogg'));
  await page.select('#f_audio_ringtone', 'custom');
  await until(page, () => window.__host.callsOf('SetSettings').length === 2);
  assert.deepEqual((await saves(page)).slice(1), [[{ audio: { ringtone: 'custom', customRingtonePath: '/home/teste/.config/Morlind Tesk/toques/galo.ogg' } }]]);
  assert.equal(await page.$eval('.ringtone-file', (e) => e.textContent), 'Arquivo: /home/teste/.config/Morlind Tesk/toques/galo.ogg');
  await page.click('[data-act="play"]');
  await page.click('[data-act="stop"]');
  await until(page, () => window.__host.callsOf('StopRingtone').length === 1);
  assert.equal((await callsOf(page, 'PreviewRingtone')).length, 1);
  await page.closeAll();
});

test('reset keeps the account; the screen keeps old values while focused and shows defaults when shown again', async () => {
  const page = await openSettings({ settings: { account: { username: '3003' }, calls: { dialPrefix: '0' } } });
  await unfold(page, 'calls');
  await page.focus('#f_calls_dialPrefix');
  await page.click('#resetDefaults');
  assert.equal(await question(page), 'Restaurar todas as configurações, exceto a conta SIP?');
  await answerQuestion(page, false);
  assert.deepEqual(await callsOf(page, 'ResetSettings'), []);
  await page.focus('#f_calls_dialPrefix');
  await page.click('#resetDefaults');
  await answerQuestion(page, true);
  await until(page, () => window.__toastLog.length === 1);
  assert.deepEqual(await callsOf(page, 'ResetSettings'), [['']]);
  assert.equal((await toasts(page))[0].text, 'Padrões restaurados');
  assert.equal(await page.$eval('#f_calls_dialPrefix', (e) => e.value), '0', 'focused screen is not redrawn');
  await page.click('.tab[data-view="dialer"]');
  await page.click('.tab[data-view="settings"]');
  await until(page, () => document.querySelector('#f_calls_dialPrefix')?.value === '');
  assert.equal(await page.$eval('#f_account_username', (e) => e.value), '3003');

  await page.evaluate(() => window.__host.fail('ResetSettings', 'arquivo somente leitura'));
  await page.click('#resetDefaults');
  await answerQuestion(page, true);
  await until(page, () => window.__toastLog.length === 2);
  assert.deepEqual((await toasts(page))[1], { text: 'Não foi possível restaurar os padrões: arquivo somente leitura', error: true });
  await page.closeAll();
});

test('about: version line, update check outcomes, quit', async () => {
  const page = await openSettings();
  await unfold(page, 'about');
  assert.equal(await page.$eval('.about h3', (e) => e.textContent), 'Morlind Tesk 2.0.6');
  assert.match(await page.$eval('.about-line', (e) => e.textContent), /^Softphone SIP nativo • núcleo tesk \(.+\) • linux$/);
  assert.equal(await page.$eval('.about-data', (e) => e.textContent), 'Dados: /home/teste/.config/Morlind Tesk');
  const cases = [
    [{ supported: false, available: false, writable: false }, 'Atualização automática indisponível nesta versão.'],
    [{ supported: true, available: false, writable: true, error: 'Não foi possível verificar atualizações agora.' }, 'Não foi possível verificar atualizações agora.'],
    [{ supported: true, available: false, writable: true }, 'Você já está na versão mais recente.'],
    [null, 'Não foi possível procurar atualizações: rede fora'],
    [{ supported: true, available: true, version: '2.1.0', writable: true }, 'Versão 2.1.0 disponível. Atualizar agora'],
  ];
  for (const [info, message] of cases) {
    await page.evaluate((i) => {
      if (i) window.__host.answer('CheckUpdate', () => i);
      else window.__host.fail('CheckUpdate', 'rede fora');
    }, info);
    await page.click('[data-act="check"]');
    await until(page, () => !document.querySelector('[data-act="check"]').disabled);
    assert.equal(await page.$eval('.about-msg', (e) => e.textContent), message);
    assert.equal(await page.$eval('[data-act="check"]', (e) => e.textContent), 'Procurar atualizações');
  }
  assert.equal(await page.$eval('#updateBar', (e) => e.hidden), false, 'the main update bar is offered too');
  await page.evaluate(() => window.__host.fail('InstallUpdate', 'sem permissão'));
  await page.click('.about-msg button');
  await until(page, () => window.__toastLog.filter((t) => t.error).length === 1);
  assert.equal(await page.$eval('.about-msg button', (e) => e.textContent), 'Atualizar');
  await page.click('[data-act="quit"]');
  await until(page, () => window.__host.callsOf('Quit').length === 1);
  await page.closeAll();

  const other = await openSettings({ appInfo: { version: '2.0.6', platform: 'windows', dataDir: 'x', opus: false, engine: 'tesk' } });
  await unfold(other, 'about');
  assert.equal(await other.$('[data-act="check"]'), null);
  await other.closeAll();
});

test('texts from the core and the user are shown as text on the settings screen', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const page = await openSettings({
    settings: { account: { displayName: evil }, audio: { customRingtonePath: evil }, calls: { recordingsDir: evil } },
    devices: { inputs: [{ id: evil, label: evil, default: true }], outputs: [{ id: 'default', label: evil, default: true }] },
    appInfo: { version: evil, platform: 'linux', dataDir: evil, opus: false, engine: evil },
    update: { supported: true, available: true, version: evil, writable: true },
  });
  for (const id of ['audio', 'ring', 'calls', 'about']) await unfold(page, id);
  await page.click('[data-act="check"]');
  await until(page, () => !document.querySelector('[data-act="check"]').disabled);
  const found = await page.evaluate(() => ({
    pwned: window.__pwned || 0,
    imgs: document.querySelectorAll('#settingsRoot img:not(.about-icon)').length,
    name: document.querySelector('#f_account_displayName').value,
    folder: document.querySelector('#f_calls_recordingsDir').value,
    input: document.querySelector('#f_audio_inputDevice').selectedOptions[0].textContent,
    ring: document.querySelector('#f_audio_ringDevices .check span').textContent,
    file: document.querySelector('.ringtone-file').textContent,
    data: document.querySelector('.about-data').textContent,
    msg: document.querySelector('.about-msg').textContent,
  }));
  assert.deepEqual(found, {
    pwned: 0, imgs: 0, name: evil, folder: evil, input: evil, ring: evil, file: `Arquivo: ${evil}`,
    data: `Dados: ${evil}`, msg: `Versão ${evil} disponível. Atualizar agora`,
  });
  await page.closeAll();
});

test('"Salvar e conectar" leaves the status to the core, whether the line changes or not', async () => {
  const page = await openSettings({ status: { state: 'online', text: 'Disponível' } });
  const pill = () => page.$eval('#statusPill', (e) => [e.dataset.state, e.textContent.trim()]);
  const saved = async (n) => until(page, (k) => window.__toastLog.filter((t) => t.text === 'Configurações salvas').length === k, n);
  // A change the line does not depend on: the core keeps its registration and says nothing new.
  await page.type('#f_account_displayName', 'Recepção');
  await page.click('.sec[data-section="account"] .sec-save');
  await saved(1);
  assert.deepEqual(await pill(), ['online', 'Disponível'], 'account');
  await unfold(page, 'network');
  await setValue(page, '#f_network_rtpPortMax', '19000', 'input');
  await page.click('.sec[data-section="network"] .sec-save');
  await saved(2);
  assert.deepEqual(await pill(), ['online', 'Disponível'], 'network');

  // A new server: the core says "Conectando…" when it lets go of the old one, not the page before it.
  const held = await page.evaluateHandle(() => window.__host.hold('SetSettings'));
  await page.click('#f_account_domain', { count: 3 });
  await page.keyboard.type('pabx.novo.exemplo');
  await page.click('.sec[data-section="account"] .sec-save');
  await until(page, () => window.__host.callsOf('SetSettings').length === 3);
  assert.deepEqual(await pill(), ['online', 'Disponível']);
  await emit(page, 'status', { state: 'connecting', text: 'Conectando…' });
  assert.deepEqual(await pill(), ['connecting', 'Conectando…']);
  await page.evaluate((h) => h.release(window.__host.state.settings), held);
  await emit(page, 'status', { state: 'online', text: 'Disponível' });
  assert.deepEqual(await pill(), ['online', 'Disponível']);
  await page.closeAll();
});

test('a switch or a list whose save the core refuses shows the stored value again', async () => {
  const page = await openSettings();
  await unfold(page, 'calls');
  await unfold(page, 'app');
  await page.evaluate(() => window.__host.fail('SetSettings', 'disco cheio'));
  const cases = [
    ['#f_calls_autoAnswer', (e) => e.click(), (e) => e.checked, false],
    ['#f_app_alwaysOnTop', (e) => e.click(), (e) => e.checked, false],
    ['#f_calls_dtmfMode', (e) => { e.value = 'INFO'; e.dispatchEvent(new Event('change', { bubbles: true })); }, (e) => e.value, 'RFC2833'],
    ['#f_app_theme', (e) => { e.value = 'light'; e.dispatchEvent(new Event('change', { bubbles: true })); }, (e) => e.value, 'dark'],
  ];
  for (const [i, [sel, act, read, stored]] of cases.entries()) {
    await page.$eval(sel, act);
    await until(page, (n) => window.__toastLog.length === n, i + 1);
    await settle(page, 5);
    assert.equal(await page.$eval(sel, read), stored, sel);
  }
  await page.closeAll();
});
