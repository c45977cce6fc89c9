// How many rows of a predictions.parquet DuckDB reads, and how many of them hold a score or box
// value that is not finite, printed as "<rows> <non-finite>"; DuckDB's error and status 1 when it
// cannot read the file.
// Run as: node parquet_non_finite.mjs <interop dir> <predictions.parquet>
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
  const reader = await connection.runAndReadAll(
    `SELECT count(*) AS total_rows, count(*) FILTER (WHERE NOT isfinite(box2d_score) OR NOT isfinite(box2d[1]) ` +
    `OR NOT isfinite(box2d[2]) OR NOT isfinite(box2d[3]) OR NOT isfinite(box2d[4])) AS bad ` +
    `FROM read_parquet('${quoted}')`);
  const row = reader.getRowObjects()[0];
  console.log(`${row.total_rows} ${row.bad}`);
} catch (e) {
  console.log(String(e.message ?? e));
  process.exit(1);
}
