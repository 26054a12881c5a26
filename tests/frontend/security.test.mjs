import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig, settle, callInfo } from './harness.mjs';

let rig;
before(async () => { rig = await startRig(); });
after(async () => { await rig.close(); });

// What a page may still do under its policy: scripts only from its own origin, nothing inline,
// nothing from elsewhere.
async function probe(page) {
  return page.evaluate(async () => {
    const out = {};
    window.__ran = [];
    const inline = document.createElement('script');
    inline.textContent = 'window.__ran.push("inline")';
    document.head.appendChild(inline);
    const handler = document.createElement('img');
    handler.setAttribute('onerror', 'window.__ran.push("handler")');
    handler.src = 'icon.png?missing';
    document.body.appendChild(handler);
    const remote = await new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = 'http://192.0.2.1/x.js';
      s.onload = () => resolve('loaded');
      s.onerror = () => resolve('blocked');
      document.head.appendChild(s);
    });
    const own = await import('./csv.js').then(() => 'loaded', () => 'blocked');
    await new Promise((r) => setTimeout(r, 50));
    out.ran = window.__ran;
    out.remote = remote;
    out.own = own;
    out.policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]').content;
    return out;
  });
}

test('both pages run under a policy that allows only their own scripts', async () => {
  const pages = [
    ['index.html', {}, undefined],
    ['popup.html#c1', { popupInfo: { call: callInfo(), settings: null } }, { width: 380, height: 150 }],
  ];
  for (const [file, config, size] of pages) {
    const page = await rig.open(file, config, size);
    const got = await probe(page);
    assert.deepEqual(got.ran, [], file);
    assert.equal(got.remote, 'blocked', file);
    assert.equal(got.own, 'loaded', file);
    assert.match(got.policy, /script-src 'self'[;$]/, file);
    assert.doesNotMatch(got.policy, /unsafe-inline|unsafe-eval|https?:|\*/, file);
    const blocked = await page.cspViolations();
    assert.ok(blocked.some((v) => v.startsWith('script-src')), `${file}: ${blocked}`);
    await page.closeAll({ allowBlocked: true });
  }
});

test('every view of the main window works without anything being blocked', async () => {
  const page = await rig.open('index.html', { calls: [callInfo({ state: 'active', answerTime: Date.now() })] });
  for (const view of ['dialer', 'call', 'history', 'contacts', 'settings']) {
    await page.click(`.tab[data-view="${view}"]`);
    await settle(page, 100);
  }
  await page.$$eval('.sec-head', (heads) => heads.forEach((h) => h.click()));
  await settle(page, 100);
  assert.deepEqual(await page.cspViolations(), []);
  assert.deepEqual(page.errors, []);
  await page.closeAll();
});
