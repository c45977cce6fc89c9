// Arrow IPC interop: files and streams we write (plain, LZ4_FRAME and ZSTD bodies, dictionaries) are
// read equal by apache-arrow; what apache-arrow writes is read equal by us.
// Run as: node ipc_interop.mjs <columnar_tool>
import { requireModules, tempDir, tool, toolJson, norm, check, finish } from './common.mjs';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

requireModules(['apache-arrow', 'lz4js', '@bokuweb/zstd-wasm']);
const arrow = await import('apache-arrow');
const lz4 = (await import('lz4js')).default;
const zstd = await import('@bokuweb/zstd-wasm');
await zstd.init();
arrow.compressionRegistry.set(arrow.CompressionType.LZ4_FRAME, {
  encode: (d) => lz4.compress(d),
  decode: (d) => lz4.decompress(d),
});
arrow.compressionRegistry.set(arrow.CompressionType.ZSTD, {
  encode: (d) => zstd.compress(d, 3),
  decode: (d) => zstd.decompress(d),
});

const dir = tempDir();
const rowsOf = (table) => table.toArray().map((r) => norm(r));

// Ours to theirs.
const ROWS = 300;
const expected = toolJson(['dump-fixture', String(ROWS)]).rows;
for (const format of ['file', 'stream']) {
  for (const codec of ['none', 'lz4', 'zstd']) {
    const path = join(dir, `ours_${codec}.${format === 'file' ? 'arrow' : 'arrows'}`);
    tool(['write-ipc', path, format, codec, String(ROWS)]);
    const table = arrow.tableFromIPC(readFileSync(path));
    check(`apache-arrow reads our ${format} (${codec})`, expected, rowsOf(table));
    const label = table.schema.fields.find((f) => f.name === 'label_cat');
    check(`our ${format} (${codec}) label_cat is a UInt16 dictionary`, 'Dictionary<Uint16, Utf8>',
          String(label.type));
  }
}

// Theirs to ours: apache-arrow re-writes our fixture with its own writer, and writes a table it built.
const source = arrow.tableFromIPC(readFileSync(join(dir, 'ours_none.arrow')));
const built = arrow.tableFromArrays({
  id: Int32Array.from({ length: 50 }, (_, i) => i),
  score: Float64Array.from({ length: 50 }, (_, i) => i / 3),
});
const labels = arrow.vectorFromArray(
  Array.from({ length: 50 }, (_, i) => (i % 7 === 0 ? null : ['cat', 'dog', 'bird'][i % 3])),
  new arrow.Dictionary(new arrow.Utf8(), new arrow.Uint16()));
const boxes = arrow.vectorFromArray(
  Array.from({ length: 50 }, (_, i) => (i % 5 === 0 ? null : [i, i + 0.5, 1, 2])),
  new arrow.FixedSizeList(4, new arrow.Field('item', new arrow.Float32(), true)));
const builtTable = new arrow.Table({ id: built.getChild('id'), score: built.getChild('score'), label: labels,
                                     box2d: boxes });
for (const [name, table] of [['fixture', source], ['built', builtTable]]) {
  const want = rowsOf(table);
  for (const [codec, type] of [['none', null], ['lz4', arrow.CompressionType.LZ4_FRAME],
                               ['zstd', arrow.CompressionType.ZSTD]]) {
    const opts = type === null ? {} : { compressionType: type };
    for (const format of ['file', 'stream']) {
      const Writer = format === 'file' ? arrow.RecordBatchFileWriter : arrow.RecordBatchStreamWriter;
      const bytes = Writer.writeAll(table, opts).toUint8Array(true);
      const path = join(dir, `theirs_${name}_${codec}.${format}`);
      writeFileSync(path, bytes);
      const ours = toolJson(['dump', path, format]).rows;
      check(`we read apache-arrow's ${name} ${format} (${codec})`, want, ours);
    }
  }
}

finish();
