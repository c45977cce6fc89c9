// Ground truth and predictions written by DuckDB (parquet) and by apache-arrow (Arrow IPC file) load
// and evaluate to the same results; a missing or mistyped column gives an error naming it.
// Run as: node eval_tables_interop.mjs <metrics_probe> <tests/interop directory>
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { resolve } from 'node:path';
const [probe, interopDir] = process.argv.slice(2).map((p) => resolve(p));
for (const m of ['@duckdb/node-api', 'apache-arrow']) {
  if (!existsSync(join(interopDir, 'node_modules', m))) {
    console.log(`SKIP: node module ${m} is not installed (run scripts/setup.sh)`);
    process.exit(77);
  }
}
const require = createRequire(join(interopDir, 'package.json'));
const arrow = require('apache-arrow');
const { DuckDBInstance } = require('@duckdb/node-api');

let failures = 0;
function check(what, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok ? '' : `: ${detail}`}`);
  if (!ok) failures++;
}

// Deterministic data: 80 images, 8 classes, crowd truths, a train/val split, detections near truths.
let seed = 12345;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const f32 = (x) => Math.fround(x);
const CLASSES = ['person', 'car', 'dog', 'cat', 'bus', 'bicycle', 'train', 'boat'];
const gt = [];
const pred = [];
for (let i = 0; i < 80; i++) {
  const name = `img_${String(i).padStart(3, '0')}`;
  const group = i % 9 === 0 ? 'train' : 'val';
  const n = Math.floor(rand() * 6);
  if (n === 0) gt.push({ name, label: null, label_index: null, box2d: null, size: [640, 480], group, iscrowd: null });
  for (let k = 0; k < n; k++) {
    const c = Math.floor(rand() * CLASSES.length);
    const w = 0.05 + rand() * 0.4, h = 0.05 + rand() * 0.4;
    const box = [f32(w / 2 + rand() * (1 - w)), f32(h / 2 + rand() * (1 - h)), f32(w), f32(h)];
    gt.push({ name, label: CLASSES[c], label_index: c, box2d: box, size: [640, 480], group, iscrowd: rand() < 0.08 });
    if (rand() < 0.85) {
      const jit = box.map((v, j) => f32(v * (1 + (rand() - 0.5) * (j < 2 ? 0.05 : 0.2))));
      const pc = rand() < 0.9 ? c : Math.floor(rand() * CLASSES.length);
      pred.push({ name, label: CLASSES[pc], label_index: pc, box2d: jit, score: f32(Math.round(rand() * 20) / 20),
                  timing: [3000000 + i, 2000000, 10000000 + k, 1000000] });
    }
  }
  if (rand() < 0.5) {
    pred.push({ name, label: null, label_index: Math.floor(rand() * 8), box2d: [f32(0.5), f32(0.5), f32(0.1), f32(0.1)],
                score: f32(0.3), timing: [1, 2, 3, 4] });
  }
}
pred.push({ name: 'not_in_gt', label: 'car', label_index: 1, box2d: [f32(0.5), f32(0.5), f32(0.2), f32(0.2)],
            score: f32(0.9), timing: [0, 0, 0, 0] });

const dir = mkdtempSync(join(tmpdir(), 'velmora-eval-tables-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const db = await (await DuckDBInstance.create(':memory:')).connect();

const sqlText = (v) => (v === null ? 'NULL' : `'${v}'`);
const sqlList = (v, type) => (v === null ? 'NULL' : `[${v.map((x) => x.toPrecision(9)).join(', ')}]::${type}`);
const sqlNum = (v) => (v === null ? 'NULL' : String(v));

async function duckGt(path, columns) {
  const all = {
    name: ['VARCHAR', (r) => sqlText(r.name)],
    label: ['VARCHAR', (r) => sqlText(r.label)],
    label_index: ['UBIGINT', (r) => sqlNum(r.label_index)],
    box2d: ['FLOAT[4]', (r) => sqlList(r.box2d, 'FLOAT[4]')],
    size: ['UINTEGER[2]', (r) => sqlList(r.size, 'UINTEGER[2]')],
    group: ['VARCHAR', (r) => sqlText(r.group)],
    iscrowd: ['BOOLEAN', (r) => (r.iscrowd === null ? 'NULL' : String(r.iscrowd))],
  };
  const cols = columns ?? Object.keys(all);
  await db.run('DROP TABLE IF EXISTS t');
  await db.run(`CREATE TABLE t (${cols.map((c) => `"${c}" ${all[c][0]}`).join(', ')})`);
  await db.run(`INSERT INTO t VALUES ${gt.map((r) => `(${cols.map((c) => all[c][1](r)).join(', ')})`).join(', ')}`);
  await db.run(`COPY t TO '${path}' (FORMAT parquet, COMPRESSION zstd)`);
}

async function duckPred(path, boxType = 'FLOAT[4]') {
  await db.run('DROP TABLE IF EXISTS p');
  await db.run(`CREATE TABLE p (name VARCHAR, label VARCHAR, label_index UBIGINT, box2d ${boxType}, box2d_score FLOAT,
                size UINTEGER[2], timing STRUCT(load BIGINT, preprocess BIGINT, inference BIGINT, decode BIGINT))`);
  const box = (r) => (boxType === 'VARCHAR' ? `'${r.box2d.join(',')}'` : sqlList(r.box2d, 'FLOAT[4]'));
  await db.run(`INSERT INTO p VALUES ${pred.map((r) => `(${sqlText(r.name)}, ${sqlText(r.label)}, ${sqlNum(r.label_index)},
    ${box(r)}, ${r.score}, [640, 480]::UINTEGER[2],
    {'load': ${r.timing[0]}, 'preprocess': ${r.timing[1]}, 'inference': ${r.timing[2]}, 'decode': ${r.timing[3]}})`).join(', ')}`);
  await db.run(`COPY p TO '${path}' (FORMAT parquet, COMPRESSION snappy)`);
}

function arrowGt(path) {
  const box = new arrow.FixedSizeList(4, new arrow.Field('item', new arrow.Float32(), true));
  const size = new arrow.FixedSizeList(2, new arrow.Field('item', new arrow.Uint32(), true));
  const t = new arrow.Table({
    name: arrow.vectorFromArray(gt.map((r) => r.name), new arrow.Utf8()),
    label: arrow.vectorFromArray(gt.map((r) => r.label), new arrow.Dictionary(new arrow.Utf8(), new arrow.Uint16())),
    label_index: arrow.vectorFromArray(gt.map((r) => (r.label_index === null ? null : BigInt(r.label_index))), new arrow.Uint64()),
    box2d: arrow.vectorFromArray(gt.map((r) => r.box2d), box),
    size: arrow.vectorFromArray(gt.map((r) => r.size), size),
    group: arrow.vectorFromArray(gt.map((r) => r.group), new arrow.Dictionary(new arrow.Utf8(), new arrow.Uint8())),
    iscrowd: arrow.vectorFromArray(gt.map((r) => r.iscrowd), new arrow.Bool()),
  });
  writeFileSync(path, arrow.tableToIPC(t, 'file'));
}

function arrowPred(path) {
  const box = new arrow.FixedSizeList(4, new arrow.Field('item', new arrow.Float32(), true));
  const size = new arrow.FixedSizeList(2, new arrow.Field('item', new arrow.Uint32(), true));
  const timing = new arrow.Struct(['load', 'preprocess', 'inference', 'decode'].map((f) => new arrow.Field(f, new arrow.Int64(), true)));
  const t = new arrow.Table({
    name: arrow.vectorFromArray(pred.map((r) => r.name), new arrow.Utf8()),
    label: arrow.vectorFromArray(pred.map((r) => r.label), new arrow.Utf8()),
    label_index: arrow.vectorFromArray(pred.map((r) => BigInt(r.label_index)), new arrow.Uint64()),
    box2d: arrow.vectorFromArray(pred.map((r) => r.box2d), box),
    box2d_score: arrow.vectorFromArray(pred.map((r) => r.score), new arrow.Float32()),
    size: arrow.vectorFromArray(pred.map(() => [640, 480]), size),
    timing: arrow.vectorFromArray(pred.map((r) => ({ load: BigInt(r.timing[0]), preprocess: BigInt(r.timing[1]),
                                                       inference: BigInt(r.timing[2]), decode: BigInt(r.timing[3]) })), timing),
  });
  writeFileSync(path, arrow.tableToIPC(t, 'file'));
}

const run = (g, p) => JSON.parse(execFileSync(probe, ['tables', g, p], { encoding: 'utf8', maxBuffer: 1 << 26 }));

const files = { gtArrow: join(dir, 'gt.arrow'), predArrow: join(dir, 'pred.arrow'), gtParquet: join(dir, 'gt.parquet'),
                predParquet: join(dir, 'pred.parquet') };
arrowGt(files.gtArrow);
arrowPred(files.predArrow);
await duckGt(files.gtParquet);
await duckPred(files.predParquet);

const fromArrow = run(files.gtArrow, files.predArrow);
check('apache-arrow tables evaluate', !fromArrow.error, fromArrow.error);
const expectedCrowd = gt.filter((r) => r.iscrowd && r.group === 'val').length;
check('crowd truths read from iscrowd', fromArrow.crowd_ignored === expectedCrowd, `${fromArrow.crowd_ignored} vs ${expectedCrowd}`);
check('prediction rows for unknown images counted', fromArrow.predictions_missing_gt_image >= 1);
check('AP is a real figure', fromArrow.bbox && fromArrow.bbox.summary[0] > 0 && fromArrow.bbox.summary[0] < 1);
check('preprocess_ms derived from the timing struct', fromArrow.preprocess_ms[0] === (pred[0].timing[0] + pred[0].timing[1]) / 1e6,
      JSON.stringify(fromArrow.preprocess_ms.slice(0, 3)));

const fromParquet = run(files.gtParquet, files.predParquet);
{
  check('DuckDB parquet tables evaluate', !fromParquet.error, fromParquet.error);
  check('DuckDB parquet and apache-arrow IPC give the same results', JSON.stringify(fromParquet) === JSON.stringify(fromArrow),
        `\n${JSON.stringify(fromParquet)}\n${JSON.stringify(fromArrow)}`);
  const mixed = run(files.gtParquet, files.predArrow);
  check('mixed formats give the same results', JSON.stringify(mixed) === JSON.stringify(fromArrow));

  const noSize = join(dir, 'gt_nosize.parquet');
  await duckGt(noSize, ['name', 'label', 'label_index', 'box2d', 'group']);
  const e1 = run(noSize, files.predParquet);
  check('a missing column is named', e1.error === 'Velmora input missing required columns: ["size"]', e1.error);
  const textBox = join(dir, 'pred_textbox.parquet');
  await duckPred(textBox, 'VARCHAR');
  const e2 = run(files.gtParquet, textBox);
  check('a mistyped column is named', typeof e2.error === 'string' && e2.error.startsWith("'box2d' row 0: expected a list/array"), e2.error);
}

// A mistyped IPC column: label_index as text.
const badIpc = join(dir, 'gt_badindex.arrow');
writeFileSync(badIpc, arrow.tableToIPC(new arrow.Table({
  name: arrow.vectorFromArray(['a'], new arrow.Utf8()),
  label_index: arrow.vectorFromArray([[1, 2]], new arrow.List(new arrow.Field('item', new arrow.Int32(), true))),
  box2d: arrow.vectorFromArray([[0.5, 0.5, 0.1, 0.1]], new arrow.FixedSizeList(4, new arrow.Field('item', new arrow.Float32(), true))),
  size: arrow.vectorFromArray([[10, 10]], new arrow.FixedSizeList(2, new arrow.Field('item', new arrow.Uint32(), true))),
}), 'file'));
const e3 = run(badIpc, files.predArrow);
check('a mistyped IPC column is named', typeof e3.error === 'string' && e3.error.startsWith("'label_index' is not integer-castable"), e3.error);

if (failures) process.exit(1);
console.log('all checks passed');
