// Prints an Arrow IPC file as apache-arrow reads it: its schema (name and type of each field), its
// height and its first rows, as one JSON line. Exits 77 when the node package is not installed.
// Run as: node annotation_table.mjs <tests/interop directory> <file.arrow> <rows>
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [interopDir, file, rowCount] = process.argv.slice(2);
if (!existsSync(join(interopDir, 'node_modules', 'apache-arrow'))) {
  console.log('SKIP: node module apache-arrow is not installed');
  process.exit(77);
}
const arrow = createRequire(join(interopDir, 'package.json'))('apache-arrow');
const table = arrow.tableFromIPC(readFileSync(file));

const plain = (v) => {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return Number(v);
  if (typeof v === 'object' && typeof v.toArray === 'function') return Array.from(v.toArray(), plain);
  if (typeof v === 'object' && typeof v[Symbol.iterator] === 'function') return Array.from(v, plain);
  return v;
};
const schema = table.schema.fields.map((f) => [f.name, String(f.type)]);
const rows = [];
for (let i = 0; i < Math.min(Number(rowCount), table.numRows); i++) {
  const row = {};
  for (const f of table.schema.fields) row[f.name] = plain(table.getChild(f.name).get(i));
  rows.push(row);
}
console.log(JSON.stringify({ schema, height: table.numRows, rows }));
