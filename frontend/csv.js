// Contacts as CSV: the export the program writes and the import of its own or spreadsheet files.

const BOM = '\uFEFF';

const quote = (v) => `"${String(v ?? '').replace(/"/g, '""')}"`;

// The text of an import file: UTF-8 (with or without its mark), UTF-16 with its mark, and otherwise
// Windows-1252, in which spreadsheets on Brazilian Windows save "CSV" (every byte is a character there,
// so such a file always reads; in UTF-8 it would be refused or come in garbled).
export function decodeCsv(bytes) {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder('utf-16le').decode(bytes);
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder('utf-16be').decode(bytes);
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return new TextDecoder('windows-1252').decode(bytes);
  }
}

export function contactsToCsv(contacts) {
  const rows = [['nome', 'numero', 'empresa']];
  for (const c of contacts) rows.push([c.name, c.number, c.company || '']);
  return BOM + rows.map((r) => r.map(quote).join(';')).join('\n');
}

// Loose clean-up for a field that was not properly quoted: one quote off each end, "" -> ".
function cleanLoose(field) {
  let f = field.trim();
  if (f.startsWith('"')) f = f.slice(1);
  if (f.endsWith('"')) f = f.slice(0, -1);
  return f.replace(/""/g, '"');
}

// Splits one line at the separator. A field that opens with a quote and has its closing quote
// keeps separators inside it, so names like "Silva; Ana" survive a round trip.
export function splitLine(line, sep) {
  const fields = [];
  let i = 0;
  for (;;) {
    let j = i;
    while (j < line.length && (line[j] === ' ' || line[j] === '\t')) j++;
    let field = null;
    if (line[j] === '"') {
      let text = '';
      let k = j + 1;
      let closed = false;
      while (k < line.length) {
        if (line[k] === '"') {
          if (line[k + 1] === '"') {
            text += '"';
            k += 2;
            continue;
          }
          closed = true;
          k++;
          break;
        }
        text += line[k++];
      }
      if (closed) {
        const next = line.indexOf(sep, k);
        const tail = (next < 0 ? line.slice(k) : line.slice(k, next)).trim();
        field = text + tail;
        fields.push(field);
        if (next < 0) return fields;
        i = next + sep.length;
        continue;
      }
    }
    const next = line.indexOf(sep, i);
    fields.push(cleanLoose(next < 0 ? line.slice(i) : line.slice(i, next)));
    if (next < 0) return fields;
    i = next + sep.length;
  }
}

// Parses an import file into {name, number, company} rows; rows without a name or number are left
// out. Returns null when the file has no line at all.
export function parseContactsCsv(text) {
  const body = text.startsWith(BOM) ? text.slice(1) : text;
  const lines = body.split('\n')
    .map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l))
    .filter((l) => l !== '');
  if (!lines.length) return null;
  const sep = lines[0].includes(';') ? ';' : ',';
  const data = /nome|name/i.test(lines[0]) ? lines.slice(1) : lines;
  const rows = [];
  for (const line of data) {
    const [name = '', number = '', company = ''] = splitLine(line, sep);
    if (!name || !number) continue;
    rows.push({ name, number, company });
  }
  return rows;
}
