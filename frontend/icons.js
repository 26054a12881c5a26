// Line pictures drawn for this program, 24 x 24, in the current text colour.

// paint: the fill and stroke of the whole picture, for the few drawn in solid dots.
const svg = (body, cls = 'ico', paint = 'fill="none" stroke="currentColor"') =>
  `<svg class="${cls}" viewBox="0 0 24 24" aria-hidden="true" ${paint} ` +
  `stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;

const HANDSET =
  '<path d="M6.5 3.5h2.6l1.6 4.4-2 1.3c1 2.2 2.7 3.9 4.9 4.9l1.3-2 4.4 1.6v2.6' +
  'c0 1.1-.9 2-2 2C10.5 18.3 5.7 13.5 4.5 5.5c0-1.1.9-2 2-2z"/>';

const PERSON = svg('<circle cx="12" cy="8.5" r="3.8"/><path d="M4.5 20c.8-3.6 3.8-5.8 7.5-5.8s6.7 2.2 7.5 5.8"/>');

export const ICONS = {
  phone: svg(HANDSET),
  hangup: svg(HANDSET, 'ico ico-hangup'),
  backspace: svg('<path d="M9 5h10.5a1.5 1.5 0 0 1 1.5 1.5v11a1.5 1.5 0 0 1-1.5 1.5H9l-6-7z"/><path d="M12.5 9.5l5 5M17.5 9.5l-5 5"/>'),
  paste: svg('<rect x="5" y="5" width="14" height="16" rx="2"/><path d="M9 5V4a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v1"/><path d="M9 11h6M9 15h4"/>'),
  redial: svg('<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4v4.5H15"/>'),
  minimise: svg('<path d="M6 12.5h12"/>'),
  close: svg('<path d="M7 7l10 10M17 7L7 17"/>'),
  dnd: svg('<circle cx="12" cy="12" r="8.5"/><path d="M8 12h8"/>'),
  keypad: svg('<circle cx="6.5" cy="5" r="1.2"/><circle cx="12" cy="5" r="1.2"/><circle cx="17.5" cy="5" r="1.2"/>' +
    '<circle cx="6.5" cy="10.5" r="1.2"/><circle cx="12" cy="10.5" r="1.2"/><circle cx="17.5" cy="10.5" r="1.2"/>' +
    '<circle cx="6.5" cy="16" r="1.2"/><circle cx="12" cy="16" r="1.2"/><circle cx="17.5" cy="16" r="1.2"/>' +
    '<circle cx="12" cy="21" r="1.2"/>', 'ico', 'fill="currentColor" stroke="none"'),
  history: svg('<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>'),
  contacts: PERSON,
  settings: svg('<path d="M4 7h9M17 7h3M4 17h3M11 17h9"/><circle cx="15" cy="7" r="2"/><circle cx="9" cy="17" r="2"/>'),
  mic: svg('<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21"/>'),
  hold: svg('<path d="M9 6v12M15 6v12"/>'),
  transfer: svg('<path d="M4 12h12M12 7l5 5-5 5M20 6v12"/>'),
  record: svg('<circle cx="12" cy="12" r="6" fill="currentColor" stroke="none"/><circle cx="12" cy="12" r="9"/>'),
  add: svg('<path d="M12 5v14M5 12h14"/>'),
  group: svg('<circle cx="9" cy="9" r="3"/><path d="M3.5 19c.6-2.8 2.8-4.5 5.5-4.5s4.9 1.7 5.5 4.5"/><path d="M15.5 6.2a3 3 0 0 1 0 5.6M17.5 14.8c1.5.7 2.6 2.2 3 4.2"/>'),
  pickup: svg('<path d="M5 3.5v7M2 7.5l3 3 3-3"/>' +
    '<path d="M11.5 7.5h1.7l1.1 3-1.4.9c.7 1.5 1.8 2.6 3.3 3.3l.9-1.4 3 1.1v1.7c0 .8-.6 1.4-1.4 1.4-5.4-.8-8.6-4-9.4-9.3 0-.8.6-1.4 1.4-1.4z"/>'),
  chevron: svg('<path d="M6.5 9.5l5.5 5.5 5.5-5.5"/>'),
  arrowIn: svg('<path d="M17 7L7 17M7 9.5V17h7.5"/>'),
  arrowOut: svg('<path d="M7 17L17 7M9.5 7H17v7.5"/>'),
  up: svg('<path d="M7 14l5-5 5 5"/>'),
  down: svg('<path d="M7 10l5 5 5-5"/>'),
  person: PERSON,
  headphones: svg('<path d="M4 15v-3a8 8 0 0 1 16 0v3"/><rect x="3.5" y="14" width="4" height="6" rx="1.5"/><rect x="16.5" y="14" width="4" height="6" rx="1.5"/>'),
  bell: svg('<path d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>'),
  screen: svg('<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M9 20h6M12 16v4"/><path d="M14.5 8h3v3" />'),
  globe: svg('<circle cx="12" cy="12" r="8.5"/><path d="M3.5 12h17M12 3.5c2.4 2.3 3.5 5.2 3.5 8.5s-1.1 6.2-3.5 8.5c-2.4-2.3-3.5-5.2-3.5-8.5s1.1-6.2 3.5-8.5z"/>'),
  window: svg('<rect x="3" y="4.5" width="18" height="15" rx="2"/><path d="M3 9h18"/><circle cx="6" cy="6.8" r=".4"/>'),
  lock: svg('<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7.5a4 4 0 0 1 8 0V11"/>', 'ico ico-inline'),
  info: svg('<circle cx="12" cy="12" r="8.5"/><path d="M12 11v5.5M12 7.6v.2"/>'),
};
