// Shared helpers of the interop scripts: skip when the outside packages are absent, run our tool,
// and bring every reader's values into one comparable JSON form.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));

export function requireModules(names) {
  for (const n of names) {
    if (!existsSync(join(here, 'node_modules', n))) {
      console.log(`SKIP: node module ${n} is not installed (run scripts/setup.sh)`);
      process.exit(SKIP);
    }
  }
}

// A scratch folder removed with its contents when the script exits.
export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-interop-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function tool(args) {
  return execFileSync(process.argv[2], args, { maxBuffer: 1 << 28, encoding: 'utf8' });
}

export function toolJson(args) {
  return JSON.parse(tool(args));
}

const hex = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');

/** One value from DuckDB, hyparquet or apache-arrow in the tool's dump form. */
export function norm(v) {
  if (v === null || v === undefined) return null;
  switch (typeof v) {
    case 'bigint': return v.toString();
    case 'number': return Number.isNaN(v) ? 'NaN' : v === Infinity ? 'Infinity' : v === -Infinity ? '-Infinity' : v;
    case 'string':
    case 'boolean': return v;
    default: break;
  }
  if (v instanceof Uint8Array) return { hex: hex(v) };
  if (Array.isArray(v)) return v.map(norm);
  if (ArrayBuffer.isView(v)) return Array.from(v, norm);
  if (v.bytes instanceof Uint8Array) return { hex: hex(v.bytes) };          // DuckDB BLOB
  if (Array.isArray(v.items)) return v.items.map(norm);                   // DuckDB LIST / ARRAY
  if (v.entries && typeof v.entries === 'object' && !Array.isArray(v.entries) && typeof v.entries !== 'function') {
    return Object.fromEntries(Object.entries(v.entries).map(([k, x]) => [k, norm(x)]));  // DuckDB STRUCT
  }
  if (typeof v.get === 'function' && typeof v.length === 'number' && typeof v.toArray === 'function') {
    const out = [];                                                       // arrow Vector
    for (let i = 0; i < v.length; i++) out.push(norm(v.get(i)));
    return out;
  }
  if (typeof v.toJSON === 'function') return norm(v.toJSON());            // arrow StructRow
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, norm(x)]));
}

/** Compares two dumps row by row; returns a description of the first difference or null. */
export function diff(a, b, path = '') {
  if (a === b) return null;
  if (typeof a === 'number' && typeof b === 'number') {
    return Object.is(a, b) || a === b ? null : `${path}: ${a} != ${b}`;
  }
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') {
    return `${path}: ${JSON.stringify(a)} != ${JSON.stringify(b)}`;
  }
  if (Array.isArray(a) !== Array.isArray(b)) return `${path}: ${JSON.stringify(a)} != ${JSON.stringify(b)}`;
  const keys = Array.isArray(a) ? [...Array(Math.max(a.length, b.length)).keys()]
                                : [...new Set([...Object.keys(a), ...Object.keys(b)])];
  if (Array.isArray(a) && a.length !== b.length) return `${path}: length ${a.length} != ${b.length}`;
  for (const k of keys) {
    const d = diff(a[k], b[k], `${path}/${k}`);
    if (d) return d;
  }
  return null;
}

let failures = 0;
let passes = 0;
export function check(label, expected, actual) {
  const d = diff(expected, actual);
  if (d) {
    failures++;
    console.log(`FAIL ${label}: ${d}`);
  } else {
    passes++;
    console.log(`ok   ${label}`);
  }
}

export function finish() {
  console.log(`${passes} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
}
