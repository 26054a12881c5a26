// The main window's page: frame, views, status, update bar, theme, event wiring and start-up.

import './bridge.js';
import { SettingsView } from './settings.js';
import { toast, installModal, ask, errorMessage, parkFocusWhileInactive, focusedElement, $, $$ } from './ui.js';
import { ICONS } from './icons.js';
import { applyThemeTo } from './store.js';
import { initDialer } from './dialer.js';
import { initCallScreen } from './calls.js';
import { initHistory } from './history.js';
import { initContacts } from './contacts.js';

const tesk = window.tesk;
const VIEWS = ['dialer', 'call', 'history', 'contacts', 'settings'];
const SETTINGS_REDRAW_QUIET_MS = 1500;
// Plugged and unplugged devices show in an open settings page within this time.
const DEVICE_POLL_MS = 2000;

const page = {
  settings: null,
  settingsView: null,
  currentView: 'dialer',
  status: { state: 'offline', text: 'Desconectado' },
  lastLocalSave: 0,
  updateInfo: null,
};

const app = {
  settings: () => page.settings,
  currentView: () => page.currentView,
  showView,
  dial: (target) => app.dialer.dial(target),
};

// ---- frame ----

function applyTheme() {
  const s = page.settings;
  if (!s) return;
  applyThemeTo(document.documentElement, s);
  const dnd = Boolean(s.calls && s.calls.doNotDisturb);
  const btn = $('#dndBtn');
  btn.classList.toggle('on', dnd);
  btn.title = dnd ? 'Não perturbe ATIVO — clique para desativar' : 'Não perturbe';
  $('#closeBtn').title = closesToTray() ? 'Fechar para a bandeja' : 'Sair do Morlind Tesk (encerra as chamadas)';
}

const closesToTray = () => Boolean(page.settings && page.settings.app && page.settings.app.closeToTray);

// Without the tray the close button ends the program and with it every call: a call is not ended by a
// slip of the mouse.
async function closeWindow() {
  if (!closesToTray() && app.calls.hasCalls() &&
      !(await ask('Sair do Morlind Tesk? As chamadas em andamento serão encerradas.', 'Sair'))) return;
  tesk.closeWindow();
}

function drawStatus() {
  const s = page.settings;
  if (!s) return;
  const st = page.status || { state: '', text: '' };
  const dnd = st.state === 'online' && Boolean(s.calls && s.calls.doNotDisturb);
  const pill = $('#statusPill');
  pill.dataset.state = dnd ? 'dnd' : st.state;
  $('#statusText').textContent = dnd ? 'Não perturbe' : st.text;
  pill.title = `${st.text} — clique para reconectar`;
  fitPill();

  const banner = $('#banner');
  if (st.state === 'error') {
    banner.className = 'banner banner-error';
    banner.textContent = st.text;
    banner.hidden = false;
  } else if (!(s.account && s.account.username)) {
    banner.className = 'banner banner-info';
    banner.textContent = 'Bem-vindo! Configure sua conta SIP em Config. → Conta SIP.';
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
}

// The status is read whole where it can be: the brand's words give way to a status that then fits. A longer one
// (a failure's cause) stays cut; the banner shows it whole.
function fitPill() {
  const bar = $('#titlebar');
  const text = $('#statusText');
  const cut = () => text.scrollWidth > text.clientWidth;
  bar.classList.remove('compact');
  if (!cut()) return;
  bar.classList.add('compact');
  if (cut()) bar.classList.remove('compact');
}

// Saves a nested partial patch. A failure is shown and raised to the caller, so that a change the
// store refused never looks saved.
async function save(patch) {
  page.lastLocalSave = Date.now();
  try {
    page.settings = await tesk.setSettings(patch);
  } catch (err) {
    toast(`Não foi possível salvar as configurações: ${errorMessage(err)}`, 'error');
    page.status = await tesk.status().catch(() => page.status);
    drawStatus();
    throw err;
  }
  applyTheme();
  drawStatus();
  return page.settings;
}

// ---- views ----

function showView(name) {
  let view = VIEWS.includes(name) ? name : 'dialer';
  if (view === 'call' && !app.calls.hasCalls()) view = 'dialer';
  page.currentView = view;
  clearInterval(page.devicePoll);
  page.devicePoll = view === 'settings'
    ? setInterval(() => { if (!document.hidden && page.settingsView) page.settingsView.refreshDevices(); }, DEVICE_POLL_MS)
    : null;
  document.body.dataset.view = view;
  $$('.view').forEach((v) => v.classList.toggle('active', v.dataset.view === view));
  $$('.tab').forEach((t) => t.classList.toggle('active', t.dataset.view === view));
  if (view === 'history') {
    app.history.seen();
    app.history.draw();
  } else if (view === 'contacts') {
    app.contacts.draw();
  } else if (view === 'settings') {
    if (page.settingsView) page.settingsView.render();
  } else if (view === 'dialer') {
    setTimeout(() => app.dialer.focus(), 50);
  }
}

// ---- update ----

function drawUpdateBar() {
  const info = page.updateInfo;
  const bar = $('#updateBar');
  if (info && info.available) {
    $('#updateText').textContent = `Versão ${info.version} disponível`;
    bar.hidden = false;
  } else {
    bar.hidden = true;
  }
}

window.setUpdateInfo = (info) => {
  page.updateInfo = info;
  drawUpdateBar();
};

window.installUpdate = async (button) => {
  const btn = button || null;
  if (btn) {
    btn.disabled = true;
    btn.textContent = 'Baixando…';
  }
  try {
    await tesk.installUpdate();
    toast('Reiniciando na versão nova…');
  } catch (err) {
    toast(`Não foi possível atualizar: ${errorMessage(err)}`, 'error');
    if (btn) {
      btn.disabled = false;
      btn.textContent = 'Atualizar';
    }
  }
};

// ---- events (subscribed before start-up begins) ----

function focusInsideSettings() {
  const a = focusedElement();
  return Boolean(a && $('#settingsRoot').contains(a));
}

tesk.on('status', (st) => {
  page.status = st;
  drawStatus();
});
tesk.on('update', (info) => window.setUpdateInfo(info));
tesk.on('error', (text) => toast(String(text ?? ''), 'error'));
tesk.on('info', (text) => toast(String(text ?? '')));
tesk.on('navigate', (view) => showView(view));
tesk.on('dial', (target) => {
  app.dialer.setTarget(String(target ?? ''));
  showView('dialer');
});
tesk.on('settings', (s) => {
  page.settings = s;
  applyTheme();
  drawStatus();
  if (page.currentView === 'settings' &&
      Date.now() - page.lastLocalSave > SETTINGS_REDRAW_QUIET_MS &&
      page.settingsView && !focusInsideSettings()) {
    page.settingsView.render();
  }
});
tesk.on('incoming', (info) => app.calls.onIncoming(info));
tesk.on('call', (info) => app.calls.onCall(info));
tesk.on('ended', (info) => app.calls.onEnded(info));
tesk.on('stats', (stats) => app.calls.onStats(stats));

// ---- wiring ----

function fillIcons() {
  $$('[data-icon]').forEach((el) => {
    const svg = ICONS[el.dataset.icon];
    if (svg) el.insertAdjacentHTML('afterbegin', svg);
  });
}

// Controls are wired as soon as the module runs, so that an event arriving while the start-up
// still waits for the core finds every part of the page in place.
function wire() {
  fillIcons();
  parkFocusWhileInactive();
  installModal();
  app.calls = initCallScreen(app);
  app.history = initHistory(app);
  app.dialer = initDialer(app);
  app.contacts = initContacts(app);
  $$('.tab').forEach((t) => t.addEventListener('click', () => showView(t.dataset.view)));
  $('#statusPill').addEventListener('click', () => tesk.reconnect());
  $('#dndBtn').addEventListener('click', () => {
    const on = Boolean(page.settings && page.settings.calls && page.settings.calls.doNotDisturb);
    save({ calls: { doNotDisturb: !on } });
  });
  $('#minBtn').addEventListener('click', () => tesk.minimizeWindow());
  $('#closeBtn').addEventListener('click', closeWindow);
  window.addEventListener('resize', fitPill);
  $('#updateLater').addEventListener('click', () => window.setUpdateInfo(null));
  // On the call view the notices stand above the party, which moves down by their height to stay in sight.
  new ResizeObserver(([entry]) => {
    const height = Math.ceil(entry.contentRect.height);
    document.body.style.setProperty('--toasts-h', `${height}px`);
    document.body.classList.toggle('has-toasts', height > 0);
  }).observe($('#toasts'));
  $('#updateNow').addEventListener('click', (e) => window.installUpdate(e.currentTarget));
}

async function start() {
  page.settings = await tesk.getSettings();
  await tesk.appInfo();
  page.settingsView = new SettingsView($('#settingsRoot'), {
    getSettings: () => page.settings,
    save,
    toast,
  });
  applyTheme();
  page.status = await tesk.status();
  for (const info of (await tesk.calls()) || []) app.calls.take(info);
  app.calls.setActive(await tesk.activeCall());
  drawStatus();
  app.calls.draw();
  app.history.drawCount();
  const pending = await tesk.pendingDial();
  if (pending) {
    app.dialer.setTarget(pending);
    showView('dialer');
  } else if (!(page.settings.account && page.settings.account.username)) {
    showView('settings');
  } else if (app.calls.hasCalls()) {
    showView('call');
  }
  document.documentElement.dataset.started = 'true';
}

wire();
start();
