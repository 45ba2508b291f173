// A fleet of 10 Hz SailGP boats made from the real 1 Hz logs: each second of a log's racing is
// interpolated into 10 rows (angles along the shorter arc, leg and race numbers held), the racing
// is looped until the boat has sailed `hours`, and each boat is offset in time and place from the
// others. One CSV file is written per boat, row by row, so that no boat is held whole.
import { closeSync, openSync, readFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';

const SOURCES = ['CAN', 'ITA', 'USA'];
const RATE_HZ = 10;
// Columns whose value steps rather than moves: leg and race numbers.
const HELD = /NUM/;
// Angles in degrees (not rates of turn).
const ANGLE = /_deg$/;
const TIME_COLUMNS = new Set(['DATETIME', 'TIME_LOCAL_unk']);

const pad = (n, width = 2) => String(n).padStart(width, '0');
// "2025-01-19 03:06:00.1" for a time in ms.
function timeText(ms) {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:`
    + `${pad(d.getUTCSeconds())}.${Math.floor(d.getUTCMilliseconds() / 100)}`;
}
const parseTime = (text) => Date.parse(`${text.replace(' ', 'T')}Z`);

// The racing rows of one real log: its header and, per row, the cells (numbers where numeric).
function readSource(dir, name) {
  const lines = readFileSync(join(dir, `${name}.csv`), 'utf8').split(/\r?\n/).filter((line) => line !== '');
  const header = lines[0].split(',');
  const race = header.indexOf('TRK_RACE_NUM_unk');
  const rows = lines.slice(1).map((line) => line.split(',')).filter((cells) => race < 0 || Number(cells[race]) > 0);
  return { header, rows };
}

// Interpolation of one column between two rows at fraction f (0 <= f < 1), as text.
function columnWriter(name, index) {
  const decimals = /LATITUDE|LONGITUDE/.test(name) ? 7 : 2;
  if (HELD.test(name) || name === 'BOAT') return (a) => a[index];
  if (ANGLE.test(name)) {
    return (a, b, f) => {
      const x = Number(a[index]);
      const y = Number(b[index]);
      if (!Number.isFinite(x) || !Number.isFinite(y) || a[index] === '' || b[index] === '') return a[index];
      const turn = ((((y - x) % 360) + 540) % 360) - 180;
      let v = x + turn * f;
      // Kept in the convention of the log's values: 0..360 or -180..180.
      if (x >= 0 && y >= 0 && (x > 180 || y > 180)) v = ((v % 360) + 360) % 360;
      else if (v > 180) v -= 360;
      else if (v <= -180) v += 360;
      return v.toFixed(decimals);
    };
  }
  return (a, b, f) => {
    const x = Number(a[index]);
    const y = Number(b[index]);
    if (a[index] === '' || b[index] === '' || !Number.isFinite(x) || !Number.isFinite(y)) return a[index];
    return (x + (y - x) * f).toFixed(decimals);
  };
}

// Writes boat `k` of the fleet into `path`: the real log `SOURCES[k % 3]`, starting k * 7 s later
// and k * 40 m further north-east than boat 0. Returns its name and number of rows.
function writeBoat(source, k, hours, path) {
  const { header, rows } = source;
  const at = (name) => header.indexOf(name);
  const lat = at('LATITUDE_GPS_unk');
  const lon = at('LONGITUDE_GPS_unk');
  const utc = at('DATETIME');
  const local = at('TIME_LOCAL_unk');
  const boat = at('BOAT');
  const writers = header.map((name, i) => (TIME_COLUMNS.has(name) || i === lat || i === lon ? null : columnWriter(name, i)));
  const position = (i) => {
    const write = columnWriter(header[i], i);
    const shift = (i === lat ? 0.00025 : 0.0004) * k;
    return (a, b, f) => (Number(write(a, b, f)) + shift).toFixed(7);
  };
  if (lat >= 0) writers[lat] = position(lat);
  if (lon >= 0) writers[lon] = position(lon);
  const start = parseTime(rows[0][utc]) + 7000 * k;
  const localShift = local >= 0 ? parseTime(rows[0][local]) - parseTime(rows[0][utc]) : 0;
  // The team's code as the real log writes it: the importer knows the boat by it.
  const name = rows[0][boat];
  const total = Math.round(hours * 3600 * RATE_HZ);
  const fd = openSync(path, 'w');
  let chunk = `${header.join(',')}\n`;
  for (let n = 0; n < total; n += 1) {
    const second = Math.floor(n / RATE_HZ);
    const a = rows[second % rows.length];
    const b = rows[(second + 1) % rows.length];
    const f = (n % RATE_HZ) / RATE_HZ;
    const ms = start + n * (1000 / RATE_HZ);
    const cells = writers.map((write, i) => {
      if (i === utc) return timeText(ms);
      if (i === local) return timeText(ms + localShift);
      return write(a, b, f);
    });
    chunk += `${cells.join(',')}\n`;
    if (chunk.length > (1 << 20)) {
      writeSync(fd, chunk);
      chunk = '';
    }
  }
  writeSync(fd, chunk);
  closeSync(fd);
  return { name, rows: total };
}

// Writes `boats` files into `dir` (CAN-01.csv, ITA-02.csv ...): [{path, name, rows}].
export function writeFleet(realDir, dir, { boats, hours }) {
  const sources = SOURCES.map((name) => readSource(realDir, name));
  return Array.from({ length: boats }, (_, k) => {
    const path = join(dir, `${SOURCES[k % SOURCES.length]}-${pad(k + 1)}.csv`);
    return { path, ...writeBoat(sources[k % sources.length], k, hours, path) };
  });
}
