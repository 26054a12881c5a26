// The contacts view: list, search, editor, delete, CSV export and import.

import { esc, toast, modal, ask, counted, errorMessage, $ } from './ui.js';
import { loadContacts, saveContacts, initials, newId } from './store.js';
import { contactsToCsv, parseContactsCsv, decodeCsv } from './csv.js';

const collator = new Intl.Collator('pt-BR');

export function initContacts(app) {
  const list = $('#contactList');
  const search = $('#contactSearch');
  const fileInput = $('#importContacts');

  function draw() {
    const query = search.value.trim().toLowerCase();
    const shown = loadContacts()
      .filter((c) => c && (!query ||
        `${c.name} ${c.number} ${c.company || ''}`.toLowerCase().includes(query)))
      .sort((a, b) => collator.compare(String(a.name ?? ''), String(b.name ?? '')));
    if (!shown.length) {
      list.innerHTML = '<div class="empty">Nenhum contato</div>';
      return;
    }
    list.innerHTML = shown.map((c, i) =>
      `<div class="row" data-i="${i}"><div class="avatar">${esc(initials(c.name))}</div>` +
      `<div class="row-main"><div class="row-name">${esc(c.name)}</div>` +
      `<div class="row-sub">${esc(c.number)}${c.company ? ` · ${esc(c.company)}` : ''}</div></div>` +
      '<div class="row-btns"><button type="button" class="btn btn-small btn-soft" data-act="edit">Editar</button>' +
      '<button type="button" class="btn btn-small btn-soft" data-act="delete">Excluir</button>' +
      '<button type="button" class="btn btn-small btn-green" data-act="call">Ligar</button></div></div>').join('');
    list.querySelectorAll('.row').forEach((row) => {
      const contact = shown[Number(row.dataset.i)];
      row.addEventListener('click', (ev) => {
        const act = ev.target.closest('button')?.dataset.act;
        if (act === 'edit') edit(contact);
        else if (act === 'delete') remove(contact);
        else app.dial(contact.number);
      });
    });
  }

  async function remove(contact) {
    if (!(await ask(`Excluir ${contact.name}?`, 'Excluir'))) return;
    saveContacts(loadContacts().filter((c) => !c || c.id !== contact.id));
    draw();
  }

  // Opens the editor; a contact without an id is a new one.
  function edit(contact) {
    const existing = Boolean(contact.id) && loadContacts().some((c) => c && c.id === contact.id);
    const body =
      `<input type="text" id="ceName" class="field" placeholder="Nome" value="${esc(contact.name)}">` +
      `<input type="text" id="ceNumber" class="field" placeholder="Número / ramal / sip:" value="${esc(contact.number)}">` +
      `<input type="text" id="ceCompany" class="field" placeholder="Empresa (opcional)" value="${esc(contact.company)}">`;
    modal(existing ? 'Editar contato' : 'Novo contato', body, [
      { label: 'Cancelar', style: 'ghost' },
      {
        label: 'Salvar',
        style: 'primary',
        handler: () => {
          const name = $('#ceName').value.trim();
          const number = $('#ceNumber').value.trim();
          const company = $('#ceCompany').value.trim();
          if (!name || !number) {
            toast('Informe nome e número', 'error');
            return false;
          }
          const all = loadContacts();
          const found = existing ? all.find((c) => c && c.id === contact.id) : null;
          if (found) Object.assign(found, { name, number, company });
          else all.push({ id: newId(), name, number, company });
          saveContacts(all);
          draw();
          toast('Contato salvo');
          return true;
        },
      },
    ]);
  }

  async function exportCsv() {
    const all = loadContacts().filter(Boolean);
    if (!all.length) {
      toast('Nenhum contato para exportar');
      return;
    }
    try {
      const path = await window.tesk.saveTextFile('contatos-morlind.csv', contactsToCsv(all));
      if (path) toast(counted(all.length, 'contato exportado', 'contatos exportados'));
    } catch (err) {
      toast(`Não foi possível exportar: ${errorMessage(err)}`, 'error');
    }
  }

  // A file that cannot be read is refused with a notice and changes nothing.
  async function importCsv(file) {
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch {
      toast('Não foi possível importar: o arquivo não pôde ser lido; confira se ele ainda existe e tente de novo', 'error');
      return;
    }
    const rows = parseContactsCsv(decodeCsv(bytes));
    if (rows === null) return;
    const all = loadContacts();
    for (const r of rows) all.push({ id: newId(), ...r });
    saveContacts(all);
    draw();
    toast(counted(rows.length, 'contato importado', 'contatos importados'));
  }

  $('#newContact').addEventListener('click', () => edit({ name: '', number: '', company: '' }));
  search.addEventListener('input', draw);
  $('#exportContacts').addEventListener('click', exportCsv);
  fileInput.addEventListener('change', async () => {
    const file = fileInput.files && fileInput.files[0];
    fileInput.value = '';
    if (file) await importCsv(file);
  });

  return { draw, edit };
}
