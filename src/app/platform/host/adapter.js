// Defines window.teskHost for the pages on top of the "tesk" object of the web channel:
// call(fullName, argsJsonText) -> Promise of the result's JSON text (rejected with the error text),
// onEvent(name, payloadJsonText) set by the page, startWindowMove() on a press in a drag region.
(() => {
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  new QWebChannel(qt.webChannelTransport, (channel) => {
    const obj = channel.objects.tesk;
    const waiting = new Map();
    let seq = 0;
    obj.result.connect((id, ok, text) => {
      const w = waiting.get(id);
      if (!w) return;
      waiting.delete(id);
      if (ok) w.resolve(text); else w.reject(text);
    });
    const host = {
      onEvent: null,
      call(fullName, argsJson) {
        const id = String(++seq);
        return new Promise((resolve, reject) => {
          waiting.set(id, { resolve, reject });
          obj.call(fullName, argsJson, id);
        });
      },
      startWindowMove() { obj.startDrag(); },
    };
    obj.event.connect((name, payload) => {
      // The host asks whether the page has taken in every event sent before this one (events arrive in order).
      if (name === 'host:caught-up?') {
        obj.caughtUp(payload);
        return;
      }
      if (host.onEvent) host.onEvent(name, payload);
    });
    // Tells the host that this page hears its events from now on.
    obj.caughtUp('');
    window.teskHost = host;
    window.dispatchEvent(new Event('teskhost-ready'));
  });
})();
