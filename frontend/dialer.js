// The dial pad: keypads, the dial field with its suggestions, dialling, redial, paste and pickup.

import { esc, toast, errorMessage, focusWhenActive, $ } from './ui.js';
import { loadContacts, loadHistory, lastDialed, setLastDialed, digitsOf } from './store.js';

const KEYS = [
  ['1', ''], ['2', 'ABC'], ['3', 'DEF'],
  ['4', 'GHI'], ['5', 'JKL'], ['6', 'MNO'],
  ['7', 'PQRS'], ['8', 'TUV'], ['9', 'WXYZ'],
  ['*', ''], ['0', '+'], ['#', ''],
];
const LONG_PRESS_MS = 600;
export const DIAL_KEYS = new Set(['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '#']);

// Twelve keys; a key acts on release over it, a long press on "0" gives "+".
export function buildKeypad(container, action) {
  container.innerHTML = '';
  for (const [key, letters] of KEYS) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'key';
    btn.dataset.key = key;
    btn.innerHTML = `<span class="key-main">${esc(key)}</span><span class="key-sub">${esc(letters)}</span>`;
    let armed = false;
    let longFired = false;
    let timer = null;
    const cancel = () => {
      clearTimeout(timer);
      timer = null;
    };
    btn.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      armed = true;
      longFired = false;
      if (key === '0') {
        timer = setTimeout(() => {
          timer = null;
          longFired = true;
          action('+');
        }, LONG_PRESS_MS);
      }
    });
    btn.addEventListener('pointerup', (e) => {
      if (e.button !== 0 || !armed) return;
      armed = false;
      cancel();
      if (longFired) return;
      action(key);
    });
    btn.addEventListener('pointerleave', () => {
      armed = false;
      cancel();
    });
    // Keyboard activation of a focused key (no pointer involved).
    btn.addEventListener('click', (e) => {
      if (e.detail === 0) action(key);
    });
    container.appendChild(btn);
  }
}

export function stripScheme(text) {
  return text.replace(/^(sips?|tel|callto):/i, '');
}

export function newestOutgoingNumber() {
  const entry = loadHistory().find((e) => e && e.direction === 'out');
  return entry ? entry.number : '';
}

export function suggestionsFor(text) {
  const query = text.trim().toLowerCase();
  if (query.length < 2) return [];
  const qDigits = digitsOf(query);
  return loadContacts()
    .filter((c) => c && (
      String(c.name ?? '').toLowerCase().includes(query) ||
      (qDigits !== '' && digitsOf(c.number).includes(qDigits))))
    .slice(0, 4);
}

// Font sizes of the dial field, largest first: a long target (a sip: link) gets a smaller one, so that the
// field shows it whole rather than scrolled to its end.
const DIAL_FONT_PX = [26, 22, 19, 16, 14];

export function initDialer(app) {
  const input = $('#dialInput');
  const chips = $('#chips');

  const fit = () => {
    for (const px of DIAL_FONT_PX) {
      input.style.fontSize = `${px}px`;
      if (input.scrollWidth <= input.clientWidth) break;
    }
  };

  const drawChips = () => {
    fit();
    const found = suggestionsFor(input.value);
    chips.innerHTML = found.map((c, i) =>
      `<button type="button" class="chip" data-i="${i}">${esc(c.name)} · ${esc(c.number)}</button>`).join('');
    chips.querySelectorAll('.chip').forEach((chip) => {
      chip.addEventListener('click', () => {
        input.value = found[Number(chip.dataset.i)].number;
        chips.innerHTML = '';
        fit();
      });
    });
  };

  const clear = () => {
    input.value = '';
    chips.innerHTML = '';
    fit();
  };

  const insert = (ch) => {
    const start = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? input.value.length;
    input.value = input.value.slice(0, start) + ch + input.value.slice(end);
    const caret = start + ch.length;
    input.setSelectionRange(caret, caret);
    window.tesk.keypadTone(ch);
    drawChips();
    input.focus();
  };

  buildKeypad($('#dialKeypad'), insert);

  // A second press of "Ligar" (or Enter) while the core is still placing a call would place a
  // second call to the same number, and a second pickup would pull twice: while one of them is
  // under way, further requests are dropped.
  let dialing = false;
  const dial = async (given) => {
    const target = String(given ?? input.value).trim();
    if (!target) {
      const number = newestOutgoingNumber();
      if (number) input.value = number;
      fit();
      return;
    }
    if (dialing) return;
    dialing = true;
    let id;
    try {
      id = await window.tesk.dial(target);
    } catch (err) {
      toast(`Não foi possível ligar: ${errorMessage(err)}`, 'error');
      return;
    } finally {
      dialing = false;
    }
    app.calls.setActive(id);
    setLastDialed(target);
    clear();
    app.showView('call');
  };

  const pickup = async (ext) => {
    if (dialing) return;
    dialing = true;
    let id;
    try {
      id = await window.tesk.pickup(ext);
    } catch (err) {
      toast(`Não foi possível puxar a ligação: ${errorMessage(err)}`, 'error');
      return;
    } finally {
      dialing = false;
    }
    app.calls.setActive(id);
    clear();
    app.showView('call');
  };

  input.addEventListener('input', drawChips);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      dial();
    } else if (DIAL_KEYS.has(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      window.tesk.keypadTone(e.key);
    }
  });

  const backspace = $('#backspaceBtn');
  backspace.addEventListener('click', () => {
    input.value = input.value.slice(0, -1);
    drawChips();
  });
  backspace.addEventListener('dblclick', () => {
    input.value = '';
    drawChips();
  });

  $('#callBtn').addEventListener('click', () => dial());
  $('#redialBtn').addEventListener('click', () => {
    const target = lastDialed() || newestOutgoingNumber();
    if (target) dial(target);
    else toast('Nenhum número discado ainda');
  });
  $('#pasteBtn').addEventListener('click', async () => {
    const text = String((await window.tesk.readClipboard()) ?? '').trim();
    if (!text) return;
    input.value = stripScheme(text);
    drawChips();
  });
  $('#pickupGroupBtn').addEventListener('click', () => pickup(''));
  $('#pickupExtBtn').addEventListener('click', () => {
    const ext = digitsOf(input.value);
    if (!ext) {
      toast('Digite o ramal que está tocando e toque em "Puxar ramal"');
      input.focus();
      return;
    }
    pickup(ext);
  });

  return {
    dial,
    // A dial target from outside (link, second instance) replaces whatever is being typed.
    setTarget(text) {
      input.value = text;
      drawChips();
    },
    focus() {
      focusWhenActive(input);
    },
  };
}
