// The first row of `SELECT <columns> FROM read_parquet(<file>)` as DuckDB reads it, its values
// printed on one line separated by spaces; DuckDB's own error (a file without its footer, say) and
// status 1 when it cannot.
// Run as: node parquet_query.mjs <interop dir> <file.parquet> <columns>
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [interopDir, file, columns] = process.argv.slice(2);
const req = createRequire(join(interopDir, 'package.json'));
const { DuckDBInstance } = await import(pathToFileURL(req.resolve('@duckdb/node-api')).href);
try {
  const db = await DuckDBInstance.create(':memory:');
  const connection = await db.connect();
  const quoted = file.replaceAll("'", "''");
  const reader = await connection.runAndReadAll(`SELECT ${columns} FROM read_parquet('${quoted}')`);
  console.log(reader.getRows()[0].map(String).join(' '));
} catch (e) {
  console.log(String(e.message ?? e));
  process.exit(1);
}
