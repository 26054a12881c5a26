// The settings screen, generated from SCHEMA. Account and network changes wait for "Salvar e
// conectar" (the core reconnects when the line needs it); every other change is saved at once.

import { esc, errorMessage, ask } from './ui.js';
import { ICONS } from './icons.js';

window.esc = esc;
window.escHtml = esc;

const EXAMPLE_PBX = 'pabx.empresa.com.br';
const UPDATABLE_PLATFORM = 'linux';
const ABOUT_STACK = 'Qt 6 · SIP próprio';

export const RINGTONE_LABELS = [
  ['classic', 'Clássico'],
  ['europe', 'Europeu / Brasil'],
  ['double', 'Toque duplo'],
  ['digital', 'Digital'],
  ['soft', 'Suave (carrilhão)'],
  ['bell', 'Campainha antiga'],
  ['custom', 'Arquivo personalizado…'],
];
export const KNOWN_CODECS = ['opus', 'PCMA', 'PCMU'];

const f = (key, type, label, more = {}) => ({ key, type, label, ...more });

// The port written after a host ("pbx:5080", "[::1]:5080", "sip:pbx:5080"), split as the core splits it; null
// when the text names none.
function writtenPort(text) {
  let s = String(text).trim();
  if (s.startsWith('sip:')) s = s.slice(4);
  if (s.startsWith('sips:')) s = s.slice(5);
  if (s.startsWith('[')) return /^\[[^\]]*\]:([^[\]]*)$/.exec(s)?.[1] ?? null;
  const parts = s.split(':');
  return parts.length === 2 && !/[[\]]/.test(s) ? parts[1] : null;
}
const hostPorts = (text) => [writtenPort(text)].filter((p) => p !== null);
// The ports of the STUN URLs of a server list ("stun:host:3478, stun:[::1]"), each as the core reads it.
const stunPorts = (text) => String(text).split(/[ ,]+/).filter((url) => /^stun:/i.test(url))
  .map((url) => /^(?:\[[^\]]*\]|[^:[]*)(?::(.*))?$/.exec(url.slice(5))?.[1])
  .filter((p) => p !== undefined);
const PORTS = 'use uma porta de 1 a 65535';

export const SCHEMA = [
  {
    id: 'account', title: 'Conta SIP', icon: 'person', manual: true,
    fields: [
      f('account.enabled', 'toggle', 'Conta ativa'),
      f('account.displayName', 'text', 'Nome de exibição', { placeholder: 'Ex.: João — Suporte' }),
      f('account.username', 'text', 'Usuário / Ramal', { placeholder: '1001' }),
      f('account.password', 'password', 'Senha'),
      f('account.domain', 'text', 'Domínio / servidor SIP', {
        ports: hostPorts,
        placeholder: EXAMPLE_PBX,
        help: `Endereço do PABX. Pode incluir porta, ex.: ${EXAMPLE_PBX}:5080`,
      }),
      f('account.transport', 'select', 'Transporte', {
        options: [['udp', 'UDP'], ['tcp', 'TCP'], ['tls', 'TLS (SIP seguro)'], ['ws', 'WebSocket (WS)'],
          ['wss', 'WebSocket seguro (WSS)']],
      }),
      f('account.mediaEncryption', 'select', 'Mídia / criptografia', {
        options: [['none', 'RTP (sem criptografia)'], ['sdes', 'SRTP (SDES)'], ['webrtc', 'WebRTC (ICE + DTLS-SRTP)']],
        help: 'Use WebRTC quando o ramal no PABX estiver configurado como WebRTC (ex.: Asterisk webrtc=yes).',
      }),
      f('account.server', 'text', 'Proxy de saída', { adv: true, ports: hostPorts, placeholder: 'Opcional, ex.: 10.0.0.5:5060' }),
      f('account.authUsername', 'text', 'Usuário de autenticação', { adv: true, placeholder: 'Opcional (padrão: usuário)' }),
      f('account.registerExpires', 'number', 'Expiração do registro (s)', { adv: true, min: 60, max: 7200 }),
      f('account.localPort', 'number', 'Porta SIP local (0 = automática)', { adv: true, min: 0, max: 65535 }),
      f('account.noAnswerTimeout', 'number', 'Tempo máximo tocando (s)', { adv: true, min: 10, max: 600 }),
      f('account.tlsInsecure', 'toggle', 'Aceitar certificado TLS inválido (autoassinado)', { adv: true }),
      f('account.userAgent', 'text', 'User-Agent', { adv: true }),
    ],
  },
  {
    id: 'audio', title: 'Áudio e dispositivos', icon: 'headphones',
    fields: [
      f('audio.inputDevice', 'device', 'Microfone', { kind: 'inputs' }),
      f('audio.micGain', 'range', 'Ganho do microfone', { min: 0, max: 200, unit: '%' }),
      f('audio.outputDevice', 'device', 'Saída da chamada (fone / headset)', { kind: 'outputs', test: true }),
      f('audio.callVolume', 'range', 'Volume da chamada', { min: 0, max: 150, unit: '%' }),
      f('audio.echoSuppression', 'toggle', 'Supressão de eco (viva-voz)', {
        help: 'Ative quando usar caixa de som + microfone aberto. Com headset deixe desligado.',
      }),
      f('audio.noiseGate', 'toggle', 'Cortar ruído de fundo (noise gate)'),
      f('audio.jitterBufferMs', 'number', 'Buffer de jitter (ms)', {
        min: 20, max: 300, help: 'Aumente se o áudio picotar em redes ruins (mais atraso).',
      }),
      f('audio.ringbackTone', 'toggle', 'Tom de chamada ao discar (ringback local)'),
      f('audio.dtmfSounds', 'toggle', 'Som das teclas durante a chamada'),
      f('audio.keypadSounds', 'toggle', 'Som das teclas no discador'),
    ],
  },
  {
    id: 'ring', title: 'Toque / campainha', icon: 'bell',
    fields: [
      f('audio.ringDevices', 'devices-multi', 'Tocar a campainha em', {
        help: 'Marque o alto-falante do computador para ouvir o toque mesmo sem estar com o fone. Pode marcar vários.',
      }),
      f('audio.ringOnCallDevice', 'toggle', 'Tocar também no fone (saída da chamada)', {
        help: 'Desative para o toque sair SOMENTE nos dispositivos marcados acima (ex.: só no alto-falante).',
      }),
      f('audio.ringtone', 'ringtone', 'Toque'),
      f('audio.ringVolume', 'range', 'Volume do toque', { min: 0, max: 100, unit: '%' }),
      f('audio.callWaitingBeep', 'toggle', 'Bip de chamada em espera (quando já está em ligação)'),
    ],
  },
  {
    id: 'calls', title: 'Chamadas', icon: 'phone',
    fields: [
      f('calls.doNotDisturb', 'toggle', 'Não perturbe', { help: 'Recusa automaticamente todas as chamadas recebidas.' }),
      f('calls.dndResponseCode', 'select', 'Resposta no modo não perturbe', {
        options: [[486, '486 Ocupado'], [480, '480 Indisponível'], [603, '603 Recusado']],
      }),
      f('calls.autoAnswer', 'toggle', 'Atendimento automático'),
      f('calls.autoAnswerDelay', 'number', 'Atraso do atendimento automático (s)', { min: 0, max: 60 }),
      f('calls.autoAnswerHeader', 'toggle', 'Atender quando o PABX solicitar (intercom / paging)', {
        help: 'Respeita Call-Info answer-after e Alert-Info auto-answer.',
      }),
      f('calls.callWaiting', 'toggle', 'Chamada em espera (receber outra chamada durante ligação)'),
      f('calls.holdOthersOnAnswer', 'toggle', 'Colocar a chamada atual em espera ao atender outra'),
      f('calls.dtmfMode', 'select', 'Modo DTMF', { options: [['RFC2833', 'RFC 2833 (RTP)'], ['INFO', 'SIP INFO']] }),
      f('calls.codecs', 'codecs', 'Prioridade de codecs'),
      f('calls.dialPrefix', 'text', 'Prefixo de discagem', { placeholder: 'Ex.: 0 para linha externa' }),
      f('calls.pickupGroupCode', 'text', 'Código para puxar ligação do grupo', {
        placeholder: '*8', help: 'Discado pelo botão "Puxar do grupo". Confira o código no seu PBX.',
      }),
      f('calls.pickupDirectPrefix', 'text', 'Prefixo para puxar ligação de um ramal', {
        placeholder: '**', help: 'Discado antes do ramal pelo botão "Puxar ramal" (ex.: ** + 4006).',
      }),
      f('calls.stripNonDigits', 'toggle', 'Remover caracteres não numéricos ao discar'),
      f('calls.recordCalls', 'toggle', 'Gravar todas as chamadas automaticamente'),
      f('calls.recordingsDir', 'folder', 'Pasta das gravações (WAV)'),
      f('calls.maxHistory', 'number', 'Máximo de itens no histórico', { min: 50, max: 5000 }),
    ],
  },
  {
    id: 'notif', title: 'Pop-up e notificações', icon: 'screen',
    fields: [
      f('notifications.popupOnIncoming', 'toggle', 'Mostrar pop-up de chamada recebida'),
      f('notifications.popupPosition', 'select', 'Posição do pop-up', {
        options: [['bottom-right', 'Inferior direito'], ['bottom-left', 'Inferior esquerdo'],
          ['top-right', 'Superior direito'], ['top-left', 'Superior esquerdo'], ['center', 'Centro da tela']],
      }),
      f('notifications.showWindowOnIncoming', 'toggle', 'Abrir a janela principal ao receber chamada'),
      f('notifications.focusWindowOnAnswer', 'toggle', 'Trazer a janela para frente ao atender'),
      f('notifications.nativeNotification', 'toggle', 'Notificação do sistema quando o pop-up estiver desativado'),
      f('notifications.missedCallNotification', 'toggle', 'Notificar chamadas perdidas'),
      f('notifications.flashTaskbar', 'toggle', 'Piscar na barra de tarefas'),
    ],
  },
  {
    id: 'network', title: 'Rede / NAT', icon: 'globe', manual: true,
    fields: [
      f('network.externalIp', 'text', 'IP externo (NAT)', { placeholder: 'Opcional — IP público anunciado no SDP' }),
      f('network.rtpPortMin', 'number', 'Porta RTP mínima', { min: 1024, max: 65535 }),
      f('network.rtpPortMax', 'number', 'Porta RTP máxima', { min: 1024, max: 65535 }),
      f('network.stunServers', 'text', 'Servidores STUN (WebRTC)', {
        ports: stunPorts, help: 'Usados na mídia WebRTC. Separe por vírgula.',
      }),
    ],
  },
  {
    id: 'app', title: 'Aplicativo', icon: 'window',
    fields: [
      f('app.theme', 'select', 'Tema', { options: [['system', 'Seguir o sistema'], ['dark', 'Escuro'], ['light', 'Claro']] }),
      f('app.accentColor', 'color', 'Cor de destaque'),
      f('app.startWithSystem', 'toggle', 'Iniciar com o sistema'),
      f('app.startMinimized', 'toggle', 'Iniciar minimizado na bandeja'),
      f('app.closeToTray', 'toggle', 'Fechar para a bandeja (continua recebendo chamadas)'),
      f('app.alwaysOnTop', 'toggle', 'Janela sempre visível'),
      f('app.shortcutAnswer', 'shortcut', 'Atalho global — atender'),
      f('app.shortcutHangup', 'shortcut', 'Atalho global — desligar / recusar'),
      f('app.shortcutShow', 'shortcut', 'Atalho global — mostrar / ocultar'),
      f('app.debugSip', 'toggle', 'Log SIP no terminal (diagnóstico)'),
    ],
  },
  { id: 'about', title: 'Sobre', icon: 'info', fields: [f(null, 'about', '')] },
];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Objects merge key by key at every depth; lists and plain values replace.
export function mergePatch(into, patch) {
  const out = isObject(into) ? { ...into } : {};
  for (const [k, v] of Object.entries(patch)) {
    out[k] = isObject(v) && isObject(out[k]) ? mergePatch(out[k], v) : v;
  }
  return out;
}

export function patchFor(path, value) {
  return path.split('.').reduceRight((inner, key) => ({ [key]: inner }), value);
}

function valueAt(settings, path) {
  return path.split('.').reduce((o, k) => (o == null ? undefined : o[k]), settings);
}

// Web names of keys that the shell's accelerator parser spells otherwise.
const KEY_NAMES = {
  ' ': 'Space',
  '+': 'Plus',
  AudioVolumeUp: 'VolumeUp',
  AudioVolumeDown: 'VolumeDown',
  AudioVolumeMute: 'VolumeMute',
  MediaTrackNext: 'MediaNextTrack',
  MediaTrackPrevious: 'MediaPreviousTrack',
};
// Named keys the parser knows besides F1..F24 and single characters.
const NAMED_KEYS = new Set(['Space', 'Plus', 'Enter', 'Tab', 'Escape', 'Backspace', 'Delete', 'Insert', 'Home', 'End',
  'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PrintScreen', 'VolumeUp', 'VolumeDown',
  'VolumeMute', 'MediaPlayPause', 'MediaStop', 'MediaNextTrack', 'MediaPreviousTrack']);
// Dead keys have no character of their own; the key's place on a Brazilian (ABNT2) keyboard tells
// which one it is, named as X names it.
const DEAD_KEYS = {
  BracketLeft: ['dead_acute', 'dead_grave'],
  Quote: ['dead_tilde', 'dead_circumflex'],
  Digit6: [null, 'dead_diaeresis'],
};
const LONE_MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'AltGraph', 'OS', 'Super', 'Hyper', 'CapsLock', 'NumLock']);
const isFunctionKey = (key) => /^F([1-9]|1[0-9]|2[0-4])$/.test(key);

// The key's name as the accelerator parser spells it, or null for a key it does not know.
function keyName(e) {
  if (e.key === 'Dead') {
    const dead = DEAD_KEYS[e.code];
    return (dead && dead[e.shiftKey ? 1 : 0]) || null;
  }
  const key = KEY_NAMES[e.key] || e.key;
  if ([...key].length === 1) return key.toUpperCase();
  if (NAMED_KEYS.has(key) || isFunctionKey(key)) return key;
  return null;
}

// A captured shortcut: { text } in the accelerator form the shell understands, { error } for a
// combination it cannot take, or null for a lone modifier. A global shortcut needs Control (or
// Meta), or Alt; function keys may stand alone.
export function shortcutText(e) {
  if (LONE_MODIFIERS.has(e.key)) return null;
  const name = keyName(e);
  if (!name) return { error: 'Tecla não suportada em atalhos globais' };
  const parts = [];
  if (e.ctrlKey || e.metaKey) parts.push('CommandOrControl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (parts.filter((p) => p !== 'Shift').length === 0 && !isFunctionKey(name)) {
    return { error: 'Use Ctrl ou Alt com a tecla (F1 a F24 podem ficar sozinhas)' };
  }
  parts.push(name);
  return { text: parts.join('+') };
}

const fieldId = (path) => `f_${path.replace(/\./g, '_')}`;
// Fields whose typed text stays after a refused save, for another try.
const TYPED = new Set(['text', 'password', 'number']);

// Why a typed value cannot be saved, for the save's notice (after the label) and under the field; null when it
// can. A number keeps to its range; a port written after a host is one a server can have, since the core
// refuses any other rather than put the default port in its place.
function problemOf(def, v) {
  if (def.type === 'number') {
    if (Number.isInteger(v) && v >= def.min && v <= def.max) return null;
    return { wrong: `aceita de ${def.min} a ${def.max}`, note: `Use um valor de ${def.min} a ${def.max}.` };
  }
  const port = def.ports?.(v).find((p) => !(/^\d+$/.test(p) && Number(p) >= 1 && Number(p) <= 65535));
  if (port === undefined) return null;
  const note = port === '' ? `Falta o número da porta depois de ":": ${PORTS}.` : `A porta ${port} não existe: ${PORTS}.`;
  return { wrong: 'aceita portas de 1 a 65535', note };
}

function el(html) {
  const t = document.createElement('template');
  t.innerHTML = html.trim();
  return t.content.firstElementChild;
}

export class SettingsView {
  constructor(container, ctx) {
    this.root = container;
    this.ctx = ctx;
    this.pending = {};
    this.openSections = new Set(['account']);
    this.info = null;
    this.devices = { inputs: [], outputs: [] };
    this.invalid = new Map(); // field key → the notice of a value outside its range
  }

  async render() {
    const [devices, info] = await Promise.all([window.tesk.listDevices(), window.tesk.appInfo()]);
    this.devices = devices || { inputs: [], outputs: [] };
    this.info = info || {};
    // Read after the waits, so that a settings event that came meanwhile is what gets drawn.
    this.settings = this.ctx.getSettings() || {};
    this.invalid.clear();
    this.root.innerHTML = '';
    for (const section of SCHEMA) this.root.appendChild(this.sectionBlock(section));
    const footer = el('<div class="settings-footer"><button type="button" class="btn btn-ghost btn-block" id="resetDefaults">Restaurar padrões (exceto conta)</button></div>');
    footer.querySelector('button').addEventListener('click', () => this.resetDefaults());
    this.root.appendChild(footer);
  }

  // Devices come and go while the page is open: their lists follow, the rest of the page and a list in use
  // stay as they are.
  async refreshDevices() {
    const devices = await window.tesk.listDevices().catch(() => null);
    if (!devices || JSON.stringify(devices) === JSON.stringify(this.devices)) return;
    this.devices = devices;
    this.settings = this.ctx.getSettings() || this.settings;
    for (const section of SCHEMA) {
      for (const def of section.fields.filter((d) => d.type === 'device' || d.type === 'devices-multi')) {
        const row = this.root.querySelector(`#${fieldId(def.key)}`)?.closest('.field');
        if (row && !row.contains(document.activeElement)) this.redrawField(section, def);
      }
    }
  }

  sectionBlock(section) {
    const block = el(`<section class="sec${this.openSections.has(section.id) ? ' open' : ''}" data-section="${section.id}">` +
      `<button type="button" class="sec-head"><span class="sec-icon">${ICONS[section.icon]}</span>` +
      `<span class="sec-title">${esc(section.title)}</span><span class="sec-chevron">${ICONS.chevron}</span></button>` +
      '<div class="sec-body"></div></section>');
    block.querySelector('.sec-head').addEventListener('click', () => {
      const open = block.classList.toggle('open');
      if (open) this.openSections.add(section.id);
      else this.openSections.delete(section.id);
    });
    const body = block.querySelector('.sec-body');
    for (const def of section.fields.filter((d) => !d.adv)) body.appendChild(this.field(section, def));
    const advanced = section.fields.filter((d) => d.adv);
    if (advanced.length) {
      const fold = el('<details class="adv"><summary>Avançado</summary></details>');
      for (const def of advanced) fold.appendChild(this.field(section, def));
      body.appendChild(fold);
    }
    if (section.manual) {
      const btn = el('<button type="button" class="btn btn-primary btn-block sec-save">Salvar e conectar</button>');
      btn.addEventListener('click', () => this.saveSection(section.id));
      body.appendChild(btn);
    }
    return block;
  }

  change(section, path, value) {
    this.commit(section, patchFor(path, value));
  }

  commit(section, patch) {
    if (section.manual) {
      this.pending[section.id] = mergePatch(this.pending[section.id], patch);
    } else {
      this.ctx.save(patch).catch(() => this.showStored(section, patch));
    }
  }

  // After a save the store refused, a switch or a list shows the stored value again: left as clicked it would
  // say the change holds, and the next click would save the old value. Typed text stays for another try.
  showStored(section, patch) {
    this.settings = this.ctx.getSettings() || this.settings;
    for (const def of section.fields) {
      if (!def.key || TYPED.has(def.type) || valueAt(patch, def.key) === undefined) continue;
      this.redrawField(section, def);
    }
  }

  redrawField(section, def) {
    const row = this.root.querySelector(`#${fieldId(def.key)}`)?.closest('.field');
    if (row) row.replaceWith(this.field(section, def));
  }

  async saveSection(id) {
    const wrong = SCHEMA.find((s) => s.id === id).fields.find((d) => this.invalid.has(d.key));
    if (wrong) {
      this.ctx.toast(`Configurações não salvas: "${wrong.label}" ${this.invalid.get(wrong.key)}`, 'error');
      return;
    }
    const patch = this.pending[id] || {};
    delete this.pending[id];
    // The status stays the core's: a save that reconnects makes the core say "Conectando…" itself.
    try {
      await this.ctx.save(patch);
    } catch {
      // Keep the unsaved changes for the next attempt; newer edits win over the failed ones.
      this.pending[id] = mergePatch(patch, this.pending[id] || {});
      return;
    }
    this.ctx.toast('Configurações salvas');
  }

  async resetDefaults() {
    if (!(await ask('Restaurar todas as configurações, exceto a conta SIP?', 'Restaurar'))) return;
    try {
      await window.tesk.resetSettings('');
    } catch (err) {
      this.ctx.toast(`Não foi possível restaurar os padrões: ${errorMessage(err)}`, 'error');
      return;
    }
    this.ctx.toast('Padrões restaurados');
  }

  field(section, def) {
    if (def.type === 'about') return this.aboutField();
    const id = fieldId(def.key);
    const value = valueAt(this.settings, def.key);
    const help = def.help ? `<div class="help">${esc(def.help)}</div>` : '';
    const label = `<label for="${id}">${esc(def.label)}</label>`;
    const pass = (v) => this.change(section, def.key, v);

    switch (def.type) {
      case 'toggle': {
        const row = el(`<div class="field field-toggle"><div class="field-text">${label}${help}</div>` +
          `<input type="checkbox" class="switch" id="${id}"${value ? ' checked' : ''}></div>`);
        row.querySelector('input').addEventListener('change', (e) => pass(e.target.checked));
        return row;
      }
      case 'text':
      case 'password':
      case 'number': {
        const limits = def.type === 'number' ? ` min="${def.min}" max="${def.max}"` : '';
        const ph = def.placeholder ? ` placeholder="${esc(def.placeholder)}"` : '';
        const row = el(`<div class="field">${label}<input type="${def.type}" id="${id}" class="input"` +
          ` value="${esc(value)}"${ph}${limits} autocomplete="off" spellcheck="false">${help}` +
          '<div class="help field-note" aria-live="polite"></div></div>');
        const input = row.querySelector('input');
        const note = row.querySelector('.field-note');
        const read = () => (def.type === 'number' ? (input.value === '' ? 0 : Number(input.value)) : input.value);
        input.addEventListener(section.manual ? 'input' : 'change', () => {
          // A value the field cannot take is never saved: the field says what it takes.
          const v = read();
          const problem = problemOf(def, v);
          row.classList.toggle('field-invalid', Boolean(problem));
          note.textContent = problem ? problem.note : '';
          if (problem) {
            this.invalid.set(def.key, problem.wrong);
            return;
          }
          this.invalid.delete(def.key);
          pass(v);
        });
        return row;
      }
      case 'color': {
        const shown = /^#[0-9a-f]{6}$/i.test(String(value)) ? String(value).toLowerCase() : '#000000';
        const row = el(`<div class="field field-toggle"><div class="field-text">${label}${help}</div>` +
          `<input type="color" id="${id}" value="${shown}"></div>`);
        row.querySelector('input').addEventListener('change', (e) => pass(e.target.value.toLowerCase()));
        return row;
      }
      case 'select': {
        const numeric = def.options.every(([v]) => typeof v === 'number');
        const row = el(`<div class="field">${label}<select id="${id}" class="input">` +
          def.options.map(([v, l]) => `<option value="${esc(v)}"${String(v) === String(value) ? ' selected' : ''}>${esc(l)}</option>`).join('') +
          `</select>${help}</div>`);
        row.querySelector('select').addEventListener('change', (e) => pass(numeric ? Number(e.target.value) : e.target.value));
        return row;
      }
      case 'range': {
        const row = el(`<div class="field">${label}<div class="range-row">` +
          `<input type="range" id="${id}" min="${def.min}" max="${def.max}" value="${esc(value)}">` +
          `<span class="range-value">${esc(value)}${esc(def.unit)}</span></div>${help}</div>`);
        const input = row.querySelector('input');
        const out = row.querySelector('.range-value');
        input.addEventListener('input', () => { out.textContent = `${input.value}${def.unit}`; });
        input.addEventListener('change', () => pass(Number(input.value)));
        return row;
      }
      case 'device': {
        const list = this.devices[def.kind] || [];
        const test = def.test ? '<button type="button" class="btn btn-soft btn-small">Testar</button>' : '';
        const row = el(`<div class="field">${label}<div class="inline"><select id="${id}" class="input">` +
          list.map((d) => `<option value="${esc(d.id)}"${d.id === value ? ' selected' : ''}>${esc(d.label)}</option>`).join('') +
          `</select>${test}</div>${help}</div>`);
        const select = row.querySelector('select');
        if (!list.some((d) => d.id === value)) select.selectedIndex = list.length ? 0 : -1;
        select.addEventListener('change', () => pass(select.value));
        if (def.test) row.querySelector('button').addEventListener('click', () => window.tesk.testOutput(select.value));
        return row;
      }
      case 'devices-multi': {
        const chosen = Array.isArray(value) ? value : [];
        const row = el(`<div class="field"><label>${esc(def.label)}</label><div class="multi" id="${id}">` +
          (this.devices.outputs || []).map((d) => `<label class="check"><input type="checkbox" value="${esc(d.id)}"` +
            `${chosen.includes(d.id) ? ' checked' : ''}><span>${esc(d.label)}</span></label>`).join('') +
          `</div>${help}</div>`);
        const boxes = Array.from(row.querySelectorAll('input'));
        boxes.forEach((b) => b.addEventListener('change', () => pass(boxes.filter((x) => x.checked).map((x) => x.value))));
        return row;
      }
      case 'ringtone':
        return this.ringtoneField(section, def, id, value, label);
      case 'codecs':
        return this.codecsField(section, def, label);
      case 'folder': {
        const row = el(`<div class="field">${label}<div class="inline"><input type="text" id="${id}" class="input" readonly value="${esc(value)}">` +
          '<button type="button" class="btn btn-soft btn-small" data-act="pick">Alterar</button>' +
          `<button type="button" class="btn btn-soft btn-small" data-act="open">Abrir</button></div>${help}</div>`);
        const input = row.querySelector('input');
        row.querySelector('[data-act="pick"]').addEventListener('click', async () => {
          let folder = '';
          try {
            folder = await window.tesk.pickFolder();
          } catch (err) {
            this.ctx.toast(`Pasta não alterada: ${errorMessage(err)}`, 'error');
            return;
          }
          if (!folder) return;
          input.value = folder;
          pass(folder);
        });
        row.querySelector('[data-act="open"]').addEventListener('click', () => window.tesk.openPath(input.value));
        return row;
      }
      case 'shortcut':
        return this.shortcutField(section, def, id, value, label, help);
      default:
        return el('<div></div>');
    }
  }

  shortcutField(section, def, id, value, label, help) {
    const row = el(`<div class="field">${label}<div class="inline"><input type="text" id="${id}" class="input" readonly` +
      ` value="${esc(value)}" placeholder="Pressione as teclas…">` +
      `<button type="button" class="btn btn-soft btn-small">Limpar</button></div>${help}` +
      '<div class="help shortcut-note" aria-live="polite"></div></div>');
    const input = row.querySelector('input');
    const note = row.querySelector('.shortcut-note');
    // A shortcut the shell could not register shows as inactive, with the reason.
    const mark = (info) => {
      const reason = input.value && info && info.inactiveShortcuts && info.inactiveShortcuts[input.value];
      row.classList.toggle('field-inactive', Boolean(reason));
      note.textContent = reason ? `Inativo: ${reason}` : '';
    };
    mark(this.info);
    const pass = async (text) => {
      input.value = text;
      try {
        await this.ctx.save(patchFor(def.key, text));
        mark(await window.tesk.appInfo());
      } catch {
        // The failed save is reported by the page; the field keeps what was typed.
      }
    };
    input.addEventListener('keydown', (e) => {
      // Tab and Shift+Tab move the focus as everywhere else.
      if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) return;
      e.preventDefault();
      const got = shortcutText(e);
      if (got === null) return;
      if (got.error) {
        row.classList.remove('field-inactive');
        note.textContent = got.error;
        return;
      }
      pass(got.text);
    });
    row.querySelector('button').addEventListener('click', () => pass(''));
    return row;
  }

  ringtoneField(section, def, id, value, label) {
    const custom = valueAt(this.settings, 'audio.customRingtonePath');
    const row = el(`<div class="field">${label}<div class="inline"><select id="${id}" class="input">` +
      RINGTONE_LABELS.map(([v, l]) => `<option value="${v}"${v === value ? ' selected' : ''}>${esc(l)}</option>`).join('') +
      '</select><button type="button" class="btn btn-soft btn-small" data-act="play">▶ Ouvir</button>' +
      '<button type="button" class="btn btn-soft btn-small" data-act="stop">■</button></div>' +
      `<div class="help ringtone-file">${custom ? `Arquivo: ${esc(custom)}` : ''}</div></div>`);
    const select = row.querySelector('select');
    const fileLine = row.querySelector('.ringtone-file');
    select.addEventListener('change', async () => {
      if (select.value !== 'custom') {
        this.change(section, def.key, select.value);
        return;
      }
      let path = '';
      try {
        path = await window.tesk.pickRingtone();
      } catch (err) {
        // A file that cannot ring is told now; the list goes back to the ringtone in use.
        this.ctx.toast(errorMessage(err), 'error');
      }
      if (!path) {
        // The stored choice, which may have changed since the list was drawn.
        select.value = valueAt(this.ctx.getSettings(), def.key) ?? value;
        return;
      }
      try {
        await this.ctx.save({ audio: { ringtone: 'custom', customRingtonePath: path } });
      } catch {
        this.showStored(section, { audio: { ringtone: 'custom' } });
        return;
      }
      fileLine.textContent = `Arquivo: ${path}`;
    });
    row.querySelector('[data-act="play"]').addEventListener('click', () => window.tesk.previewRingtone());
    row.querySelector('[data-act="stop"]').addEventListener('click', () => window.tesk.stopRingtone());
    return row;
  }

  codecsField(section, def, label) {
    const stored = valueAt(this.settings, 'calls.codecs');
    const order = [];
    for (const name of [...(Array.isArray(stored) ? stored : []), ...KNOWN_CODECS]) {
      if (!order.includes(name)) order.push(name);
    }
    const storedOff = valueAt(this.settings, 'calls.disabledCodecs');
    const disabled = Array.isArray(storedOff) ? [...storedOff] : [];
    const opusNote = this.info && this.info.opus === false ? ' Opus não está incluído nesta compilação.' : '';
    const row = el(`<div class="field">${label}<div class="codecs" id="${fieldId(def.key)}"></div>` +
      `<div class="help">Ordem de preferência na negociação. Desmarque para desativar.${esc(opusNote)}</div></div>`);
    const list = row.querySelector('.codecs');
    const changed = () => {
      draw();
      this.commit(section, { calls: { codecs: [...order], disabledCodecs: [...disabled] } });
    };
    const draw = () => {
      list.innerHTML = order.map((name, i) => `<div class="codec" data-i="${i}">` +
        `<input type="checkbox"${disabled.includes(name) ? '' : ' checked'} aria-label="${esc(name)}">` +
        `<span class="codec-name">${esc(name)}</span>` +
        `<button type="button" class="mini" data-move="-1" title="Subir">${ICONS.up}</button>` +
        `<button type="button" class="mini" data-move="1" title="Descer">${ICONS.down}</button></div>`).join('');
      list.querySelectorAll('.codec').forEach((rowEl) => {
        const i = Number(rowEl.dataset.i);
        const name = order[i];
        rowEl.querySelector('input').addEventListener('change', (e) => {
          const at = disabled.indexOf(name);
          if (e.target.checked && at >= 0) disabled.splice(at, 1);
          if (!e.target.checked && at < 0) disabled.push(name);
          changed();
        });
        rowEl.querySelectorAll('[data-move]').forEach((btn) => {
          btn.addEventListener('click', () => {
            const j = i + Number(btn.dataset.move);
            if (j < 0 || j >= order.length) return;
            [order[i], order[j]] = [order[j], order[i]];
            changed();
          });
        });
      });
    };
    draw();
    return row;
  }

  aboutField() {
    const info = this.info || {};
    const box = el('<div class="about">' +
      '<img class="about-icon" src="icon.png" alt="">' +
      `<h3>Morlind Tesk ${esc(info.version)}</h3>` +
      `<div class="about-line">Softphone SIP nativo • núcleo ${esc(info.engine)} (${esc(ABOUT_STACK)}) • ${esc(info.platform)}</div>` +
      `<div class="about-line about-data">Dados: ${esc(info.dataDir)}</div>` +
      '<div class="about-update"></div>' +
      '<button type="button" class="btn btn-red btn-block" data-act="quit">Sair do aplicativo</button></div>');
    const updateBox = box.querySelector('.about-update');
    if (info.platform === UPDATABLE_PLATFORM) {
      updateBox.innerHTML = '<button type="button" class="btn btn-soft btn-block" data-act="check">Procurar atualizações</button>' +
        '<div class="about-msg"></div>';
      const btn = updateBox.querySelector('[data-act="check"]');
      const msg = updateBox.querySelector('.about-msg');
      btn.addEventListener('click', () => this.checkUpdate(btn, msg));
    }
    box.querySelector('[data-act="quit"]').addEventListener('click', () => window.tesk.quit());
    return box;
  }

  async checkUpdate(btn, msg) {
    const label = btn.textContent;
    btn.disabled = true;
    btn.textContent = 'Verificando…';
    try {
      const u = await window.tesk.checkUpdate();
      if (!u || !u.supported) {
        msg.textContent = 'Atualização automática indisponível nesta versão.';
      } else if (u.error) {
        msg.textContent = u.error;
      } else if (u.available) {
        msg.innerHTML = `Versão ${esc(u.version)} disponível. ` +
          '<button type="button" class="btn btn-primary btn-small">Atualizar agora</button>';
        const now = msg.querySelector('button');
        now.addEventListener('click', () => window.installUpdate(now));
        window.setUpdateInfo(u);
      } else {
        msg.textContent = 'Você já está na versão mais recente.';
      }
    } catch (err) {
      msg.textContent = `Não foi possível procurar atualizações: ${errorMessage(err)}`;
    }
    btn.disabled = false;
    btn.textContent = label;
  }
}
