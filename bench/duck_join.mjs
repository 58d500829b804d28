// DuckDB's natural join of CSV files, for the benchmark scripts, which copy it
// beside the @duckdb/node-api package in ~/.cache/natjoin-bench/duckdb:
//   node duck_join.mjs THREADS|default MEMLIMIT plain|ragged OUT CSV...
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';
const [threads, memLimit, mode, out, ...csvs] = process.argv.slice(2);
const quote = (s) => "'" + s.replaceAll("'", "''") + "'";
const ident = (s) => '"' + s.replaceAll('"', '""') + '"';
const headerNames = (file) => {
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(65536);
  const n = fs.readSync(fd, buf, 0, buf.length, 0);
  fs.closeSync(fd);
  return buf.subarray(0, n).toString().split('\n')[0].split(',');
};
// nullstr: an empty field is the empty text, as it is to natjoin, not NULL.
// Rows with a value less or more than the header (the ragged shape) need the
// columns given and padding; otherwise the sniffer adds a column of NULLs.
const options = (file) => mode === 'ragged'
  ? `delim = ',', quote = '"', nullstr = '\\x01', header = true, auto_detect = false, ` +
    `null_padding = true, strict_mode = false, columns = {` +
    headerNames(file).map((c) => `${quote(c)}: 'VARCHAR'`).join(', ') + '}'
  : `all_varchar = true, header = true, delim = ',', quote = '"', nullstr = '\\x01'`;
const instance = await DuckDBInstance.create(':memory:');
const con = await instance.connect();
if (threads !== 'default') await con.run(`SET threads = ${Number(threads)}`);
await con.run(`SET memory_limit = ${quote(memLimit)}`);
// DuckDB refuses a NATURAL JOIN without a shared column: that is a CROSS JOIN.
let from = '';
const seen = new Set();
for (const f of csvs) {
  const names = headerNames(f);
  const scan = `read_csv(${quote(f)}, ${options(f)}) AS ${ident(path.basename(f, '.csv'))}`;
  if (from === '') from = scan;
  else from += (names.some((c) => seen.has(c)) ? ' NATURAL JOIN ' : ' CROSS JOIN ') + scan;
  names.forEach((c) => seen.add(c));
}
await con.run(`COPY (SELECT * FROM ${from}) TO ${quote(out)} (FORMAT csv, HEADER true)`);
