// The front end's own records in the web view's local storage, and the names of parties.
// Lists are parsed anew at every read so that the main window and the popups see each other's
// writes; damaged text reads as an empty list.

export const KEYS = Object.freeze({
  history: 'history',
  contacts: 'contacts',
  missedUnseen: 'missedUnseen',
  lastDialed: 'lastDialed',
});

function readList(key) {
  try {
    const list = JSON.parse(localStorage.getItem(key));
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

function writeList(key, list) {
  localStorage.setItem(key, JSON.stringify(list));
}

export const loadContacts = () => readList(KEYS.contacts);
export const saveContacts = (list) => writeList(KEYS.contacts, list);
export const loadHistory = () => readList(KEYS.history);
export const saveHistory = (list) => writeList(KEYS.history, list);

export function missedUnseen() {
  const n = parseInt(localStorage.getItem(KEYS.missedUnseen), 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function setMissedUnseen(n) {
  localStorage.setItem(KEYS.missedUnseen, String(n));
}

export const lastDialed = () => localStorage.getItem(KEYS.lastDialed) || '';
export const setLastDialed = (target) => localStorage.setItem(KEYS.lastDialed, target);

export function digitsOf(text) {
  return String(text ?? '').replace(/[^0-9]/g, '');
}

// The first stored contact whose number has exactly the same digits; none for a digit-less number.
export function contactOf(number) {
  const digits = digitsOf(number);
  if (!digits) return null;
  return loadContacts().find((c) => c && digitsOf(c.number) === digits) || null;
}

export function displayName(call) {
  const contact = contactOf(call.number);
  if (contact && contact.name) return contact.name;
  return call.name || call.number || 'Desconhecido';
}

const graphemes = new Intl.Segmenter('pt-BR', { granularity: 'grapheme' });

// The first letter or digit of a word with its accent marks ("Ângela" gives "Â" also when the accent is a
// separate mark); quotes, brackets and other signs around a nickname are skipped. Empty when there is none.
function initialOf(word) {
  for (const { segment } of graphemes.segment(word)) {
    if (/^[\p{L}\p{N}]/u.test(segment)) return segment;
  }
  return '';
}

export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  if (!words.length) words.push('?');
  const first = words[0];
  if (/^\+?[0-9]/.test(first)) return '#';
  const letters = words.map(initialOf).filter(Boolean);
  if (!letters.length) return Array.from(first)[0];
  return (letters[0] + (letters[1] || '')).toLocaleUpperCase('pt-BR');
}

export function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Accent colours of older versions fall back to the current default.
export function accentColor(settings) {
  const c = settings && settings.app ? settings.app.accentColor : '';
  if (!c || String(c).toLowerCase() === '#6366f1') return '#059669';
  return c;
}

// The page's theme mark and accent colour; "system" leaves the choice to the system.
export function applyThemeTo(root, settings) {
  if (!settings || !settings.app) return;
  if (settings.app.theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', settings.app.theme);
  root.style.setProperty('--accent', accentColor(settings));
}
