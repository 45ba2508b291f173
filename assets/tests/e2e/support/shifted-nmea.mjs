// Copies of a real NMEA log for the tests that need a second boat.

// The NMEA log moved `eastM` metres east and `seconds` later: GLL and RMC times and longitudes
// rewritten, checksums recomputed.
export function shiftedNmea(text, eastM, seconds) {
  const checksum = (body) => [...body].reduce((x, c) => x ^ c.charCodeAt(0), 0).toString(16).toUpperCase().padStart(2, '0');
  const later = (hhmmss) => {
    const t = Number(hhmmss.slice(0, 2)) * 3600 + Number(hhmmss.slice(2, 4)) * 60 + Number(hhmmss.slice(4, 6)) + seconds;
    const p = (n) => String(n).padStart(2, '0');
    return `${p(Math.floor(t / 3600) % 24)}${p(Math.floor(t / 60) % 60)}${p(t % 60)}${hhmmss.slice(6)}`;
  };
  const east = (latField, lonField) => {
    const lat = Number(latField.slice(0, 2)) + Number(latField.slice(2)) / 60;
    const lon = Number(lonField.slice(0, 3)) + Number(lonField.slice(3)) / 60 + eastM / (111320 * Math.cos((lat * Math.PI) / 180));
    const deg = Math.floor(lon);
    return `${String(deg).padStart(3, '0')}${((lon - deg) * 60).toFixed(4).padStart(7, '0')}`;
  };
  return text.split('\n').map((line) => {
    const m = /^\$(II(GLL|RMC)),([^*]*)\*[0-9A-F]{2}(\r?)$/.exec(line);
    if (!m) return line;
    const f = m[3].split(',');
    if (m[2] === 'GLL' && f.length >= 5 && f[0] && f[2]) {
      f[2] = east(f[0], f[2]);
      f[4] = later(f[4]);
    } else if (m[2] === 'RMC' && f.length >= 6 && f[2] && f[4]) {
      f[0] = later(f[0]);
      f[4] = east(f[2], f[4]);
    }
    const body = `${m[1]},${f.join(',')}`;
    return `$${body}*${checksum(body)}${m[4]}`;
  }).join('\n');
}
