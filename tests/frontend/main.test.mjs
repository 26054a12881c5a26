import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, callsOf, emit, text, visible, toasts, settle, until, callInfo, question, answerQuestion } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

const activeView = (page) => page.$eval('.view.active', (e) => e.dataset.view);

test('start-up picks the first view: pending dial, then missing account, then a call, else the dial pad', async () => {
  const cases = [
    ['pending dial wins over the welcome path', { pendingDial: 'sip:200@pbx', settings: { account: { username: '' } } }, 'dialer', 'sip:200@pbx'],
    ['no account opens the settings', { settings: { account: { username: '' } } }, 'settings', ''],
    ['a running call opens the call view', { calls: [callInfo({ state: 'active', answerTime: Date.now() })] }, 'call', ''],
    ['nothing special keeps the dial pad', { calls: null }, 'dialer', ''],
  ];
  for (const [name, config, view, field] of cases) {
    const page = await rig.open('index.html', config);
    assert.equal(await activeView(page), view, name);
    assert.equal(await page.$eval('#dialInput', (e) => e.value), field, name);
    assert.deepEqual(page.errors, [], name);
    await page.closeAll();
  }
});

test('status pill and banner follow status, do-not-disturb and the account', async () => {
  const page = await rig.open('index.html', { status: { state: 'connecting', text: 'Conectando…' } });
  const pill = () => page.$eval('#statusPill', (e) => ({ state: e.dataset.state, text: e.textContent.trim(), title: e.title }));
  const banner = () => page.$eval('#banner', (e) => (e.hidden ? null : { cls: e.className, text: e.textContent }));
  assert.deepEqual(await pill(), { state: 'connecting', text: 'Conectando…', title: 'Conectando… — clique para reconectar' });
  assert.equal(await banner(), null);

  const cases = [
    // [status, settings patch, pill state, pill text, banner text or null]
    [{ state: 'error', text: 'Falha no registro: 403' }, {}, 'error', 'Falha no registro: 403', 'Falha no registro: 403'],
    [{ state: 'online', text: 'Registrado' }, { calls: { doNotDisturb: true } }, 'dnd', 'Não perturbe', null],
    [{ state: 'offline', text: 'Desconectado' }, { calls: { doNotDisturb: true } }, 'offline', 'Desconectado', null],
    [{ state: 'online', text: 'Registrado' }, { calls: { doNotDisturb: false }, account: { username: '' } }, 'online', 'Registrado',
      'Bem-vindo! Configure sua conta SIP em Config. → Conta SIP.'],
  ];
  for (const [status, patch, state, pillText, bannerText] of cases) {
    await page.evaluate((p) => window.tesk.setSettings(p), patch);
    await emit(page, 'status', status);
    const got = await pill();
    assert.equal(got.state, state, JSON.stringify(status));
    assert.equal(got.text, pillText);
    const b = await banner();
    assert.equal(b && b.text, bannerText);
  }
  await page.click('#statusPill');
  await until(page, () => window.__host.callsOf('Reconnect').length === 1);
  await page.closeAll();
});

test('do-not-disturb button saves the opposite value and shows its state', async () => {
  const page = await rig.open('index.html');
  await page.click('#dndBtn');
  await until(page, () => document.querySelector('#dndBtn').classList.contains('on'));
  assert.deepEqual(await callsOf(page, 'SetSettings'), [[{ calls: { doNotDisturb: true } }]]);
  assert.equal(await page.$eval('#dndBtn', (e) => e.title), 'Não perturbe ATIVO — clique para desativar');
  assert.equal(await text(page, '#statusText'), 'Não perturbe');
  await page.click('#dndBtn');
  await until(page, () => !document.querySelector('#dndBtn').classList.contains('on'));
  assert.deepEqual((await callsOf(page, 'SetSettings'))[1], [{ calls: { doNotDisturb: false } }]);
  assert.equal(await page.$eval('#dndBtn', (e) => e.title), 'Não perturbe');
  await page.closeAll();
});

test('a settings save the core refuses shows its notice', async () => {
  const page = await rig.open('index.html');
  await page.evaluate(() => window.__host.fail('SetSettings', 'não foi possível gravar o arquivo'));
  await page.click('#dndBtn');
  await until(page, () => window.__toastLog.length > 0);
  assert.deepEqual(await toasts(page), [{ text: 'Não foi possível salvar as configurações: não foi possível gravar o arquivo', error: true }]);
  assert.equal(await page.$eval('#dndBtn', (e) => e.classList.contains('on')), false);
  await page.closeAll();
});

test('theme and accent colour follow the settings, with the old default accent migrated', async () => {
  const page = await rig.open('index.html');
  const cases = [
    [{ theme: 'light', accentColor: '#ff0000' }, 'light', '#ff0000'],
    [{ theme: 'dark', accentColor: '#6366F1' }, 'dark', '#059669'],
    [{ theme: 'system', accentColor: '' }, null, '#059669'],
  ];
  for (const [appPatch, theme, accent] of cases) {
    await emit(page, 'settings', await page.evaluate((a) => ({ ...window.__host.state.settings, app: { ...window.__host.state.settings.app, ...a } }), appPatch));
    const got = await page.evaluate(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      accent: document.documentElement.style.getPropertyValue('--accent'),
    }));
    assert.deepEqual(got, { theme, accent }, JSON.stringify(appPatch));
  }
  await page.closeAll();
});

test('events: navigate, dial, error and info', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'navigate', 'history');
  assert.equal(await activeView(page), 'history');
  await emit(page, 'navigate', 'call');
  assert.equal(await activeView(page), 'dialer', 'no call: the call view falls back to the dial pad');
  await page.type('#dialInput', '12');
  await emit(page, 'navigate', 'contacts');
  await emit(page, 'dial', 'tel:+5511999');
  assert.equal(await activeView(page), 'dialer');
  assert.equal(await page.$eval('#dialInput', (e) => e.value), 'tel:+5511999');
  assert.deepEqual(await callsOf(page, 'Dial'), [], 'a dial event never dials');
  await emit(page, 'error', 'Falha de mídia');
  await emit(page, 'info', 'Transferência concluída');
  assert.deepEqual(await toasts(page), [
    { text: 'Falha de mídia', error: true },
    { text: 'Transferência concluída', error: false },
  ]);
  await page.closeAll();
});

test('settings event redraws the settings screen only when shown, idle and not focused', async () => {
  const page = await rig.open('index.html');
  await page.click('.tab[data-view="settings"]');
  await page.waitForSelector('#f_account_enabled');
  const displayName = () => page.$eval('#f_account_displayName', (e) => e.value);
  const withName = (name) => page.evaluate((n) => ({ ...window.__host.state.settings, account: { ...window.__host.state.settings.account, displayName: n } }), name);

  // From the tray: not focused, no local save -> redrawn.
  await emit(page, 'settings', await withName('Pelo tray'));
  await until(page, () => document.querySelector('#f_account_displayName').value === 'Pelo tray');

  // Focus inside the screen -> not redrawn.
  await page.focus('#f_account_username');
  await emit(page, 'settings', await withName('Com foco'));
  await settle(page, 100);
  assert.equal(await displayName(), 'Pelo tray');

  // A save from this window just happened -> not redrawn. The page's clock stands still from the save on, so
  // that a busy machine's delay before the event cannot make the save look old.
  await page.evaluate(() => document.activeElement.blur());
  await page.evaluate(() => { const now = Date.now(); Date.now = () => now; });
  await page.click('#dndBtn');
  await emit(page, 'settings', await withName('Logo após salvar'));
  await settle(page, 100);
  assert.equal(await displayName(), 'Pelo tray');
  await page.closeAll();
});

test('update bar: offered version, later, install success and failure', async () => {
  const page = await rig.open('index.html');
  await emit(page, 'update', { supported: true, available: true, version: '2.1.0', writable: true });
  assert.equal(await visible(page, '#updateBar'), true);
  assert.equal(await text(page, '#updateText'), 'Versão 2.1.0 disponível');
  await page.click('#updateLater');
  assert.equal(await visible(page, '#updateBar'), false);

  await emit(page, 'update', { supported: true, available: false, writable: true });
  assert.equal(await visible(page, '#updateBar'), false, 'nothing new: no bar');

  await emit(page, 'update', { supported: true, available: true, version: '2.1.0', writable: true });
  const held = await page.evaluateHandle(() => window.__host.hold('InstallUpdate'));
  await page.click('#updateNow');
  assert.deepEqual(await page.$eval('#updateNow', (b) => [b.disabled, b.textContent]), [true, 'Baixando…']);
  await page.evaluate((h) => h.reject('pasta do programa protegida'), held);
  await until(page, () => !document.querySelector('#updateNow').disabled);
  assert.equal(await text(page, '#updateNow'), 'Atualizar');
  assert.deepEqual(await toasts(page), [{ text: 'Não foi possível atualizar: pasta do programa protegida', error: true }]);

  await page.evaluate(() => window.__host.answer('InstallUpdate', () => null));
  await page.click('#updateNow');
  await until(page, () => window.__toastLog.length === 2);
  assert.equal((await toasts(page))[1].text, 'Reiniciando na versão nova…');
  await page.closeAll();
});

test('window buttons call the window operations', async () => {
  const page = await rig.open('index.html');
  await page.click('#minBtn');
  await page.click('#closeBtn');
  await until(page, () => window.__host.callsOf('CloseMain').length === 1);
  assert.equal((await callsOf(page, 'MinimiseMain')).length, 1);
  await page.closeAll();
});

test('fmtDuration, initials and display names', async () => {
  const page = await rig.open('index.html', {
    storage: { contacts: [{ id: '1', name: 'Ana Souza', number: '+55 (11) 4001-0000', company: '' }, { id: '2', name: '', number: '777', company: '' }] },
  });
  const got = await page.evaluate(async () => {
    const { fmtDuration } = await import('./ui.js');
    const { initials, displayName } = await import('./store.js');
    return {
      durations: [0, 5, 59.9, 61, 3599, 3600, 3661, 36000, -4].map(fmtDuration),
      initials: ['Ana Souza', '  maria  da silva ', 'joão', '', '   ', '4001', '+5511', '+ana', 'Élio Ávila',
        'Ângela "Gê" Müller', 'A\u0302ngela Souza', '"Gê" Souza', 'Ana - Lima', '(Ana) [Lima]', '***'].map(initials),
      names: [
        { number: '5511 4001 0000', name: 'Outro' },
        { number: '777', name: 'Nome da chamada' },
        { number: 'alice', name: '' },
        { number: '', name: '' },
      ].map(displayName),
    };
  });
  assert.deepEqual(got.durations, ['00:00', '00:05', '00:59', '01:01', '59:59', '1:00:00', '1:01:01', '10:00:00', '00:00']);
  // The first letter of each word, accents and all; quotes and signs around a nickname are no letters.
  assert.deepEqual(got.initials, ['AS', 'MD', 'J', '?', '?', '#', '#', 'A', 'ÉÁ', 'ÂG', 'A\u0302S', 'GS', 'AL', 'AL', '*']);
  assert.deepEqual(got.names, ['Ana Souza', 'Nome da chamada', 'alice', 'Desconhecido']);
  await page.closeAll();
});

test('modal closes with Escape and the backdrop', async () => {
  const page = await rig.open('index.html');
  await page.click('.tab[data-view="contacts"]');
  await page.click('#newContact');
  assert.equal(await visible(page, '#modal'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ceName', 'first field focused');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#modal'), false);
  await page.click('#newContact');
  await page.mouse.click(5, 300);
  assert.equal(await visible(page, '#modal'), false);
  await page.closeAll();
});

test('a text field gives up the focus while the window is inactive and gets it back after', async () => {
  const page = await rig.open('index.html');
  await page.focus('#dialInput');
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true, 'no caret blinks unseen');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dialInput');

  // The dial pad shown while the window is in the background focuses its field only once it is active.
  await page.click('.tab[data-view="history"]');
  await page.evaluate(() => {
    document.activeElement.blur();
    document.hasFocus = () => false;
  });
  await page.evaluate(() => document.querySelector('.tab[data-view="dialer"]').click());
  await settle(page, 120);
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.evaluate(() => {
    document.hasFocus = () => true;
    window.dispatchEvent(new Event('focus'));
  });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dialInput');
  await page.closeAll();
});

test('every icon of both pages is drawn at its size, the keypad of "Teclado" included', async () => {
  for (const file of ['index.html', 'popup.html#c1']) {
    const page = await rig.open(file, { popupInfo: { call: callInfo(), settings: null } });
    const icons = await page.$$eval('[data-icon]', (els) => els.map((e) => {
      const svg = e.querySelector('svg');
      // The style's width, also for icons of views not shown now.
      return { icon: e.dataset.icon, cls: svg ? svg.getAttribute('class') : null, width: svg ? parseFloat(getComputedStyle(svg).width) || 0 : 0 };
    }));
    assert.ok(icons.some((i) => i.icon === 'keypad') || file !== 'index.html', 'the keypad icon is on the main page');
    for (const i of icons) {
      assert.match(String(i.cls), /^ico\b/, `${file}: ${i.icon}`);
      assert.ok(i.width >= 12 && i.width <= 32, `${file}: ${i.icon} is ${i.width} px wide`);
    }
    await page.closeAll();
  }
});

test('the status pill shows the short statuses of the core whole; the brand gives way only for them', async () => {
  const page = await rig.open('index.html');
  const pill = () => page.evaluate(() => {
    const t = document.querySelector('#statusText');
    return { cut: t.scrollWidth > t.clientWidth, brand: getComputedStyle(document.querySelector('.brand-text')).display !== 'none' };
  });
  for (const [state, text] of [['offline', 'Configure sua conta SIP'], ['offline', 'Conta desativada'], ['offline', 'Desconectado'],
    ['connecting', 'Conectando…'], ['online', 'Disponível'], ['error', 'Sem conexão de rede — aguardando a rede voltar']]) {
    await emit(page, 'status', { state, text });
    const got = await pill();
    if (text.length < 30) assert.equal(got.cut, false, text);
    else assert.equal(got.brand, true, `${text}: a status cut anyway leaves the brand alone`);
  }
  await emit(page, 'status', { state: 'online', text: 'Disponível' });
  assert.equal((await pill()).brand, true, 'a short status keeps the brand');
  assert.equal(await visible(page, '.logo'), true);
  await page.closeAll();
});

test('the close button says what it does; without the tray it asks before ending calls', async () => {
  const page = await rig.open('index.html', { settings: { app: { closeToTray: true } } });
  const title = () => page.$eval('#closeBtn', (b) => b.title);
  assert.equal(await title(), 'Fechar para a bandeja');
  await page.click('#closeBtn');
  await until(page, () => window.__host.callsOf('CloseMain').length === 1);

  await page.evaluate(() => window.tesk.setSettings({ app: { closeToTray: false } }));
  await emit(page, 'settings', await page.evaluate(() => window.__host.state.settings));
  assert.equal(await title(), 'Sair do Morlind Tesk (encerra as chamadas)');
  // No call: it quits as its title says.
  await page.click('#closeBtn');
  await until(page, () => window.__host.callsOf('CloseMain').length === 2);
  // A call on: asked first; "Cancelar" keeps the program and the call.
  await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now() }));
  await page.click('#closeBtn');
  assert.equal(await question(page), 'Sair do Morlind Tesk? As chamadas em andamento serão encerradas.');
  await answerQuestion(page, false);
  await settle(page, 50);
  assert.equal((await callsOf(page, 'CloseMain')).length, 2);
  await page.click('#closeBtn');
  await answerQuestion(page, true);
  await until(page, () => window.__host.callsOf('CloseMain').length === 3);
  await page.closeAll();
});

test('red notices on the call view leave the answer, refuse and hang-up buttons free', async () => {
  const page = await rig.open('index.html');
  const overlaps = (selectors) => page.evaluate((sels) => {
    const shown = Array.from(document.querySelectorAll('#toasts .toast'), (t) => t.getBoundingClientRect());
    return sels.filter((s) => {
      const b = document.querySelector(s);
      if (!b || b.closest('[hidden]')) return false;
      const r = b.getBoundingClientRect();
      return shown.some((t) => t.left < r.right && r.left < t.right && t.top < r.bottom && r.top < t.bottom);
    });
  }, selectors);
  const notices = async () => {
    for (let i = 0; i < 4; i++) await emit(page, 'error', `A gravação foi interrompida: não foi possível gravar em /home/ana/Gravações (${i})`);
  };
  await emit(page, 'incoming', callInfo());
  await until(page, () => document.querySelector('#view-call').classList.contains('active'));
  await notices();
  assert.deepEqual(await overlaps(['#answerBtn', '#rejectBtn']), []);
  await emit(page, 'call', callInfo({ state: 'active', answerTime: Date.now() }));
  await notices();
  assert.deepEqual(await overlaps(['#hangupBtn', '#ctlMute', '#ctlHold', '#ctlRecord']), []);
  await page.closeAll();
});
