// Compares the detections of two runs' predictions.parquet in DuckDB: the same number of rows, and
// row by row (per image, by descending score) the same label, boxes and scores within 1e-5.
// Run as: node oracle_compare.mjs <interop dir> <reference.parquet> <run.parquet>
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [interopDir, reference, run] = process.argv.slice(2);
const req = createRequire(join(interopDir, 'package.json'));
const { DuckDBInstance } = await import(pathToFileURL(req.resolve('@duckdb/node-api')).href);
const db = await DuckDBInstance.create(':memory:');
const c = await db.connect();
const q = (s) => s.replaceAll("'", "''");
const ranked = (file) => `SELECT name, label_index, box2d, box2d_score,
    row_number() OVER (PARTITION BY name ORDER BY box2d_score DESC, label_index, box2d[1], box2d[2]) AS k
  FROM read_parquet('${q(file)}') WHERE box2d IS NOT NULL`;
const sql = `WITH a AS (${ranked(reference)}), b AS (${ranked(run)})
SELECT (SELECT count(*) FROM a), (SELECT count(*) FROM b), count(*),
       coalesce(sum(CASE WHEN a.label_index <> b.label_index THEN 1 ELSE 0 END), 0),
       coalesce(max(abs(a.box2d_score - b.box2d_score)), 0),
       coalesce(max(greatest(abs(a.box2d[1] - b.box2d[1]), abs(a.box2d[2] - b.box2d[2]),
                             abs(a.box2d[3] - b.box2d[3]), abs(a.box2d[4] - b.box2d[4]))), 0)
FROM a JOIN b USING (name, k)`;
const [ref, got, joined, labels, score, box] = (await c.runAndReadAll(sql)).getRows()[0].map(Number);
console.log(`reference=${ref} run=${got} joined=${joined} label_mismatches=${labels} max_score_diff=${score} max_box_diff=${box}`);
process.exit(ref > 0 && ref === got && joined === ref && labels === 0 && score <= 1e-5 && box <= 1e-5 ? 0 : 1);
