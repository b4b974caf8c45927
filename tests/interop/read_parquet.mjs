// Reads one Parquet file with every independent reader and prints what each one saw as JSON:
//
//   { "duckdb":       { "columns": [...], "describe": [...], "row_groups": [...], "chunks": [...] },
//     "hyparquet":    { "columns": [...], "row_groups": [...], "key_value": {...}, "created_by": "..." },
//     "parquet_wasm": { "columns": [...] },
//     "arrow_schema": { "fields": [...], "metadata": {...} } }
//
// A column is { "name", "type", "values" } with the reader's own type name and the values in
// one canonical text form, so that the C++ side compares them without knowing any reader:
// integers (also dates as days, times and timestamps as integer counts) as decimal strings,
// doubles as JavaScript's shortest round-trip text ("NaN", "Infinity", "-0" included),
// strings as themselves, binary as lower-case hex, nulls as null. A reader that fails gives
// { "error": message } instead, and the others still run.
//
// Usage: node read_parquet.mjs FILE.parquet... — one report per file, one line each, in the
// order of the arguments (one process for many files: starting node and its readers costs far
// more than reading a small file).

import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';
import { readParquet } from 'parquet-wasm';
import { tableFromIPC } from 'apache-arrow';

const paths = process.argv.slice(2);
if (paths.length === 0) {
  console.error('usage: node read_parquet.mjs FILE.parquet...');
  process.exit(2);
}
// The file being read: the readers below look at these, set for each file in turn.
let path;
let bytes;
let arrayBuffer;
const textDecoder = new TextDecoder('utf-8', { fatal: true });

function canonDouble(v) {
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'Infinity';
  if (v === -Infinity) return '-Infinity';
  if (Object.is(v, -0)) return '-0';
  return String(v);
}

function hex(bytesLike) {
  return Buffer.from(bytesLike.buffer, bytesLike.byteOffset, bytesLike.byteLength).toString('hex');
}

function canon(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') return Number.isInteger(v) && !Object.is(v, -0) ? String(v) : canonDouble(v);
  if (typeof v === 'string') return v;
  if (v instanceof Uint8Array) return hex(v);
  throw new Error(`no canonical form for ${Object.prototype.toString.call(v)}`);
}

async function attempt(fn) {
  try {
    return await fn();
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

// ---- DuckDB: its own Parquet reader, through its SQL engine ----
async function readDuckdb() {
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  const quoted = `'${path.replaceAll("'", "''")}'`;
  const result = await connection.runAndReadAll(`SELECT * FROM read_parquet(${quoted})`);
  const names = result.columnNames();
  const types = result.columnTypes().map((t) => t.toString());
  const columns = result.getColumns();
  const out = names.map((name, c) => ({
    name,
    type: types[c],
    values: (columns[c] ?? []).map((v) => duckdbValue(v, types[c])),
  }));
  // The column types as DESCRIBE gives them: what a user of DuckDB sees.
  const described = await connection.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet(${quoted})`);
  const describe = described.getRowObjects().map((row) => String(row.column_type));
  // DuckDB's metadata function turns statistics into text, which fails for a TIME outside
  // one day (SAS times are durations); the values themselves still read, so the failure is
  // reported beside them.
  const metadata = await attempt(() => readDuckdbMetadata(connection, quoted));
  if (metadata.error) return { columns: out, describe, metadata_error: metadata.error.split('\n')[0] };
  return { columns: out, describe, ...metadata };
}

async function readDuckdbMetadata(connection, quoted) {
  const meta = await connection.runAndReadAll(
    `SELECT row_group_id, row_group_num_rows, column_id, stats_null_count, stats_min_value, stats_max_value
       FROM parquet_metadata(${quoted}) ORDER BY row_group_id, column_id`);
  const rowGroups = [];
  const chunks = [];
  for (const row of meta.getRowObjects()) {
    const group = Number(row.row_group_id);
    if (rowGroups.length === group) rowGroups.push(String(row.row_group_num_rows));
    chunks.push({
      row_group: group,
      column: Number(row.column_id),
      null_count: row.stats_null_count === null ? null : String(row.stats_null_count),
      min: row.stats_min_value,
      max: row.stats_max_value,
    });
  }
  return { row_groups: rowGroups, chunks };
}

function duckdbValue(v, type) {
  if (v === null || v === undefined) return null;
  if (type === 'DATE') return String(v.days);
  if (type.startsWith('TIMESTAMP_NS')) return String(v.nanos);
  if (type.startsWith('TIMESTAMP_MS')) return String(v.millis);
  if (type.startsWith('TIMESTAMP_S')) return String(v.seconds);
  if (type.startsWith('TIMESTAMP')) return String(v.micros);
  if (type === 'TIME_NS') return String(v.nanos);
  if (type === 'TIME') return String(v.micros);
  if (type === 'BLOB') return hex(v.bytes);
  if (type === 'DOUBLE') return canonDouble(v);
  return canon(v);
}

// ---- hyparquet: a pure JavaScript reader ----
async function readHyparquet() {
  const metadata = parquetMetadata(arrayBuffer);
  // Keep the stored integers of temporal columns instead of JavaScript Dates, which would
  // drop sub-millisecond digits.
  const raw = (v) => ({ raw: v });
  const rows = await parquetReadObjects({
    file: arrayBuffer,
    compressors,
    utf8: false,
    parsers: {
      timestampFromMilliseconds: raw,
      timestampFromMicroseconds: raw,
      timestampFromNanoseconds: raw,
      dateFromDays: raw,
    },
  });
  const leaves = metadata.schema.slice(1);
  const columns = leaves.map((leaf) => ({
    name: leaf.name,
    type: [leaf.type, leaf.logical_type ? leaf.logical_type.type : null, leaf.repetition_type]
      .filter((x) => x).join('/'),
    values: rows.map((row) => {
      const v = row[leaf.name];
      return v !== null && typeof v === 'object' && 'raw' in v ? canon(v.raw) : canon(v);
    }),
  }));
  const keyValue = {};
  for (const kv of metadata.key_value_metadata ?? []) keyValue[kv.key] = kv.value ?? null;
  return {
    columns,
    row_groups: metadata.row_groups.map((g) => String(g.num_rows)),
    num_rows: String(metadata.num_rows),
    key_value: keyValue,
    created_by: metadata.created_by ?? null,
  };
}

// ---- Arrow arrays, as apache-arrow holds them ----
function describeField(field) {
  const t = field.type;
  return {
    name: field.name,
    type: String(t),
    nullable: field.nullable,
    unit: t.unit ?? null,
    bit_width: t.bitWidth ?? null,
    timezone: t.timezone ?? null,
    metadata: Object.fromEntries(field.metadata),
  };
}

function arrowValues(vector) {
  const out = [];
  for (const data of vector.data) {
    const kind = String(data.type);
    for (let i = 0; i < data.length; ++i) {
      const at = data.offset + i;
      const valid = data.nullCount === 0 || !data.nullBitmap || data.nullBitmap.length === 0 ||
        ((data.nullBitmap[at >> 3] >> (at & 7)) & 1) === 1;
      if (!valid) {
        out.push(null);
      } else if (kind === 'Utf8' || kind === 'Binary') {
        const slice = data.values.subarray(data.valueOffsets[at], data.valueOffsets[at + 1]);
        out.push(kind === 'Utf8' ? textDecoder.decode(slice) : hex(slice));
      } else if (data.values instanceof Float64Array) {
        out.push(canonDouble(data.values[at]));
      } else if (data.values instanceof BigInt64Array || data.values instanceof Int32Array) {
        out.push(data.values[at].toString());
      } else {
        throw new Error(`unexpected Arrow storage ${data.values.constructor.name} for ${kind}`);
      }
    }
  }
  return out;
}

// ---- parquet-wasm: a Rust reader, compiled to WebAssembly, that gives Arrow back ----
async function readParquetWasm() {
  const table = tableFromIPC(readParquet(new Uint8Array(bytes)).intoIPCStream());
  return {
    columns: table.schema.fields.map((field, c) => ({
      ...describeField(field),
      values: arrowValues(table.getChildAt(c)),
    })),
  };
}

// ---- the "ARROW:schema" footer entry, decoded by apache-arrow ----
async function readArrowSchema() {
  const metadata = parquetMetadata(arrayBuffer);
  const entry = (metadata.key_value_metadata ?? []).find((kv) => kv.key === 'ARROW:schema');
  if (!entry) throw new Error('no ARROW:schema entry');
  const message = Buffer.from(entry.value, 'base64');
  // A schema message followed by the end-of-stream marker is a complete IPC stream.
  const stream = Buffer.concat([message, Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])]);
  const table = tableFromIPC(stream);
  return {
    fields: table.schema.fields.map(describeField),
    metadata: Object.fromEntries(table.schema.metadata),
  };
}

for (const file of paths) {
  path = file;
  bytes = readFileSync(path);
  arrayBuffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const report = {
    duckdb: await attempt(readDuckdb),
    hyparquet: await attempt(readHyparquet),
    parquet_wasm: await attempt(readParquetWasm),
    arrow_schema: await attempt(readArrowSchema),
  };
  process.stdout.write(JSON.stringify(report));
  process.stdout.write('\n');
}
