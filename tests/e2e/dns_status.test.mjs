// The status of the running program when the server's name cannot be looked up (inside tests/peers/run.sh,
// through own_dns.sh: the system's name server is slow_dns.py, started here for each case). A name server
// that says the name does not exist was reached: that is told with the field to check, never as a lost
// network. A name server that does not answer is told as itself.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Home, callMethod, cleanUp, launch, outsideRig, program, startDisplay, stop, until } from './rig.mjs';
import { pillTexts, recordPill, startPeer } from './ui_rig.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const LOST = 'Sem conexão de rede — aguardando a rede voltar';
// The watcher looks every 5 s: a failure shown after the third attempt (3 s + 6 s) comes after one of its looks.
const THIRD_FAILURE = /— nova tentativa em 12s$/;

const cases = [
  {
    name: 'a name the name server says does not exist names the field to check, and the network is not lost',
    dns: ['--nxdomain', '--delay', '0'],
    // The default domain, which does not exist: the account a user who fills in only user and password has.
    account: { username: '1001', password: 'secret' },
    seen: (texts) => texts.some((t) => THIRD_FAILURE.test(t)),
    want: 'Sem registro: servidor não encontrado; confira "Domínio / servidor SIP" — nova tentativa em 3s',
    never: [LOST, 'DNS'],
  },
  {
    name: 'a name server that does not answer is told as such, not as a lost network nor a missing name',
    dns: ['--silent'],
    account: { username: '1001', password: 'secret', domain: 'pabx.exemplo.com.br' },
    // Both the watcher's text and the registration's own.
    seen: (texts) => texts.some((t) => t.startsWith('O servidor de nomes (DNS) não responde')) &&
      texts.some((t) => t.startsWith('Sem registro: o servidor de nomes (DNS) não respondeu')),
    never: [LOST, 'não encontrado'],
  },
];

describe('status of an account whose server name cannot be looked up', { concurrency: false, skip: outsideRig }, () => {
  for (const c of cases) {
    it(c.name, async () => {
      assert.ok(program && fs.existsSync(program), `program not found: ${program}`);
      assert.ok(process.env.OWN_DNS_INNER, 'run through own_dns.sh');
      const dns = startPeer('name server', 'python3', [path.join(here, 'slow_dns.py'), ...c.dns]);
      const display = await startDisplay();
      const home = new Home(display);
      let app;
      const steps = [
        async () => { if (app) assert.equal(await stop(app), 0, app.stderr()); },
        () => display.stop(),
        () => home.remove(),
        () => dns.stop(),
      ];
      try {
        await dns.line(/READY/);
        // Switched on only once the pill is watched, so that every status of the account is seen.
        home.writeSettings({ account: { ...c.account, enabled: false } });
        app = await launch(home);
        await app.page.waitForFunction(() => document.documentElement.dataset.started === 'true', { timeout: 30000 });
        await recordPill(app.page);
        await callMethod(app.page, 'SetSettings', { account: { enabled: true } });
        const texts = await until('the statuses', async () => {
          const all = await pillTexts(app.page);
          return c.seen(all) && all;
        }, 120000);
        for (const bad of c.never) {
          assert.ok(!texts.some((t) => t.includes(bad)), `"${bad}" in ${JSON.stringify(texts)}`);
        }
        if (c.want) assert.ok(texts.includes(c.want), JSON.stringify(texts));
        // The banner says the whole status, the field's name included.
        const shown = await app.page.evaluate(() => [document.querySelector('#statusText').textContent,
          document.querySelector('#banner').textContent]);
        assert.equal(shown[1], shown[0]);
      } finally {
        await cleanUp(...steps);
      }
    });
  }
});
