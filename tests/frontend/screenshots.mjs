// Renders the pages in typical states to PNG files for a visual check (not part of the test run).
// Run: node tests/frontend/screenshots.mjs [output folder]   (default: /tmp/tesk-shots)
import fs from 'node:fs';
import path from 'node:path';
import { startRig, emit, callInfo, settle } from './harness.mjs';

const out = path.resolve(process.argv[2] || '/tmp/tesk-shots');
fs.mkdirSync(out, { recursive: true });
const rig = await startRig();
// The main window's smallest size and the size it opens at.
const SIZES = [[360, 560], [400, 680]];
const now = Date.now();
const storage = {
  contacts: [
    { id: '1', name: 'Ana Souza', number: '4001', company: 'Suporte' },
    { id: '2', name: 'Bruno Lima', number: '+55 11 98888-7777', company: '' },
    { id: '3', name: 'Carla Dias', number: 'sip:carla@pabx.local', company: 'Vendas' },
  ],
  history: [
    { id: 'c3-1', number: '4001', name: 'Ana Souza', direction: 'in', missed: true, rejected: false, dnd: false, cause: '', start: now - 600000, duration: 0 },
    { id: 'c2-1', number: '4050', name: '', direction: 'out', missed: false, rejected: false, dnd: false, cause: '', start: now - 90000000, duration: 754 },
    { id: 'c1-1', number: '5511988887777', name: 'Bruno', direction: 'in', missed: false, rejected: true, dnd: false, cause: '', start: now - 300000000, duration: 0 },
  ],
  missedUnseen: '1',
};

async function shot(name, file, config, size, prepare) {
  const page = await rig.open(file, config, { width: size[0], height: size[1], colorScheme: 'dark' });
  if (prepare) await prepare(page);
  await settle(page, 400);
  await page.screenshot({ path: path.join(out, `${name}-${size[0]}x${size[1]}.png`) });
  if (page.errors.length) console.error(name, page.errors);
  await page.closeAll();
}

for (const size of SIZES) {
  for (const theme of ['dark', 'light']) {
    await shot(`dialer-${theme}`, 'index.html', { settings: { app: { theme } }, storage }, size, async (p) => {
      await p.type('#dialInput', 'an');
    });
  }
  await shot('call-active', 'index.html', { storage }, size, async (p) => {
    await emit(p, 'call', callInfo({ state: 'active', answerTime: Date.now() - 65000, codec: 'PCMA', secure: true, muted: true }));
    await emit(p, 'incoming', callInfo({ id: 'c2', number: '4050', name: 'Diego Ramos', extra: { waiting: true } }));
    await emit(p, 'stats', { id: 'c1', codec: 'PCMA', rx: 3000, tx: 3010, lost: 12, lossPct: 0.4, jitterMs: 12.3 });
    await p.click('#ctlKeypad');
    for (const k of ['1', '2', '3', '#']) await p.click(`#callKeypad .key[data-key="${k}"]`);
  });
  await shot('call-four', 'index.html', { storage }, size, async (p) => {
    await emit(p, 'call', callInfo({ id: 'c3', state: 'held', answerTime: Date.now() - 300000, number: '4001' }));
    await emit(p, 'call', callInfo({ id: 'c5', state: 'held', answerTime: Date.now() - 200000, number: '4060', name: 'Eva Prado' }));
    await emit(p, 'call', callInfo({ state: 'active', answerTime: Date.now() - 65000, codec: 'PCMA', number: '4050', name: 'Diego Ramos' }));
    await emit(p, 'incoming', callInfo({ id: 'c4', number: '4070', name: 'Fábio Neves', extra: { waiting: true } }));
    await p.click('.tab[data-view="call"]');
  });
  await shot('call-incoming', 'index.html', { storage }, size, async (p) => {
    await emit(p, 'incoming', callInfo({ number: '4001' }));
  });
  await shot('call-incoming-notice', 'index.html', { storage }, size, async (p) => {
    await emit(p, 'incoming', callInfo({ number: '4001', name: '' }));
    await emit(p, 'error', 'Falha ao colocar em espera: a central recusou (SIP 403: não autorizado)');
  });
  await shot('call-outgoing', 'index.html', { storage }, size, async (p) => {
    await emit(p, 'call', callInfo({ direction: 'out', state: 'calling', number: '4050', name: '' }));
    await p.click('.tab[data-view="call"]');
  });
  await shot('history', 'index.html', { storage }, size, async (p) => { await p.click('.tab[data-view="history"]'); });
  await shot('contacts', 'index.html', { storage }, size, async (p) => { await p.click('.tab[data-view="contacts"]'); });
  await shot('settings', 'index.html', { storage }, size, async (p) => { await p.click('.tab[data-view="settings"]'); });
  for (const theme of ['dark', 'light']) {
    await shot(`question-history-${theme}`, 'index.html', { settings: { app: { theme } }, storage }, size, async (p) => {
      await p.click('.tab[data-view="history"]');
      await p.click('#clearHistory');
    });
    await shot(`question-contact-${theme}`, 'index.html', { settings: { app: { theme } }, storage }, size, async (p) => {
      await p.click('.tab[data-view="contacts"]');
      await p.hover('#contactList .row');
      await p.click('#contactList [data-act="delete"]');
    });
  }
  await shot('welcome', 'index.html', { settings: { account: { username: '' } }, status: { state: 'offline', text: 'Configure sua conta SIP' } }, size);
}

for (const id of ['audio', 'ring', 'calls', 'notif', 'network', 'app', 'about']) {
  await shot(`settings-${id}`, 'index.html', {}, [400, 680], async (p) => {
    await p.click('.tab[data-view="settings"]');
    await p.waitForSelector('.sec');
    await p.click('.sec[data-section="account"] .sec-head');
    await p.click(`.sec[data-section="${id}"] .sec-head`);
    await p.$eval(`.sec[data-section="${id}"]`, (e) => e.scrollIntoView());
  });
}

for (const theme of ['dark', 'light']) {
  await shot(`popup-${theme}`, 'popup.html#c1', {
    storage: { contacts: [{ id: '1', name: 'Ana Souza', number: '4001', company: 'Suporte' }] },
    popupInfo: { call: callInfo({ number: '4001' }), settings: { app: { theme, accentColor: '#059669' } } },
  }, [380, 150]);
}
await rig.close();
console.log(`screenshots in ${out}`);
