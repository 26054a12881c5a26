// A stand-in for the desktop shell's host runtime, injected before the page's own scripts.
// It answers the bound methods from a small in-page state, records every call, and lets a test
// emit events, replace answers or make a method fail. Configuration comes from
// window.__teskHostConfig (set by the harness just before this script runs).
(() => {
  const cfg = window.__teskHostConfig || {};
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const merge = (into, patch) => {
    for (const [k, v] of Object.entries(patch || {})) {
      if (isObject(v) && isObject(into[k])) merge(into[k], v);
      else into[k] = clone(v);
    }
    return into;
  };

  const DEFAULTS = {
    account: {
      enabled: true, displayName: '', username: '1001', authUsername: '', password: 'segredo',
      domain: 'sip.exemplo.com', server: '', transport: 'udp', mediaEncryption: 'none', tlsInsecure: false,
      registerExpires: 600, localPort: 0, userAgent: 'Morlind Tesk', noAnswerTimeout: 60,
    },
    network: {
      stunServers: 'stun:stun.exemplo.com:19302', turnServer: '', turnUsername: '', turnPassword: '',
      externalIp: '', rtpPortMin: 10000, rtpPortMax: 20000,
    },
    audio: {
      inputDevice: 'default', outputDevice: 'default', ringDevices: ['default'], ringOnCallDevice: true,
      ringtone: 'classic', customRingtonePath: '', ringVolume: 80, callVolume: 100, micGain: 100,
      echoSuppression: false, noiseGate: false, jitterBufferMs: 60, dtmfSounds: true, keypadSounds: true,
      ringbackTone: true, callWaitingBeep: true,
    },
    calls: {
      doNotDisturb: false, dndResponseCode: 486, autoAnswer: false, autoAnswerDelay: 0, autoAnswerHeader: true,
      callWaiting: true, holdOthersOnAnswer: true, dtmfMode: 'RFC2833', codecs: ['opus', 'PCMA', 'PCMU'],
      disabledCodecs: null, dialPrefix: '', stripNonDigits: false, recordCalls: false,
      recordingsDir: '/home/teste/Morlind Gravacoes', maxHistory: 500, pickupGroupCode: '*8', pickupDirectPrefix: '**',
    },
    notifications: {
      popupOnIncoming: true, popupPosition: 'bottom-right', showWindowOnIncoming: false, focusWindowOnAnswer: true,
      nativeNotification: false, missedCallNotification: true, flashTaskbar: true,
    },
    app: {
      theme: 'dark', accentColor: '#059669', startWithSystem: false, startMinimized: false, closeToTray: true,
      alwaysOnTop: false, shortcutAnswer: 'CmdOrCtrl+Shift+A', shortcutHangup: 'CmdOrCtrl+Shift+H',
      shortcutShow: 'CmdOrCtrl+Shift+F', debugSip: false,
    },
  };

  const state = {
    settings: merge(clone(DEFAULTS), cfg.settings),
    status: cfg.status || { state: 'online', text: 'Registrado' },
    calls: cfg.calls === undefined ? null : cfg.calls,
    activeCall: cfg.activeCall || '',
    pendingDial: cfg.pendingDial || '',
    clipboard: cfg.clipboard || '',
    devices: cfg.devices || {
      inputs: [
        { id: 'default', label: 'Padrão do sistema — Microfone USB', default: true },
        { id: '0a1b', label: 'Microfone USB', default: true },
      ],
      outputs: [
        { id: 'default', label: 'Padrão do sistema — Headset', default: true },
        { id: '0c2d', label: 'Headset', default: true },
        { id: '0e3f', label: 'Alto-falantes', default: false },
      ],
    },
    appInfo: cfg.appInfo || {
      version: '2.0.6', platform: 'linux', dataDir: '/home/teste/.config/Morlind Tesk', opus: false, engine: 'tesk',
    },
    update: cfg.update || { supported: true, available: false, writable: true },
    popupInfo: cfg.popupInfo || { call: {}, settings: null },
    nextCall: 1,
  };

  const calls = [];
  const overrides = {};
  for (const [method, text] of Object.entries(cfg.fail || {})) overrides[method] = () => Promise.reject(text);
  const emitQueue = [];
  let host = null;

  function emit(name, payload) {
    const text = JSON.stringify(payload === undefined ? null : payload);
    if (host && host.onEvent) host.onEvent(name, text);
    else emitQueue.push([name, text]);
  }

  function resetSettings(section) {
    const fresh = clone(DEFAULTS);
    for (const key of Object.keys(state.settings)) {
      if (section ? key === section : key !== 'account') state.settings[key] = fresh[key];
    }
  }

  const builtin = {
    GetSettings: () => state.settings,
    SetSettings: ([patch]) => {
      merge(state.settings, patch);
      emit('settings', state.settings);
      return state.settings;
    },
    ResetSettings: ([section]) => {
      resetSettings(section);
      emit('settings', state.settings);
      return state.settings;
    },
    AppInfo: () => state.appInfo,
    ListDevices: () => state.devices,
    Status: () => state.status,
    Calls: () => state.calls,
    ActiveCall: () => state.activeCall,
    PendingDial: () => {
      const v = state.pendingDial;
      state.pendingDial = '';
      return v;
    },
    Dial: () => `c${state.nextCall++}`,
    Pickup: () => `c${state.nextCall++}`,
    ReadClipboard: () => state.clipboard,
    SaveTextFile: ([name]) => `/home/teste/Downloads/${name}`,
    PickRingtone: () => '',
    PickFolder: () => '',
    CheckUpdate: () => state.update,
    PopupInfo: () => state.popupInfo,
  };

  async function call(fullName, argsText) {
    const method = fullName.replace(/^main\.TeskService\./, '');
    const args = JSON.parse(argsText);
    calls.push({ fullName, method, args });
    // A busy machine's host takes its time: window.__host.lateMs stands in for it.
    await new Promise((r) => setTimeout(r, window.__host.lateMs));
    const fn = overrides[method] || builtin[method];
    const result = fn ? await fn(args) : null;
    return result === undefined || result === null ? '' : JSON.stringify(result);
  }

  window.__host = {
    state,
    calls,
    emit,
    callsOf: (method) => calls.filter((c) => c.method === method).map((c) => c.args),
    // answer(method, fn): fn(args) returns the result, throws or rejects with the error's text.
    answer: (method, fn) => { overrides[method] = fn; },
    fail: (method, text) => { overrides[method] = () => Promise.reject(text); },
    // Holds a method's answer until release(value) or reject(text) is called. Both first wait for the
    // page to call the method (a test that answers sooner would answer nothing), failing after 10 s.
    hold: (method) => {
      let asked;
      const call = new Promise((resolve) => { asked = resolve; });
      overrides[method] = () => new Promise((resolve, reject) => asked({ resolve, reject }));
      const pending = () => Promise.race([call, new Promise((resolve, reject) => setTimeout(
        () => reject(new Error(`the page never called ${method}`)), 10000))]);
      return {
        release: async (value) => (await pending()).resolve(value),
        reject: async (text) => (await pending()).reject(text),
      };
    },
    moves: 0,
    lateMs: 0,
  };

  // The real runtime becomes ready asynchronously (its channel needs a round trip).
  setTimeout(() => {
    host = {
      call,
      onEvent: null,
      startWindowMove: () => { window.__host.moves += 1; },
    };
    window.teskHost = host;
    window.dispatchEvent(new Event('teskhost-ready'));
    setTimeout(() => {
      for (const [name, text] of emitQueue.splice(0)) host.onEvent && host.onEvent(name, text);
    }, 0);
  }, 5);

  if (cfg.storage && !sessionStorage.getItem('__seeded')) {
    for (const [k, v] of Object.entries(cfg.storage)) {
      localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
    }
    sessionStorage.setItem('__seeded', '1');
  }
})();
