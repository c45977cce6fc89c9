// The number of distinct image names in a predictions.parquet as DuckDB reads it, printed as one
// integer; DuckDB's own error (a file without its footer, say) and status 1 when it cannot.
// Run as: node parquet_frames.mjs <interop dir> <predictions.parquet>
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [interopDir, file] = process.argv.slice(2);
const req = createRequire(join(interopDir, 'package.json'));
const { DuckDBInstance } = await import(pathToFileURL(req.resolve('@duckdb/node-api')).href);
try {
  const db = await DuckDBInstance.create(':memory:');
  const connection = await db.connect();
  const quoted = file.replaceAll("'", "''");
  const reader = await connection.runAndReadAll(`SELECT count(DISTINCT name) AS frames FROM read_parquet('${quoted}')`);
  console.log(String(reader.getRowObjects()[0].frames));
} catch (e) {
  console.log(String(e.message ?? e));
  process.exit(1);
}
