// Reference timings for columnar_bench: DuckDB writing and reading the same predictions table.
// Usage: node duckdb_bench.mjs <interop dir> <input parquet> <scratch dir> <threads>
// Prints one JSON object: {write_s, read_s, rows} (best of three runs each).
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
const [interop, input, scratch, threads] = process.argv.slice(2);
const { DuckDBInstance } = await import(join(interop, 'node_modules/@duckdb/node-api/lib/index.js'));
const db = await (await DuckDBInstance.create(':memory:')).connect();
await db.run(`SET threads = ${Number(threads)}`);
await db.run(`CREATE TABLE t AS SELECT * FROM '${input}'`);
const rows = Number((await db.runAndReadAll('SELECT count(*) FROM t')).getRows()[0][0]);
const out = join(scratch, 'duckdb_out.parquet');
const best = async (sql) => {
  let t = Infinity;
  for (let i = 0; i < 3; i++) {
    const s = performance.now();
    await db.run(sql);
    t = Math.min(t, (performance.now() - s) / 1000);
    await db.run('DROP TABLE IF EXISTS r');
  }
  return t;
};
const write_s = await best(`COPY t TO '${out}' (FORMAT parquet, COMPRESSION zstd)`);
const read_s = await best(`CREATE TABLE r AS SELECT * FROM '${out}'`);
console.log(JSON.stringify({ write_s, read_s, rows }));
