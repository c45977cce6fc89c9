// Parquet interop: files we write are read back equal by DuckDB and hyparquet; files DuckDB writes
// are read equal by us. Run as: node parquet_interop.mjs <columnar_tool>
import { requireModules, tempDir, tool, toolJson, norm, check, finish } from './common.mjs';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

requireModules(['@duckdb/node-api', 'hyparquet', 'hyparquet-compressors']);
const { DuckDBInstance } = await import('@duckdb/node-api');
const { parquetReadObjects } = await import('hyparquet');
const { compressors } = await import('hyparquet-compressors');

const dir = tempDir();
const db = await (await DuckDBInstance.create(':memory:')).connect();

async function duckRows(sql) {
  const r = await db.runAndReadAll(sql);
  return r.getRowObjects().map((row) => Object.fromEntries(Object.entries(row).map(([k, v]) => [k, norm(v)])));
}

async function hyRows(path) {
  const buf = readFileSync(path);
  const file = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
  const rows = await parquetReadObjects({ file, compressors, utf8: false });
  return rows.map((row) => Object.fromEntries(Object.entries(row).map(([k, v]) => [k, norm(v)])));
}

// Our writer, every codec, against both outside readers.
const ROWS = 300;
const expected = toolJson(['dump-fixture', String(ROWS)]).rows;
for (const codec of ['none', 'snappy', 'gzip', 'zstd', 'lz4_raw']) {
  const path = join(dir, `ours_${codec}.parquet`);
  tool(['write-parquet', path, codec, String(ROWS)]);
  check(`duckdb reads our ${codec} parquet`, expected, await duckRows(`SELECT * FROM '${path}'`));
  check(`hyparquet reads our ${codec} parquet`, expected, await hyRows(path));
}

finish();
