// Small page-wide helpers: escaping, notices, the modal dialog and time formatting.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text that comes from the core or the user goes through here before it meets innerHTML.
export function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// Seconds -> "m:ss"-style text: "05:07", "1:02:03".
export function fmtDuration(seconds) {
  let s = Math.floor(Number(seconds) || 0);
  if (s < 0) s = 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}

// A count with its noun: "1 contato", "2 contatos", "0 contatos".
export function counted(n, singular, plural) {
  return `${n} ${n === 1 ? singular : plural}`;
}

// A failure as the user reads it: the core's own text (its lower layers' words already made Portuguese).
// A failure of the page itself carries only the browser's English; that goes to the log, not on screen.
export function errorMessage(err) {
  if (err && err.name === 'RuntimeError') return err.message || 'erro desconhecido';
  if (typeof err === 'string') return err;
  const detail = (err && (err.stack || err.message)) || String(err);
  if (window.tesk && window.tesk.log) window.tesk.log(`page: ${detail}`).catch(() => {});
  return 'erro inesperado nesta tela (detalhes no log)';
}

// A notice in the toast column; errors stay 6 s, the rest 3 s.
export function toast(text, kind = '') {
  const column = document.getElementById('toasts');
  if (!column) return;
  const el = document.createElement('div');
  el.className = `toast${kind ? ` toast-${kind}` : ''}`;
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  el.textContent = text;
  column.appendChild(el);
  setTimeout(() => {
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 200);
  }, kind === 'error' ? 6000 : 3000);
}

// What the open dialog does when it closes without one of its actions (Escape, a click beside it),
// and where the focus goes back to.
let onDismiss = null;
let focusBefore = null;

export function closeModal() {
  const modal = document.getElementById('modal');
  if (!modal || modal.hidden) return;
  modal.hidden = true;
  const dismissed = onDismiss;
  const back = focusBefore;
  onDismiss = null;
  focusBefore = null;
  if (back && back.isConnected) back.focus();
  if (dismissed) dismissed();
}

// modal(title, bodyHtml, actions, options): actions are {label, style, handler, main}; a handler that
// answers false keeps the dialog open. bodyHtml must already be escaped where it carries outside text.
// The action marked main is what Return does outside a field and a button; options.onDismiss runs
// when the dialog closes without an action.
export function modal(title, bodyHtml, actions = [], { onDismiss: dismissed = null } = {}) {
  const root = document.getElementById('modal');
  if (!root.hidden) closeModal();
  focusBefore = focusedElement();
  document.getElementById('modalTitle').textContent = title;
  const body = document.getElementById('modalBody');
  body.innerHTML = bodyHtml;
  body.hidden = !bodyHtml;
  const row = document.getElementById('modalActions');
  row.innerHTML = '';
  let mainButton = null;
  for (const action of actions) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = `btn ${action.style ? `btn-${action.style}` : ''}`;
    btn.textContent = action.label;
    if (action.main) {
      btn.dataset.main = 'true';
      mainButton = btn;
    }
    btn.addEventListener('click', async () => {
      if (action.handler) {
        const answer = await action.handler();
        if (answer === false) return;
      }
      onDismiss = null;
      closeModal();
    });
    row.appendChild(btn);
  }
  onDismiss = dismissed;
  root.hidden = false;
  const first = body.querySelector('input, textarea, select') || mainButton;
  if (first) first.focus();
  return root;
}

// A yes/no question drawn by the page itself: the web view's own dialogs stay black on a machine
// without a GPU. Answers true when the user confirms; Escape, "Cancelar" or a click beside it answer
// false. The confirming button has the focus, so Return confirms.
export function ask(question, confirmLabel) {
  return new Promise((resolve) => {
    modal(question, '', [
      { label: 'Cancelar', style: 'ghost', handler: () => resolve(false) },
      { label: confirmLabel, style: 'red', main: true, handler: () => resolve(true) },
    ], { onDismiss: () => resolve(false) });
  });
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled])';

export function installModal() {
  const root = document.getElementById('modal');
  root.addEventListener('mousedown', (e) => {
    if (e.target !== root) return;
    e.preventDefault();  // the press would take the focus that closing gives back
    closeModal();
  });
  document.addEventListener('keydown', (e) => {
    if (root.hidden) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      closeModal();
    } else if (e.key === 'Enter') {
      // A focused button answers Return itself; a field keeps its own meaning of it.
      if (e.target instanceof Element && e.target.closest('button, input, textarea, select')) return;
      const main = root.querySelector('[data-main="true"]');
      if (main) {
        e.preventDefault();
        main.click();
      }
    } else if (e.key === 'Tab') {
      // The focus stays inside the dialog while it is open.
      const items = $$(FOCUSABLE, root).filter((n) => !n.closest('[hidden]'));
      if (!items.length) return;
      const at = items.indexOf(document.activeElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at + 1) % items.length;
      e.preventDefault();
      items[next].focus();
    }
  });
}

// A focused text field blinks its caret, and every blink redraws the page, also while the window is
// in the background. The field gives up the focus when the window does and gets it back when the
// window is active again; focusWhenActive waits for that too.
let parkedFocus = null;
export function focusWhenActive(node) {
  if (document.hasFocus()) node.focus();
  else parkedFocus = node;
}
// The element that has the focus, or that will get it back when the window is active again.
export function focusedElement() {
  const a = document.activeElement;
  return a && a !== document.body ? a : parkedFocus;
}
export function parkFocusWhileInactive() {
  window.addEventListener('blur', () => {
    const a = document.activeElement;
    if (!a || a === document.body) return;
    parkedFocus = a;
    a.blur();
  });
  window.addEventListener('focus', () => {
    const node = parkedFocus;
    parkedFocus = null;
    if (node && node.isConnected && (!document.activeElement || document.activeElement === document.body)) node.focus();
  });
}
