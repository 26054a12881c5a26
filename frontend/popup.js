// The incoming-call popup: shows who is calling and reports the user's choice to the shell, which
// closes the window itself.

import './bridge.js';
import { ICONS } from './icons.js';
import { contactOf, initials, applyThemeTo } from './store.js';

const tesk = window.tesk;
// A window the desktop cannot blend (no compositor) is opaque: the card fills it, without rounded corners.
document.documentElement.classList.toggle('opaque', new URLSearchParams(location.search).has('opaque'));
const $ = (id) => document.getElementById(id);

function callId() {
  const raw = location.hash.replace(/^#/, '');
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

// What the popup shows for a call: name, second line and label.
export function describeCall(call) {
  const c = call || {};
  const contact = contactOf(c.number);
  const name = (contact && contact.name) || c.name || c.number || 'Desconhecido';
  const parts = [];
  if (c.number && c.number !== name) parts.push(c.number);
  if (contact && contact.company) parts.push(contact.company);
  return {
    name,
    initials: initials(name),
    // A caller known only by the number shown as the name has nothing more to say below it.
    sub: parts.length || c.number ? parts.join(' · ') : 'Número desconhecido',
    label: c.extra && c.extra.waiting === true ? 'Chamada em espera' : 'Chamada recebida',
  };
}

// The shell may load this page before any call, hidden, and give it its call later through the
// fragment: the page then starts when the fragment names a call.
let id = '';
let started = 0;
let prefilled = null;
let ticker = 0;
// What the page shows while it waits, for when it waits again.
const FIELDS = ['label', 'avatar', 'name', 'sub', 'timer'];
const waiting = Object.fromEntries(FIELDS.map((f) => [f, $(f).textContent]));

document.querySelectorAll('[data-icon]').forEach((el) => {
  el.insertAdjacentHTML('afterbegin', ICONS[el.dataset.icon] || '');
});

const act = (action) => {
  if (id) tesk.popupAction(action, id);
};
$('answerBtn').addEventListener('click', () => act('answer'));
$('rejectBtn').addEventListener('click', () => act('reject'));
$('openBtn').addEventListener('click', () => act('open'));
$('hideBtn').addEventListener('click', () => act('close'));
// Keys act on the whole page; the default is suppressed so that a focused button does not act twice.
document.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    act('answer');
  } else if (e.key === 'Escape') {
    e.preventDefault();
    act('reject');
  }
});

tesk.on('settings', (s) => applyThemeTo(document.documentElement, s));

// A failure keeps the first content; the page-wide report logs it.
async function load() {
  const forId = id;
  const info = prefilled || await tesk.popupInfo(id);
  if (id !== forId) return;  // the call ended, and the page waits for the next one
  applyThemeTo(document.documentElement, info && info.settings);
  const shown = describeCall(info && info.call);
  $('name').textContent = shown.name;
  $('avatar').textContent = shown.initials;
  $('sub').textContent = shown.sub;
  $('label').textContent = shown.label;
  // When the caller was on screen, for the measurements of how fast a popup comes up.
  document.documentElement.dataset.filledAt = String(Date.now());
  document.documentElement.dataset.started = 'true';
}

function start() {
  if (id || !callId()) return;
  id = callId();
  started = Date.now();
  ticker = setInterval(() => {
    $('timer').textContent = `Tocando há ${Math.floor((Date.now() - started) / 1000)}s`;
  }, 1000);
  load();
}

// A page loaded ahead of its call learns the call, and what popupInfo would answer, from the shell.
// Replacing the address keeps one history entry however many calls the page serves.
tesk.on('popup-fragment', (given) => {
  if (id || !given) return;
  prefilled = given.content || null;
  location.replace(given.fragment);
  start();
});
// The shell keeps the window and its page once the call has ended: the page waits for the next call as
// it did when first loaded.
tesk.on('popup-reset', () => {
  clearInterval(ticker);
  id = '';
  started = 0;
  prefilled = null;
  for (const f of FIELDS) $(f).textContent = waiting[f];
  delete document.documentElement.dataset.filledAt;
  delete document.documentElement.dataset.started;
  history.replaceState(null, '', location.pathname);
});
window.addEventListener('hashchange', start);
start();
