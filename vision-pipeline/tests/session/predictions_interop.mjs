// predictions.parquet as outside readers see it: DuckDB and hyparquet read the file our writer
// made equal to rows built here from the frame records, by the file's rules (one row per
// detection, one null row for a frame without detections, corners to centre and size).
// Run as: node predictions_interop.mjs <predictions_tool> <interop dir>
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [tool, interopDir] = process.argv.slice(2);
for (const n of ['@duckdb/node-api', 'hyparquet', 'hyparquet-compressors']) {
  if (!existsSync(join(interopDir, 'node_modules', n))) {
    console.log(`SKIP: node module ${n} is not installed (run scripts/setup.sh)`);
    process.exit(77);
  }
}
const req = createRequire(join(interopDir, 'package.json'));
const load = (name) => import(pathToFileURL(req.resolve(name)).href);
const { norm, check, finish } = await import(pathToFileURL(join(interopDir, 'common.mjs')).href);
const { DuckDBInstance } = await load('@duckdb/node-api');
const { parquetReadObjects } = await load('hyparquet');
const { compressors } = await load('hyparquet-compressors');

const dir = mkdtempSync(join(tmpdir(), 'velmora-predictions-'));
const path = join(dir, 'predictions.parquet');
const FRAMES = 1234;  // more than one batch of 100, a partial last batch
const input = JSON.parse(execFileSync(tool, [path, String(FRAMES)], { maxBuffer: 1 << 28, encoding: 'utf8' }));

const f32 = Math.fround;
const expected = [];
for (const f of input.frames) {
  const frameCols = {
    name: f.name, group: 'val', size: f.size,
    timing: { load: f.load, preprocess: f.preprocess, inference: f.inference, decode: f.decode },
    capture_ms: f.capture_ns / 1e6, e2e_ms: f.e2e_ms, emit_ts_ns: f.emit_ts_ns, sahi_tiles: f.sahi_tiles,
    sahi_overlap: f32(f.sahi_overlap), sahi_e2e_ms: f.sahi_e2e_ms, sahi_merge_ms: f.sahi_merge_ms,
  };
  const row = (det) => {
    if (!det) {
      return { name: frameCols.name, label: null, label_index: null, group: 'val', box2d: null, box2d_score: null,
               size: frameCols.size, mask: null, ...rest(frameCols) };
    }
    const [x1, y1, x2, y2] = det.corners.map(f32);
    const [minX, maxX, minY, maxY] = [Math.min(x1, x2), Math.max(x1, x2), Math.min(y1, y2), Math.max(y1, y2)];
    return {
      name: frameCols.name,
      label: det.label < input.labels.length ? input.labels[det.label] : 'unknown',
      label_index: String(det.label), group: 'val',
      box2d: [f32((minX + maxX) * 0.5), f32((minY + maxY) * 0.5), f32(maxX - minX), f32(maxY - minY)],
      box2d_score: f32(det.score), size: frameCols.size, mask: det.mask === null ? null : { hex: det.mask },
      ...rest(frameCols),
    };
  };
  if (f.detections.length === 0) expected.push(row(null));
  else for (const d of f.detections) expected.push(row(d));
}
function rest(c) {
  const { name, group, size, ...others } = c;
  return others;
}

const db = await (await DuckDBInstance.create(':memory:')).connect();
const describe = await db.runAndReadAll(`DESCRIBE SELECT * FROM '${path}'`);
const types = describe.getRowObjects().map((r) => `${r.column_name} ${r.column_type}`);
// Parquet has no fixed-size list: the arrays are stored as lists (as DuckDB's own writer stores FLOAT[4]).
check('duckdb sees the sixteen columns and their types', [
  'name VARCHAR', 'label VARCHAR', 'label_index UBIGINT', 'group VARCHAR', 'box2d FLOAT[]', 'box2d_score FLOAT',
  'size UINTEGER[]', 'mask BLOB',
  'timing STRUCT("load" BIGINT, preprocess BIGINT, inference BIGINT, decode BIGINT)',
  'capture_ms DOUBLE', 'e2e_ms DOUBLE', 'emit_ts_ns UBIGINT', 'sahi_tiles UINTEGER', 'sahi_overlap FLOAT',
  'sahi_e2e_ms DOUBLE', 'sahi_merge_ms DOUBLE',
], types);

const key = (rows) => rows.map((row) => Object.fromEntries(Object.entries(row).map(([k, v]) => [k, norm(v)])));
const duck = key((await db.runAndReadAll(`SELECT * FROM '${path}'`)).getRowObjects());
check('duckdb reads the rows built from the frame records', expected, duck);

const buf = readFileSync(path);
const file = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
const hy = key(await parquetReadObjects({ file, compressors, utf8: false }));
check('hyparquet reads the rows built from the frame records', expected, hy);

const nulls = await db.runAndReadAll(`SELECT count(*) AS n FROM '${path}' WHERE box2d IS NULL AND label IS NULL
                                       AND label_index IS NULL AND box2d_score IS NULL AND mask IS NULL`);
check('one null row per frame without detections', String(input.frames.filter((f) => !f.detections.length).length),
      norm(nulls.getRowObjects()[0].n));
const lengths = await db.runAndReadAll(`SELECT count(*) AS n FROM '${path}'
                                         WHERE (box2d IS NOT NULL AND len(box2d) <> 4) OR len(size) <> 2`);
check('every box has four values and every size two', '0', norm(lengths.getRowObjects()[0].n));
finish();
