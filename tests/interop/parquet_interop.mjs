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

// DuckDB's writer, with its defaults (dictionary pages, data page v1) and with data page v2, read by
// us equal to what DuckDB reads from the same file.
await db.run(`CREATE TABLE gt AS SELECT
    'img_' || (i // 3)::VARCHAR || '.jpg' AS name,
    CASE WHEN i % 7 = 3 THEN NULL ELSE ['person', 'car', 'bus', 'café'][1 + i % 4] END AS label,
    CASE WHEN i % 7 = 3 THEN NULL ELSE (i % 80)::UBIGINT END AS label_index,
    CASE WHEN i % 11 = 0 THEN 'train' ELSE 'val' END AS "group",
    (CASE WHEN i % 5 = 0 THEN NULL ELSE [i / 1000.0, 0.5, 0.25, 0.125] END)::FLOAT[4] AS box2d,
    CASE WHEN i % 13 = 0 THEN NULL ELSE (i % 100 / 100.0)::FLOAT END AS box2d_score,
    [640 + i % 3, 480]::UINTEGER[2] AS size,
    CASE WHEN i % 4 = 0 THEN NULL ELSE encode('PNG' || repeat('a', i % 5)) END AS mask,
    {'load': i * 1000, 'preprocess': CASE WHEN i % 9 = 4 THEN NULL ELSE -i END, 'inference': i,
     'decode': 7}::STRUCT("load" BIGINT, preprocess BIGINT, inference BIGINT, decode BIGINT) AS timing,
    i / 7.0 AS capture_ms,
    CASE WHEN i % 6 = 1 THEN NULL WHEN i % 6 = 2 THEN []::FLOAT[][]
         ELSE [[0.1, 0.2, i]::FLOAT[], []::FLOAT[], NULL] END AS polygon,
    CASE WHEN i % 8 = 7 THEN NULL ELSE i % 3 = 0 END AS iscrowd,
    i::INTEGER AS i32, (i % 100)::TINYINT AS i8, (i % 60000)::USMALLINT AS u16,
    i::BIGINT * 1000003 AS i64, (18446744073709551615 - i)::UBIGINT AS u64,
    (i % 4)::UINTEGER AS sahi_tiles,
    CASE WHEN i % 10 = 0 THEN NULL ELSE (i / 100 - 20)::DECIMAL(9, 2) END AS dec9,
    (i * 1.5 - 3000)::DECIMAL(18, 3) AS dec18, (i * 1.25)::DECIMAL(30, 2) AS dec30
  FROM range(5000) t(i)`);
// Decimals are read as Float64; DuckDB's own conversion is the reference.
const asDouble = "* REPLACE (dec9::DOUBLE AS dec9, dec18::DOUBLE AS dec18, dec30::DOUBLE AS dec30)";
for (const codec of ['uncompressed', 'snappy', 'gzip', 'zstd', 'lz4']) {
  for (const version of ['V1', 'V2']) {
    const path = join(dir, `duck_${codec}_${version}.parquet`);
    await db.run(`COPY gt TO '${path}' (FORMAT parquet, COMPRESSION ${codec}, ROW_GROUP_SIZE 2048,
                  PARQUET_VERSION ${version})`);
    const want = await duckRows(`SELECT ${asDouble} FROM '${path}'`);
    check(`we read duckdb's ${codec} parquet (${version})`, want, toolJson(['dump', path, 'parquet']).rows);
  }
}

finish();
