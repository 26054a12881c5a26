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

export function errorMessage(err) {
  return (err && err.message) || String(err);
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

export function closeModal() {
  const modal = document.getElementById('modal');
  if (modal) modal.hidden = true;
}

// modal(title, bodyHtml, actions): actions are {label, style, handler}; a handler that answers
// false keeps the dialog open. bodyHtml must already be escaped where it carries outside text.
export function modal(title, bodyHtml, actions = []) {
  const root = document.getElementById('modal');
  document.getElementById('modalTitle').textContent = title;
  const body = document.getElementById('modalBody');
  body.innerHTML = bodyHtml;
  const row = document.getElementById('modalActions');
  row.innerHTML = '';
  for (const action of actions) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = `btn ${action.style ? `btn-${action.style}` : ''}`;
    btn.textContent = action.label;
    btn.addEventListener('click', async () => {
      if (action.handler) {
        const answer = await action.handler();
        if (answer === false) return;
      }
      closeModal();
    });
    row.appendChild(btn);
  }
  root.hidden = false;
  const firstInput = body.querySelector('input, textarea, select');
  if (firstInput) firstInput.focus();
  return root;
}

export function installModal() {
  const root = document.getElementById('modal');
  root.addEventListener('mousedown', (e) => {
    if (e.target === root) closeModal();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !root.hidden) closeModal();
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
