// The one door between a page and the native core.
//
// The host (the desktop shell) provides a small runtime object, `window.teskHost`, described in
// HOST_API.md:
//   teskHost.call(fullName, argsJsonText) -> Promise<resultJsonText>
//       calls the bound service method `fullName` ("main.TeskService.Dial") with the JSON array
//       text of its positional arguments; resolves with the result's JSON text ("" or "null" for a
//       method without a result) and rejects with the error's text (a string or an Error).
//   teskHost.onEvent = (name, payloadJsonText) => void
//       set by this module; the host calls it once per event, in emission order.
//   teskHost.startWindowMove() (optional)
//       starts a system move of the page's window; called on a left press inside a drag region.
// The host may create the object after the page's scripts have started; it then dispatches the
// window event "teskhost-ready". This module waits for it (top-level await), so every module that
// imports it finds `window.tesk` in place.

const SERVICE_PREFIX = 'main.TeskService.';

// Front-end name -> [service method, argument names in order].
export const METHODS = Object.freeze({
  getSettings: ['GetSettings', []],
  setSettings: ['SetSettings', ['patch']],
  resetSettings: ['ResetSettings', ['section']],
  appInfo: ['AppInfo', []],
  listDevices: ['ListDevices', []],
  status: ['Status', []],
  calls: ['Calls', []],
  activeCall: ['ActiveCall', []],
  pendingDial: ['PendingDial', []],
  reconnect: ['Reconnect', []],
  dial: ['Dial', ['target']],
  pickup: ['Pickup', ['ext']],
  answer: ['Answer', ['id']],
  reject: ['Reject', ['id']],
  hangup: ['Hangup', ['id']],
  toggleMute: ['ToggleMute', ['id']],
  toggleHold: ['ToggleHold', ['id']],
  switchTo: ['SwitchTo', ['id']],
  sendDTMF: ['SendDTMF', ['key', 'id']],
  transfer: ['Transfer', ['target', 'id']],
  attendedTransfer: ['AttendedTransfer', ['id', 'targetId']],
  toggleRecording: ['ToggleRecording', ['id']],
  keypadTone: ['KeypadTone', ['key']],
  previewRingtone: ['PreviewRingtone', []],
  stopRingtone: ['StopRingtone', []],
  testOutput: ['TestOutput', ['device']],
  popupInfo: ['PopupInfo', ['id']],
  popupAction: ['PopupAction', ['action', 'id']],
  pickRingtone: ['PickRingtone', []],
  pickFolder: ['PickFolder', []],
  openPath: ['OpenPath', ['path']],
  readClipboard: ['ReadClipboard', []],
  saveTextFile: ['SaveTextFile', ['name', 'content']],
  minimizeWindow: ['MinimiseMain', []],
  closeWindow: ['CloseMain', []],
  quit: ['Quit', []],
  checkUpdate: ['CheckUpdate', []],
  installUpdate: ['InstallUpdate', []],
  log: ['Log', ['msg']],
});

// Custom property that marks the window's drag region: "drag" on the area, "no-drag" on the
// controls inside it. Custom properties inherit, so the target's computed value decides.
export const DRAG_PROPERTY = '--tesk-drag';

function waitForHost() {
  if (window.teskHost) return Promise.resolve(window.teskHost);
  return new Promise((resolve) => {
    window.addEventListener('teskhost-ready', () => resolve(window.teskHost), { once: true });
  });
}

const host = await waitForHost();

// A method's failure as the pages see it: String(err) reads "RuntimeError: " + the core's text.
// The name sits on the prototype so that the stack's first line carries it too.
export class RuntimeError extends Error {}
RuntimeError.prototype.name = 'RuntimeError';

function runtimeError(reason) {
  return new RuntimeError(reason instanceof Error ? reason.message : String(reason));
}

export function buildArgs(names, given) {
  return names.map((name, i) => {
    const v = given[i];
    if (v === undefined || v === null) return name === 'id' ? '' : null;
    return v;
  });
}

async function invoke(method, names, given) {
  const argsText = JSON.stringify(buildArgs(names, given));
  let resultText;
  try {
    resultText = await host.call(SERVICE_PREFIX + method, argsText);
  } catch (reason) {
    throw runtimeError(reason);
  }
  if (resultText === undefined || resultText === null || resultText === '') return null;
  return JSON.parse(resultText);
}

const tesk = {};
for (const [name, [method, argNames]] of Object.entries(METHODS)) {
  tesk[name] = (...given) => invoke(method, argNames, given);
}

// Reports never raise: a failing Log must not feed the unhandled-rejection report in a loop.
function report(text) {
  tesk.log(text).catch(() => {});
}

function describe(err) {
  if (err && err.stack) return String(err.stack);
  return String(err);
}

const handlers = new Map();

function deliver(handler, name, payload) {
  try {
    const result = handler(payload);
    if (result && typeof result.then === 'function') {
      result.then(undefined, (err) => report(`${name}: ${describe(err)}`));
    }
  } catch (err) {
    report(`${name}: ${describe(err)}`);
  }
}

host.onEvent = (name, payloadText) => {
  const list = handlers.get(name);
  if (!list) return;
  let payload;
  try {
    payload = payloadText === undefined || payloadText === '' ? null : JSON.parse(payloadText);
  } catch (err) {
    report(`${name}: payload is not JSON: ${describe(err)}`);
    return;
  }
  for (const handler of list.slice()) deliver(handler, name, payload);
};

tesk.on = (name, handler) => {
  if (!handlers.has(name)) handlers.set(name, []);
  handlers.get(name).push(handler);
};

window.tesk = tesk;

window.addEventListener('error', (e) => {
  report(`${e.message} @ ${e.filename}:${e.lineno}`);
});

window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  let text;
  if (r && r.stack) text = r.stack;
  else if (r && r.message) text = r.message;
  else text = String(r);
  report(`promise: ${text}`);
});

document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || typeof host.startWindowMove !== 'function') return;
  const target = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
  if (!target) return;
  if (getComputedStyle(target).getPropertyValue(DRAG_PROPERTY).trim() !== 'drag') return;
  e.preventDefault();
  host.startWindowMove();
});
