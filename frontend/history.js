// The call history: entries written on every ended call, the history view and the missed count.

import { esc, fmtDuration, ask, $, $$ } from './ui.js';
import { ICONS } from './icons.js';
import {
  loadHistory, saveHistory, missedUnseen, setMissedUnseen, contactOf, displayName, initials,
} from './store.js';

const DEFAULT_MAX_HISTORY = 500;
const DOUBLE_CLICK_MS = 300;

export function historyEntry(info, name) {
  const answered = Boolean(info.answerTime);
  return {
    id: `${info.id}-${info.startTime}`,
    number: info.number,
    name,
    direction: info.direction,
    missed: Boolean(info.missed),
    rejected: Boolean(info.rejected) && !answered && info.direction === 'in',
    dnd: Boolean(info.dnd),
    cause: info.cause || '',
    start: info.startTime,
    duration: answered ? Math.max(0, Math.round((info.endTime - info.answerTime) / 1000)) : 0,
  };
}

const two = (n) => String(n).padStart(2, '0');
const sameDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function dateLabel(start, now = new Date()) {
  const d = new Date(start);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (sameDay(d, now)) return `Hoje, ${time}`;
  if (sameDay(d, new Date(now.getTime() - 24 * 3600 * 1000))) return `Ontem, ${time}`;
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}, ${time}`;
}

export function outcome(entry) {
  if (entry.missed) return 'Perdida';
  if (entry.dnd) return 'Não perturbe';
  if (entry.rejected) return 'Recusada';
  if (entry.duration > 0) return fmtDuration(entry.duration);
  return 'Não atendida';
}

const FILTERS = {
  all: () => true,
  missed: (e) => e.missed,
  in: (e) => e.direction === 'in',
  out: (e) => e.direction === 'out',
};

export function initHistory(app) {
  const list = $('#historyList');
  const search = $('#historySearch');
  const countEl = $('#missedCount');
  let filter = 'all';
  let pendingFill = null;

  function drawCount() {
    const n = missedUnseen();
    countEl.textContent = String(n);
    countEl.hidden = n === 0;
  }

  function shownName(entry) {
    const contact = contactOf(entry.number);
    return (contact && contact.name) || entry.name || entry.number || '';
  }

  function draw() {
    const query = search.value.trim().toLowerCase();
    const entries = loadHistory().filter((e) => e && FILTERS[filter](e) &&
      (!query || `${e.name} ${e.number}`.toLowerCase().includes(query)));
    if (!entries.length) {
      list.innerHTML = '<div class="empty">Nenhuma chamada</div>';
      return;
    }
    list.innerHTML = entries.map((e, i) => {
      const name = shownName(e);
      const dir = e.missed
        ? `<span class="dir dir-missed">${ICONS.arrowIn}</span>`
        : e.direction === 'in'
          ? `<span class="dir dir-in">${ICONS.arrowIn}</span>`
          : `<span class="dir dir-out">${ICONS.arrowOut}</span>`;
      return `<div class="row" data-i="${i}"><div class="avatar">${esc(initials(name))}</div>` +
        `<div class="row-main"><div class="row-name${e.missed ? ' missed' : ''}">${esc(name)}</div>` +
        `<div class="row-sub">${dir}${esc(dateLabel(e.start))} · ${esc(outcome(e))}</div></div>` +
        '<div class="row-btns"><button type="button" class="btn btn-small btn-soft" data-act="save">Salvar contato</button>' +
        '<button type="button" class="btn btn-small btn-green" data-act="call">Ligar</button></div></div>';
    }).join('');
    list.querySelectorAll('.row').forEach((row) => {
      const entry = entries[Number(row.dataset.i)];
      row.addEventListener('click', (ev) => {
        const act = ev.target.closest('button')?.dataset.act;
        if (act === 'save') app.contacts.edit({ name: '', number: entry.number, company: '' });
        else if (act === 'call') app.dial(entry.number);
        else if (ev.detail <= 1) {
          // Leaving the view at once would put the dial pad under the second click of a double click.
          clearTimeout(pendingFill);
          pendingFill = setTimeout(() => {
            app.dialer.setTarget(entry.number);
            app.showView('dialer');
          }, DOUBLE_CLICK_MS);
        }
      });
      row.addEventListener('dblclick', (ev) => {
        if (ev.target.closest('button')) return;
        clearTimeout(pendingFill);
        app.dial(entry.number);
      });
    });
  }

  $$('#historyFilters .filter').forEach((btn) => {
    btn.addEventListener('click', () => {
      filter = btn.dataset.filter;
      $$('#historyFilters .filter').forEach((b) => b.classList.toggle('active', b === btn));
      draw();
    });
  });
  search.addEventListener('input', draw);
  $('#clearHistory').addEventListener('click', async () => {
    if (!(await ask('Apagar todo o histórico?', 'Apagar'))) return;
    saveHistory([]);
    draw();
  });

  return {
    draw,
    drawCount,
    record(info) {
      const settings = app.settings();
      const wanted = settings && settings.calls ? Math.floor(Number(settings.calls.maxHistory)) : 0;
      const max = wanted > 0 ? wanted : DEFAULT_MAX_HISTORY;
      const list = loadHistory();
      list.unshift(historyEntry(info, displayName(info)));
      saveHistory(list.slice(0, max));
    },
    addMissed() {
      setMissedUnseen(missedUnseen() + 1);
      drawCount();
    },
    seen() {
      setMissedUnseen(0);
      drawCount();
    },
  };
}
