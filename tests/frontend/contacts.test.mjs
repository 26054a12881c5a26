import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startRig, callsOf, toasts, until, settle, question, answerQuestion } from './harness.mjs';

let rig;
let dir;
before(async () => {
  rig = await startRig();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-csv-'));
});
after(async () => {
  await rig.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('contacts') || '[]'));
const listed = (page) => page.$$eval('#contactList .row', (els) => els.map((e) => `${e.querySelector('.row-name').textContent} | ${e.querySelector('.row-sub').textContent}`));
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function openContacts(contacts) {
  const page = await rig.open('index.html', contacts ? { storage: { contacts } } : {});
  await page.click('.tab[data-view="contacts"]');
  return page;
}

async function importFile(page, name, content) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  const before = (await toasts(page)).length;
  await (await page.$('#importContacts')).uploadFile(file);
  return before;
}

test('editor: required fields, new contact, edit in place, delete after confirmation', async () => {
  const page = await openContacts();
  assert.equal(await page.$eval('#contactList', (e) => e.textContent), 'Nenhum contato');
  await page.click('#newContact');
  assert.equal(await page.$eval('#modalTitle', (e) => e.textContent), 'Novo contato');
  assert.deepEqual(await page.$$eval('#modalBody input', (els) => els.map((e) => e.placeholder)),
    ['Nome', 'Número / ramal / sip:', 'Empresa (opcional)']);
  await page.type('#ceName', '   ');
  await page.type('#ceNumber', '4001');
  await page.click('#modalActions .btn-primary');
  assert.deepEqual(await toasts(page), [{ text: 'Informe nome e número', error: true }]);
  assert.equal(await page.$eval('#modal', (e) => e.hidden), false, 'stays open');

  await page.type('#ceName', ' Zé Lima ');
  await page.click('#modalActions .btn-primary');
  await until(page, () => document.querySelector('#modal').hidden);
  let list = await stored(page);
  assert.equal(list.length, 1);
  assert.match(list[0].id, UUID);
  assert.deepEqual({ ...list[0], id: '' }, { id: '', name: 'Zé Lima', number: '4001', company: '' });
  assert.equal((await toasts(page)).at(-1).text, 'Contato salvo');

  await page.hover('#contactList .row');
  await page.click('#contactList [data-act="edit"]');
  assert.equal(await page.$eval('#modalTitle', (e) => e.textContent), 'Editar contato');
  await page.type('#ceCompany', 'ACME');
  await page.click('#modalActions .btn-primary');
  list = await stored(page);
  assert.equal(list.length, 1);
  assert.equal(list[0].company, 'ACME');
  assert.deepEqual(await listed(page), ['Zé Lima | 4001 · ACME']);

  await page.hover('#contactList .row');
  await page.click('#contactList [data-act="delete"]');
  assert.equal(await question(page), 'Excluir Zé Lima?');
  await answerQuestion(page, false);
  assert.equal((await stored(page)).length, 1);
  await page.click('#contactList [data-act="delete"]');
  assert.equal(await question(page), 'Excluir Zé Lima?');
  await answerQuestion(page, true);
  await until(page, () => JSON.parse(localStorage.getItem('contacts')).length === 0);
  await page.closeAll();
});

test('list is sorted in Portuguese order and searched over name, number and company', async () => {
  const c = (id, name, number, company = '') => ({ id, name, number, company });
  const page = await openContacts([c('1', 'Zuleica', '9'), c('2', 'Érica', '5', 'Vendas'), c('3', 'eduardo', '7'), c('4', 'Álvaro', '3')]);
  assert.deepEqual((await listed(page)).map((r) => r.split(' | ')[0]), ['Álvaro', 'eduardo', 'Érica', 'Zuleica']);
  const cases = [['VEND', ['Érica']], ['7', ['eduardo']], ['  ', ['Álvaro', 'eduardo', 'Érica', 'Zuleica']], ['nada', []]];
  for (const [q, names] of cases) {
    await page.$eval('#contactSearch', (el, v) => { el.value = v; el.dispatchEvent(new Event('input')); }, q);
    if (names.length) assert.deepEqual((await listed(page)).map((r) => r.split(' | ')[0]), names, q);
    else assert.equal(await page.$eval('#contactList', (e) => e.textContent), 'Nenhum contato');
  }
  await page.$eval('#contactSearch', (el) => { el.value = ''; el.dispatchEvent(new Event('input')); });
  await page.click('#contactList .row .avatar');
  await until(page, () => window.__host.callsOf('Dial').length === 1);
  assert.deepEqual(await callsOf(page, 'Dial'), [['3']]);
  await page.closeAll();
});

test('export writes the exact CSV and reports the count; cancel is silent; failure is shown', async () => {
  const empty = await openContacts();
  await empty.click('#exportContacts');
  assert.deepEqual(await toasts(empty), [{ text: 'Nenhum contato para exportar', error: false }]);
  assert.deepEqual(await callsOf(empty, 'SaveTextFile'), []);
  await empty.closeAll();

  const page = await openContacts([
    { id: '1', name: 'Ana "Aninha" Souza', number: '4001', company: 'ACME; Ltda' },
    { id: '2', name: 'Bruno', number: 'sip:bruno@pbx' },
  ]);
  await page.click('#exportContacts');
  await until(page, () => window.__toastLog.length === 1);
  const [[name, content]] = await callsOf(page, 'SaveTextFile');
  assert.equal(name, 'contatos-morlind.csv');
  assert.equal(content, '\uFEFF"nome";"numero";"empresa"\n"Ana ""Aninha"" Souza";"4001";"ACME; Ltda"\n"Bruno";"sip:bruno@pbx";""');
  assert.equal((await toasts(page))[0].text, '2 contatos exportados');

  await page.evaluate(() => window.__host.answer('SaveTextFile', () => ''));
  await page.click('#exportContacts');
  await settle(page, 50);
  assert.equal((await toasts(page)).length, 1, 'cancel shows nothing');

  await page.evaluate(() => window.__host.fail('SaveTextFile', 'permissão negada'));
  await page.click('#exportContacts');
  await until(page, () => window.__toastLog.length === 2);
  assert.deepEqual((await toasts(page))[1], { text: 'Não foi possível exportar: permissão negada', error: true });
  await page.closeAll();
});

test('the export notice counts one contact in the singular', async () => {
  const page = await openContacts([{ id: '1', name: 'Ana', number: '4001' }]);
  await page.click('#exportContacts');
  await until(page, () => window.__toastLog.length === 1);
  assert.equal((await toasts(page))[0].text, '1 contato exportado');
  await page.closeAll();
});

test('import reads spreadsheet files, plain rows and loosely quoted rows', async () => {
  const cases = [
    ['spreadsheet.csv', 'Name,Phone,Company\r\nAna Souza,4001,ACME\r\n"Bruno, Jr.",4002,\r\nSem número,,X\r\n\r\n', [
      ['Ana Souza', '4001', 'ACME'], ['Bruno, Jr.', '4002', ''],
    ], '2 contatos importados'],
    ['plain.txt', 'Carla;5001\nDiego; 5002 ;"Loja ""Centro"""\n', [
      ['Carla', '5001', ''], ['Diego', '5002', 'Loja "Centro"'],
    ], '2 contatos importados'],
    ['bom.csv', '\uFEFFnome;numero;empresa\n"Eva";"6001";""\n', [['Eva', '6001', '']], '1 contato importado'],
    ['loose.csv', '"Fábio;7001\nGil";7002\n', [['Fábio', '7001', ''], ['Gil', '7002', '']], '2 contatos importados'],
  ];
  for (const [file, content, rows, notice] of cases) {
    const page = await openContacts([{ id: 'keep', name: 'Existente', number: '1', company: '' }]);
    const shown = await importFile(page, file, content);
    await until(page, (n) => window.__toastLog.length > n, shown);
    const list = await stored(page);
    assert.deepEqual(list.map((c) => [c.name, c.number, c.company]), [['Existente', '1', ''], ...rows], file);
    assert.ok(list.slice(1).every((c) => UUID.test(c.id)));
    assert.equal((await toasts(page)).at(-1).text, notice, file);
    assert.equal(await page.$eval('#importContacts', (e) => e.value), '', 'chooser cleared');
    await page.closeAll();
  }
});

test('import: an empty file changes nothing and says nothing; a file without rows reports 0', async () => {
  const page = await openContacts();
  await importFile(page, 'empty.csv', '\n\r\n');
  await settle(page, 150);
  assert.deepEqual(await toasts(page), []);
  assert.equal(await page.evaluate(() => localStorage.getItem('contacts')), null);
  const shown = await importFile(page, 'header.csv', 'nome;numero\n');
  await until(page, (n) => window.__toastLog.length > n, shown);
  assert.equal((await toasts(page)).at(-1).text, '0 contatos importados');
  await page.closeAll();
});

test('export then import adds a copy of every contact, names with separators intact', async () => {
  const originals = [
    { id: '1', name: 'Silva; Ana', number: '4001', company: 'A "B"' },
    { id: '2', name: 'Bruno', number: '+55 11 4002', company: '' },
  ];
  const page = await openContacts(originals);
  await page.click('#exportContacts');
  await until(page, () => window.__host.callsOf('SaveTextFile').length === 1);
  const [[, csv]] = await callsOf(page, 'SaveTextFile');
  const shown = await importFile(page, 'roundtrip.csv', csv);
  await until(page, (n) => window.__toastLog.length > n, shown);
  const list = await stored(page);
  assert.equal(list.length, 4);
  assert.deepEqual(list.slice(2).map(({ name, number, company }) => ({ name, number, company })),
    originals.map(({ name, number, company }) => ({ name, number, company })));
  assert.notEqual(list[2].id, '1');
  await page.closeAll();
});

test('import: a spreadsheet file in Windows-1252 or UTF-16 reads with its accents', async () => {
  // "nome;numero;empresa", "João;4001;Atenção – TI", "Zé “Bigode”;4002;" as spreadsheets on Windows save them.
  const rows = 'nome;numero;empresa\r\nJoão;4001;Atenção – TI\r\nZé “Bigode”;4002;\r\n';
  const cp1252 = Buffer.from(rows.replace('–', '\x96').replace('“', '\x93').replace('”', '\x94'), 'latin1');
  const utf16 = Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(rows, 'utf16le')]);
  for (const [name, bytes] of [['windows-1252.csv', cp1252], ['utf16.csv', utf16]]) {
    const page = await openContacts([{ id: 'keep', name: 'Existente', number: '1', company: '' }]);
    const shown = await importFile(page, name, bytes);
    await until(page, (n) => window.__toastLog.length > n, shown);
    assert.deepEqual((await toasts(page)).at(-1), { text: '2 contatos importados', error: false }, name);
    assert.deepEqual((await stored(page)).slice(1).map(({ name: n, number, company }) => [n, number, company]),
      [['João', '4001', 'Atenção – TI'], ['Zé “Bigode”', '4002', '']], name);
    assert.equal(await page.$eval('#importContacts', (e) => e.value), '', 'chooser cleared');
    await page.closeAll();
  }
});
