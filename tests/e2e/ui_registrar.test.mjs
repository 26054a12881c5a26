// The account set up in the settings screen against the rig's Kamailio (run inside
// tests/peers/run.sh): the status pill reads "Disponível", a change of transport and password in the
// screen registers again over the new transport, a wrong password shows the red banner with the fields to
// check, and the pill shows what the core says: a save the line does not need leaves "Disponível".
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';

import { Home, cleanUp, launch, program, startDisplay, stop, until, outsideRig } from './rig.mjs';
import { pillTexts, recordPill } from './ui_rig.mjs';

const run = promisify(execFile);
const env = process.env;

// What the rig's registrar holds for a user: one text per binding (address and socket), from ul.dump.
async function bindings(user) {
  const { stdout } = await run('kamcmd', ['-s', env.KAMCMD_SOCK, 'ul.dump']).catch(() => ({ stdout: '' }));
  const out = [];
  let mine = false;
  for (const line of stdout.split('\n')) {
    if (line.includes('AoR:')) mine = line.includes(user);
    if (!mine) continue;
    if (line.includes('Address:')) out.push(line.trim());
    else if (line.includes('Socket:') && out.length) out[out.length - 1] += ` ${line.trim()}`;
  }
  return out;
}

const pill = (page) => page.evaluate(() => ({
  state: document.querySelector('#statusPill').dataset.state,
  text: document.querySelector('#statusText').textContent,
  banner: document.querySelector('#banner').hidden ? '' : document.querySelector('#banner').textContent,
}));

// Types into a field of the account section, replacing what it held.
async function fill(page, id, text) {
  await page.click(id, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.type(id, text);
}

describe('account in the settings screen against a real registrar', { concurrency: false, skip: outsideRig }, () => {
  let display;
  let home;
  let app;

  before(async () => {
    assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
    display = await startDisplay();
    home = new Home(display);
    home.writeSettings({ account: { username: '' } });
    app = await launch(home);
    await app.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
  });

  after(() => cleanUp(
    async () => { if (app) assert.equal(await stop(app), 0, app.stderr()); },
    () => display?.stop(),
    () => home?.remove(),
  ));

  it('registers with the account typed into the screen and shows "Disponível"', async () => {
    const { page } = app;
    // Without an account the page opens on the settings screen with the account section unfolded.
    await page.waitForSelector('#view-settings.active #f_account_username');
    await fill(page, '#f_account_username', '1001');
    await fill(page, '#f_account_password', env.SIP_PASSWORD);
    await fill(page, '#f_account_domain', env.SIP_DOMAIN);
    await page.select('#f_account_transport', 'udp');
    await page.$eval('.sec[data-section="account"] details.adv', (d) => { d.open = true; });
    await fill(page, '#f_account_server', `${env.SIP_PROXY}:${env.SIP_UDP_PORT}`);
    await page.click('.sec[data-section="account"] .sec-save');
    await until('"Disponível"', async () => (await pill(page)).text === 'Disponível', 30000);
    assert.deepEqual(await pill(page), { state: 'online', text: 'Disponível', banner: '' });
    const udp = await until('the binding', async () => {
      const b = await bindings('1001');
      return b.length === 1 && b;
    });
    assert.doesNotMatch(udp[0], /tcp/i);
  });

  it('a new transport and password saved from the screen register again', async () => {
    const { page } = app;
    await page.select('#f_account_transport', 'tcp');
    await page.$eval('.sec[data-section="account"] details.adv', (d) => { d.open = true; });
    await fill(page, '#f_account_server', `${env.SIP_PROXY}:${env.SIP_TCP_PORT}`);
    await fill(page, '#f_account_password', 'senha-errada');
    await page.click('.sec[data-section="account"] .sec-save');
    await until('the error status', async () => (await pill(page)).state === 'error', 30000);
    const failed = await pill(page);
    assert.ok(failed.banner.length > 0 && failed.banner === failed.text, JSON.stringify(failed));

    await fill(page, '#f_account_password', env.SIP_PASSWORD);
    await page.click('.sec[data-section="account"] .sec-save');
    await until('"Disponível" again', async () => (await pill(page)).text === 'Disponível', 30000);
    await until('the TCP binding', async () => (await bindings('1001')).some((b) => /tcp/i.test(b)));
    assert.equal(JSON.parse(fs.readFileSync(home.path('config', 'Morlind Tesk', 'settings.json'), 'utf8')).account.transport, 'tcp');
    // The refused password named the fields to check.
    assert.match(failed.text,
      /^Sem registro: usuário ou senha inválidos; confira "Usuário \/ Ramal", "Senha" e, em Avançado, "Usuário de autenticação" — nova tentativa em \d+s$/);
  });

  it('the pill says what the core says: a save the line does not need leaves "Disponível", one it needs reconnects',
    async () => {
      const { page } = app;
      await until('"Disponível"', async () => (await pill(page)).text === 'Disponível', 30000);
      await page.evaluate(() => {
        window.__saved = 0;
        new MutationObserver((records) => {
          for (const r of records) {
            for (const n of r.addedNodes) if (n.textContent === 'Configurações salvas') window.__saved += 1;
          }
        }).observe(document.querySelector('#toasts'), { childList: true });
      });
      await page.$$eval('.sec[data-section="network"]:not(.open) .sec-head', (heads) => heads.forEach((h) => h.click()));
      await page.$eval('.sec[data-section="account"] details.adv', (d) => { d.open = true; });
      // Saved one after the other, each waits for its own "Configurações salvas": what the core says after
      // Configure has reached the page by then.
      const save = async (section, n) => {
        await page.click(`.sec[data-section="${section}"] .sec-save`);
        await until(`save ${n}`, () => page.evaluate((k) => window.__saved >= k, n));
      };
      const unchanged = [
        ['account', '#f_account_displayName', 'Recepção'],
        ['account', '#f_account_noAnswerTimeout', '90'],
        ['account', '#f_account_mediaEncryption', 'sdes'],
        ['network', '#f_network_rtpPortMax', '19000'],
        ['network', '#f_network_externalIp', '203.0.113.7'],
      ];
      await recordPill(page);
      for (const [i, [section, id, value]] of unchanged.entries()) {
        if (id.endsWith('mediaEncryption')) await page.select(id, value);
        else await fill(page, id, value);
        await save(section, i + 1);
        assert.deepEqual(await pillTexts(page), ['Disponível'], id);
      }

      // A change the registration needs: the core says "Conectando…", then "Disponível" again.
      await fill(page, '#f_account_registerExpires', '300');
      await save('account', unchanged.length + 1);
      await until('"Disponível" after reconnecting', async () => (await pillTexts(page)).length >= 3 &&
        (await pill(page)).text === 'Disponível', 30000);
      assert.deepEqual(await pillTexts(page), ['Disponível', 'Conectando…', 'Disponível']);
      // As does a click on the pill.
      await page.click('#statusPill');
      await until('"Disponível" after the click', async () => (await pillTexts(page)).length >= 5, 30000);
      assert.deepEqual((await pillTexts(page)).slice(3), ['Conectando…', 'Disponível']);
    });
});
