// Vakaros telemetry turned into logs: 1,000,000 rows of stand-in telemetry pages (20 boats and two
// marks, one row a second each, pages of 100,000 rows that meet on one timestamp) go through the
// import (`importRaceId`: page reading, repeat dropping, points by boat and mark, race start, course
// fill, the columnar hand-off of every log), answered by a `fetch` of the prepared page texts; set
// against `JSON.parse` of the same texts, in the same run, median of several rounds (a warm-up
// first). Usage: node bench/vakaros-telemetry/run.mjs [--rows=N] [--rounds=N]. Target: at most 2x.
import { performance } from 'node:perf_hooks';

import { columnarOfLog, createVakarosApiImportUtils } from '../../assets/js/imports/providers/vakaros-online/vakaros-api-import-utils.js';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const total = Math.max(10000, Number(args.rows) || 1000000);
const rounds = Math.max(1, Number(args.rounds) || 5);
const FIELDS = ['ts', 'division', 'role', 'sail_number', 'device_number', 'latitude', 'longitude', 'sog', 'cog', 'heading', 'roll', 'race_stage'];
const T0 = Date.UTC(2024, 4, 10, 12);
const DEVICES = 22;

const rows = [];
for (let i = 0; rows.length < total; i += 1) {
  const ts = T0 + Math.floor(i / DEVICES) * 1000;
  const d = i % DEVICES;
  const s = Math.floor(i / DEVICES);
  if (d >= 20) rows.push([ts, 'J70', 'mark', `PIN-${d}`, '', 46.2 + d * 1e-3, 6.1, null, null, null, null, '']);
  else {
    rows.push([ts, 'J70', 'competitor', String(100 + d), '', +(46.2 + s * 1e-5 + d * 1e-4).toFixed(7), +(6.1 + Math.sin(s / 50) * 1e-3).toFixed(7),
      +(5 + (s % 7) * 0.1).toFixed(2), (s * 3) % 360, (s * 3 + 5) % 360, +((s % 11) - 5).toFixed(1), s < 300 ? 'pre_start' : 'in_progress']);
  }
}
const end = rows.at(-1)[0];
// The pages the import asks for, by their `after`: each from the first row at `after` on.
const pages = new Map();
let after = T0;
let from = 0;
for (;;) {
  while (from < rows.length && rows[from][0] < after) from += 1;
  const page = rows.slice(from, from + 100000);
  pages.set(String(after), JSON.stringify({ fields: FIELDS, rows: page }));
  if (page.length < 100) break;
  after = page.at(-1)[0];
}
const texts = [...pages.values()];
const times = JSON.stringify({ time_ranges: [{ division: 'J70', begin: T0, end }] });
const summary = JSON.stringify({ divisions: [{ division: 'J70', races: [{ race_number: 1, start_number: 1, begin: T0, end, start: T0 + 300000 }] }] });
const encoder = new TextEncoder();
const bodies = new Map([...pages].map(([key, text]) => [key, encoder.encode(text)]));
const fetchPages = async (url) => {
  const u = new URL(url);
  const body = u.pathname.startsWith('/telemetry/event-times/') ? encoder.encode(times)
    : u.pathname.startsWith('/telemetry/racing-summary/') ? encoder.encode(summary) : bodies.get(u.searchParams.get('after'));
  return new Response(body, { status: 200, headers: { 'content-type': 'application/json', 'content-length': String(body.byteLength) } });
};

async function importAll() {
  const utils = createVakarosApiImportUtils({ fetch: fetchPages, apiBase: 'http://127.0.0.1:9', retries: 0 });
  let kept = 0;
  await utils.importRaceId('bench', {
    resolveClass: async () => 'J70',
    saveLog: async (log) => {
      kept += columnarOfLog(log).rowCount;
      return { status: 'added' };
    },
  });
  return kept;
}
function parseAll() {
  let n = 0;
  for (const text of texts) n += JSON.parse(text).rows.length;
  return n;
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const kept = await importAll();
const pageRows = parseAll();
const importMs = [];
const parseMs = [];
for (let round = 0; round < rounds; round += 1) {
  let t = performance.now();
  parseAll();
  parseMs.push(performance.now() - t);
  t = performance.now();
  await importAll();
  importMs.push(performance.now() - t);
}
const imp = median(importMs);
const parse = median(parseMs);
const ratio = imp / parse;
console.log(`Vakaros telemetry, ${rows.length} rows in ${texts.length} pages (${pageRows} page rows, ${kept} kept in logs), ${rounds} rounds (median)`);
console.log(`  JSON.parse of the page texts: ${parse.toFixed(1)} ms`);
console.log(`  import into logs:             ${imp.toFixed(1)} ms`);
console.log(`  ratio import / JSON.parse: ${ratio.toFixed(2)} (target <= 2) ${ratio <= 2 ? 'PASS' : 'FAIL'}`);
process.exitCode = ratio <= 2 ? 0 : 1;
