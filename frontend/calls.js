// The call view: the page's own table of calls fed by the core's events, the current call with
// its controls, the in-call keypad, transfers, the other calls and the quality badge.

import { esc, toast, fmtDuration, errorMessage, $ } from './ui.js';
import { displayName, initials } from './store.js';
import { buildKeypad, DIAL_KEYS } from './dialer.js';
import { ICONS } from './icons.js';

export const STATE_TEXT = {
  ringing: 'Chamada recebida…',
  answering: 'Conectando…',
  calling: 'Chamando…',
  early: 'Tocando…',
  active: '',
  held: 'Em espera',
};

const DTMF_KEEP = 18;

// The text of a call state; a state the table does not know shows as it came.
export function stateText(state) {
  return Object.prototype.hasOwnProperty.call(STATE_TEXT, state) ? STATE_TEXT[state] : String(state ?? '');
}

const NO_AUDIO = { level: 'red', text: 'Sem áudio recebido', title: 'Nenhum áudio recebido do outro lado' };

// The quality badge from a call's last statistics, or null for none. The counts are the call's whole
// length: silent says that no packet came since the report before, which the loss and jitter of the
// whole call would hide.
export function qualityBadge(stats, silent = false) {
  if (!stats || !stats.rx) return stats && stats.tx > 50 ? NO_AUDIO : null;
  if (silent) return NO_AUDIO;
  let level = 'red';
  let word = 'Ruim';
  if (stats.lossPct < 1 && stats.jitterMs < 30) {
    level = 'green';
    word = 'Boa';
  } else if (stats.lossPct < 5 && stats.jitterMs < 60) {
    level = 'amber';
    word = 'Regular';
  }
  return {
    level,
    text: `● ${word} · ${stats.lossPct}% · ${Math.round(stats.jitterMs)} ms`,
    title: `Recebidos ${stats.rx} · enviados ${stats.tx} · perdidos ${stats.lost} (${stats.lossPct}%) · jitter ${stats.jitterMs} ms`,
  };
}

const established = (c) => c.state === 'active' || c.state === 'held';
const ringingIn = (c) => c.direction === 'in' && c.state === 'ringing';

export function initCallScreen(app) {
  const table = new Map();
  const callStats = new Map();
  const silentIds = new Set();  // calls whose last report counted no packet more than the one before
  const endedIds = new Set();
  const ui = { keypad: false, transfer: false };
  let activeId = '';
  let ticker = null;
  let statsUndrawn = false;  // a report for the shown call that the next tick draws

  const el = {
    view: $('#view-call'),
    avatar: $('#callAvatar'),
    name: $('#callName'),
    sub: $('#callSub'),
    state: $('#callState'),
    badges: $('#callBadges'),
    dtmfPanel: $('#dtmfPanel'),
    dtmf: $('#dtmfDisplay'),
    transferPanel: $('#transferPanel'),
    transferInput: $('#transferInput'),
    attended: $('#attendedList'),
    controls: $('#callControls'),
    incoming: $('#incomingActions'),
    hangupRow: $('#hangupRow'),
    others: $('#otherCalls'),
    tab: document.querySelector('.tab[data-view="call"]'),
    tabLabel: $('#callTabLabel'),
  };

  function current() {
    const calls = [...table.values()];
    return table.get(activeId) || calls.find(ringingIn) || calls[0] || null;
  }
  const currentId = () => (current() || {}).id || '';

  function take(info) {
    if (!info || endedIds.has(info.id) || info.state === 'ended') return;
    table.set(info.id, info);
    if (!activeId || !table.has(activeId)) activeId = info.id;
  }

  function stateLine(call) {
    const since = call.answerTime ? fmtDuration((Date.now() - call.answerTime) / 1000) : '';
    if (call.state === 'active') return since;
    if (call.state === 'held') return `Em espera · ${since}`;
    return stateText(call.state);
  }

  // quality: the active call's quality badge, or null.
  function badgesHtml(call, quality) {
    const out = [];
    if (call.codec) {
      const lock = call.secure ? `<span class="badge-lock" title="Mídia criptografada">${ICONS.lock}</span>` : '';
      out.push(`<span class="badge">${esc(call.codec)}${lock}</span>`);
    }
    if (call.muted) out.push('<span class="badge badge-red">Mudo</span>');
    if (call.state === 'held') out.push('<span class="badge">Em espera</span>');
    if (call.recording) out.push('<span class="badge badge-red">● Gravando</span>');
    if (quality) out.push(`<span class="badge badge-${quality.level} badge-quality">${esc(quality.text)}</span>`);
    return out.join('');
  }

  // Writes markup only when it differs from what is there, so that unchanged elements (and a press
  // on one of their buttons) survive a redraw.
  function setHtml(node, html) {
    if (node.dataset.html === html) return false;
    node.dataset.html = html;
    node.innerHTML = html;
    return true;
  }

  function drawAttended(call) {
    const others = [...table.values()].filter((c) => c.id !== call.id && established(c));
    if (!ui.transfer || !others.length) {
      el.attended.hidden = true;
      setHtml(el.attended, '');
      return;
    }
    const me = displayName(call);
    el.attended.hidden = false;
    const html = '<div class="hint">Transferência assistida (conecta as duas chamadas):</div>' +
      others.map((o) => `<button type="button" class="btn btn-soft btn-block" data-id="${esc(o.id)}" data-current="${esc(call.id)}">` +
        `Conectar ${esc(me)} com ${esc(displayName(o))}</button>`).join('');
    if (!setHtml(el.attended, html)) return;
    el.attended.querySelectorAll('button').forEach((btn) => {
      btn.addEventListener('click', async () => {
        try {
          await window.tesk.attendedTransfer(btn.dataset.id, btn.dataset.current);
        } catch (err) {
          toast(`Falha na transferência assistida: ${errorMessage(err)}`, 'error');
        }
        ui.transfer = false;
        draw();
      });
    });
  }

  async function otherAction(id, act) {
    if (act === 'answer') {
      activeId = id;
      await window.tesk.answer(id);
    } else if (act === 'reject') {
      await window.tesk.reject(id);
    } else if (act === 'switch') {
      activeId = id;
      try {
        await window.tesk.switchTo(id);
      } catch (err) {
        toast(`Não foi possível alternar para a chamada: ${errorMessage(err)}`, 'error');
      }
    } else {
      await window.tesk.hangup(id);
    }
  }

  // One row per other call, kept from one drawing to the next: only its texts and, when the call
  // stops ringing, its buttons change.
  const otherRowsById = new Map();
  function otherRow(id) {
    let row = otherRowsById.get(id);
    if (row) return row;
    row = document.createElement('div');
    row.className = 'other';
    row.dataset.id = id;
    row.innerHTML = '<div class="avatar"></div><div class="other-main"><div class="other-name"></div>' +
      '<div class="other-state"></div></div><div class="other-btns"></div>';
    row.querySelector('.other-btns').addEventListener('click', (e) => {
      const btn = e.target instanceof Element && e.target.closest('button[data-act]');
      if (btn) otherAction(id, btn.dataset.act);
    });
    otherRowsById.set(id, row);
    return row;
  }
  const setText = (node, value) => {
    if (node.textContent !== value) node.textContent = value;
  };

  function drawOthers(call) {
    const others = [...table.values()].filter((c) => c.id !== call.id);
    const keep = new Set(others.map((o) => o.id));
    for (const [id, row] of otherRowsById) {
      if (!keep.has(id)) {
        row.remove();
        otherRowsById.delete(id);
      }
    }
    others.forEach((o, i) => {
      const row = otherRow(o.id);
      const ringing = o.state === 'ringing';
      const name = displayName(o);
      row.classList.toggle('other-ringing', ringing);
      setText(row.querySelector('.avatar'), initials(name));
      setText(row.querySelector('.other-name'), name);
      setText(row.querySelector('.other-state'), ringing ? 'Tocando' : stateText(o.state) || 'Ativa');
      setHtml(row.querySelector('.other-btns'), ringing
        ? '<button type="button" class="btn btn-small btn-green" data-act="answer">Atender</button>' +
          '<button type="button" class="btn btn-small btn-red" data-act="reject">Recusar</button>'
        : '<button type="button" class="btn btn-small btn-soft" data-act="switch">Alternar</button>' +
          '<button type="button" class="btn btn-small btn-red" data-act="hangup">Desligar</button>');
      if (el.others.children[i] !== row) el.others.insertBefore(row, el.others.children[i] || null);
    });
  }

  function setOn(id, on) {
    $(id).classList.toggle('on', Boolean(on));
  }

  // The state line runs every second only while someone can see it; a page that shows again
  // writes it at once from the call's answer time. A statistics report is drawn with the next tick, so
  // that the screen changes once a second and not once more for every report in between.
  function writeState() {
    const call = current();
    if (!call) return;
    setText(el.state, stateLine(call));
    if (statsUndrawn && app.currentView() === 'call') drawBadges(call);
  }
  function runTicker() {
    clearInterval(ticker);
    ticker = null;
    if (!current() || document.hidden) return;
    writeState();
    ticker = setInterval(writeState, 1000);
  }
  document.addEventListener('visibilitychange', () => {
    runTicker();
    const call = current();
    if (call && !document.hidden) drawBadges(call);
  });

  // The tooltip's counts change with every report: they are set on the badge in place, so a report that
  // changes nothing visible redraws nothing.
  function drawBadges(call) {
    statsUndrawn = false;
    const quality = call.state === 'active' ? qualityBadge(callStats.get(call.id), silentIds.has(call.id)) : null;
    setHtml(el.badges, badgesHtml(call, quality));
    const badge = el.badges.querySelector('.badge-quality');
    if (badge && badge.title !== quality.title) badge.title = quality.title;
  }

  function draw() {
    const count = table.size;
    el.tab.hidden = count === 0;
    setText(el.tabLabel, count >= 2 ? `Chamadas (${count})` : 'Chamada');
    const call = current();
    if (!call) {
      clearInterval(ticker);
      ticker = null;
      if (app.currentView() === 'call') app.showView('dialer');
      return;
    }
    const name = displayName(call);
    setText(el.name, name);
    setText(el.avatar, initials(name));
    el.avatar.classList.toggle('pulse', call.state === 'ringing');
    // The direction is said once: while the state line tells it ("Chamada recebida…", "Chamando…"), the
    // second line leaves it out.
    const stateTellsDirection = ['ringing', 'calling', 'early'].includes(call.state);
    const sub = call.number && call.number !== name ? call.number
      : stateTellsDirection ? '' : (call.direction === 'in' ? 'Chamada recebida' : 'Chamada efetuada');
    setText(el.sub, sub);
    el.sub.hidden = !sub;
    runTicker();
    drawBadges(call);

    const ringingHere = ringingIn(call);
    el.incoming.hidden = !ringingHere;
    el.hangupRow.hidden = ringingHere;
    el.controls.hidden = ringingHere;
    el.dtmfPanel.hidden = !ui.keypad;
    el.transferPanel.hidden = !ui.transfer;
    el.view.classList.toggle('with-panel', ui.keypad || ui.transfer);
    el.view.classList.toggle('ringing', ringingHere);
    el.view.classList.toggle('with-others', table.size > 1);
    drawAttended(call);

    const usable = established(call);
    for (const id of ['#ctlMute', '#ctlHold', '#ctlTransfer', '#ctlRecord']) $(id).disabled = !usable;
    setOn('#ctlMute', call.muted);
    setOn('#ctlHold', call.state === 'held');
    setOn('#ctlRecord', call.recording);
    setOn('#ctlKeypad', ui.keypad);
    setOn('#ctlTransfer', ui.transfer);
    drawOthers(call);
  }

  function sendDigit(key) {
    window.tesk.sendDTMF(key, currentId());
    el.dtmf.textContent = (el.dtmf.textContent + key).slice(-DTMF_KEEP);
  }

  buildKeypad($('#callKeypad'), sendDigit);

  // A failed mute shows nothing (the page-wide report logs it); the screen is drawn either way.
  $('#ctlMute').addEventListener('click', async () => {
    try {
      await window.tesk.toggleMute(currentId());
    } finally {
      draw();
    }
  });
  // Hold and recording report their failures on screen, the only place the core tells them; the call stays as
  // the core has it.
  const HOLD_FAILED = 'Não foi possível colocar ou tirar de espera';
  for (const [id, method, lead] of [['#ctlHold', 'toggleHold', HOLD_FAILED],
    ['#ctlRecord', 'toggleRecording', 'Não foi possível gravar a chamada']]) {
    $(id).addEventListener('click', async () => {
      try {
        await window.tesk[method](currentId());
      } catch (err) {
        toast(`${lead}: ${errorMessage(err)}`, 'error');
      }
      draw();
    });
  }
  $('#ctlKeypad').addEventListener('click', () => {
    ui.keypad = !ui.keypad;
    ui.transfer = false;
    draw();
  });
  $('#ctlTransfer').addEventListener('click', () => {
    ui.transfer = !ui.transfer;
    ui.keypad = false;
    if (ui.transfer) setTimeout(() => el.transferInput.focus(), 30);
    draw();
  });
  $('#ctlAdd').addEventListener('click', () => {
    const call = current();
    if (call && call.state === 'active') {
      window.tesk.toggleHold(call.id).catch((err) => toast(`${HOLD_FAILED}: ${errorMessage(err)}`, 'error'));
    }
    app.showView('dialer');
  });
  $('#hangupBtn').addEventListener('click', () => window.tesk.hangup(currentId()));
  $('#answerBtn').addEventListener('click', () => {
    const call = [...table.values()].find(ringingIn);
    if (!call) return;
    activeId = call.id;
    window.tesk.answer(call.id);
  });
  $('#rejectBtn').addEventListener('click', () => {
    const call = [...table.values()].find(ringingIn);
    if (call) window.tesk.reject(call.id);
  });

  const doTransfer = async () => {
    const target = el.transferInput.value.trim();
    if (!target) return;
    try {
      await window.tesk.transfer(target, currentId());
    } catch (err) {
      toast(`Falha na transferência: ${errorMessage(err)}`, 'error');
    }
    el.transferInput.value = '';
    ui.transfer = false;
    draw();
  };
  $('#transferGo').addEventListener('click', doTransfer);
  el.transferInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      doTransfer();
    }
  });

  // Digits typed while the call is on screen go out as DTMF, unless typed into a field.
  document.addEventListener('keydown', (e) => {
    if (app.currentView() !== 'call' || !DIAL_KEYS.has(e.key)) return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target;
    if (t instanceof Element && t.closest('input, textarea, select, [contenteditable="true"]')) return;
    sendDigit(e.key);
  });

  async function askActive() {
    try {
      return (await window.tesk.activeCall()) || '';
    } catch {
      return '';
    }
  }

  return {
    take,
    draw,
    setActive(id) {
      if (id) activeId = id;
    },
    hasCalls: () => table.size > 0,
    onIncoming(info) {
      take(info);
      draw();
      if (![...table.values()].some(established)) app.showView('call');
    },
    async onCall(info) {
      take(info);
      const id = await askActive();
      if (id) activeId = id;
      if (info.state === 'active' && info.direction === 'in' && app.currentView() !== 'call') {
        app.showView('call');
      }
      draw();
    },
    async onEnded(info) {
      if (!info || endedIds.has(info.id)) return;
      endedIds.add(info.id);
      table.delete(info.id);
      callStats.delete(info.id);
      silentIds.delete(info.id);
      // Kept before anything that waits: at a quit the page is closed once it has taken in the last events.
      app.history.record(info);
      if (info.missed) app.history.addMissed();
      if (activeId === info.id) activeId = await askActive();
      if (info.direction === 'out' && info.cause && !info.answerTime) {
        toast(`Chamada encerrada: ${info.cause}`, 'error');
      }
      if (table.size === 0) {
        ui.keypad = false;
        ui.transfer = false;
        el.dtmf.textContent = '';
      }
      draw();
      if (app.currentView() === 'history') app.history.draw();
    },
    onStats(stats) {
      if (!stats) return;
      const before = callStats.get(stats.id);
      if (before && stats.rx <= before.rx) silentIds.add(stats.id);
      else silentIds.delete(stats.id);
      callStats.set(stats.id, stats);
      // Statistics change only the badges, at the next tick; a hidden page draws them when it shows again.
      const call = current();
      if (call && stats.id === call.id) statsUndrawn = true;
    },
  };
}
