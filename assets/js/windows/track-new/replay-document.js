// The replay document of the open logs over a time range: its timeline, bounds, the boats with
// their points, colours, fleet roles and codes, the start line when one is known and the wind.

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();
const MIN_STEP_MS = 1000;

// logs: [{logId, name, teamName, sailingClass, color, fleetRole, fleetRoleOrder, boatCode, ts, lat,
// lon}] (ts, lat and lon are parallel arrays); startLine: {port: {lat, lon}, stbd: {lat, lon}} or
// null; timeZone: the zone the page shows times in. Points are taken at most once a second.
export function buildReplayDocument({ logs = [], fromTs, toTs, windDeg = 0, startLine = null, timeZone = '' } = {}) {
  const boats = [];
  let minLat = Infinity;
  let maxLat = -Infinity;
  let minLon = Infinity;
  let maxLon = -Infinity;
  let first = Infinity;
  let last = -Infinity;
  for (const log of logs) {
    const points = [];
    let previous = -Infinity;
    const n = Math.min(log.ts?.length ?? 0, log.lat?.length ?? 0, log.lon?.length ?? 0);
    for (let i = 0; i < n; i += 1) {
      const ts = Number(log.ts[i]);
      const lat = Number(log.lat[i]);
      const lon = Number(log.lon[i]);
      if (!finite(ts) || !finite(lat) || !finite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180 || (lat === 0 && lon === 0)) continue;
      if ((finite(fromTs) && ts < fromTs) || (finite(toTs) && ts > toTs) || ts - previous < MIN_STEP_MS) continue;
      previous = ts;
      points.push({ lat, lon, ts });
      minLat = Math.min(minLat, lat);
      maxLat = Math.max(maxLat, lat);
      minLon = Math.min(minLon, lon);
      maxLon = Math.max(maxLon, lon);
      first = Math.min(first, ts);
      last = Math.max(last, ts);
    }
    if (points.length === 0) continue;
    const boat = {
      logId: text(log.logId), name: text(log.name), teamName: text(log.teamName), boatCode: text(log.boatCode),
      color: /^#[0-9a-fA-F]{6}$/.test(text(log.color)) ? text(log.color).toUpperCase() : '#49B7FF',
      fleetRole: ['normal', 'watch', 'focus'].includes(log.fleetRole) ? log.fleetRole : 'normal',
      fleetRoleOrder: Math.max(0, Number(log.fleetRoleOrder) || 0),
      points,
    };
    if (text(log.sailingClass)) boat.sailingClass = text(log.sailingClass);
    boats.push(boat);
  }
  const timeline = { minTs: finite(fromTs) ? Math.max(fromTs, first) : first, maxTs: finite(toTs) ? Math.min(toTs, last) : last };
  const document = {
    timeline,
    bounds: { minLat, maxLat, minLon, maxLon },
    boats,
    windDeg: finite(Number(windDeg)) ? ((Number(windDeg) % 360) + 360) % 360 : 0,
  };
  if (text(timeZone)) document.timeZone = text(timeZone);
  const end = (p) => p && finite(Number(p.lat)) && finite(Number(p.lon)) ? { lat: Number(p.lat), lon: Number(p.lon) } : null;
  if (startLine && end(startLine.port) && end(startLine.stbd)) document.startLine = { port: end(startLine.port), stbd: end(startLine.stbd) };
  return document;
}

// The start line in force as the track payload draws it (port end a, starboard end b, in the
// turned metres of its frame), back in degrees through the payload's local projection; null when
// the payload has none.
export function startLineFromTrackPayload(payload) {
  const line = (payload?.overlays?.startFinishLines ?? []).find((l) => String(l?.kind ?? '').toLowerCase() === 'start');
  const local = payload?.mapUnderlay?.localProjection;
  if (!line || !local || !(Math.abs(local.metersPerLat) > 1e-12) || !(Math.abs(local.metersPerLon) > 1e-12)) return null;
  const rot = ((Number(local.rotationDeg) || 0) * Math.PI) / 180;
  const toLatLon = (px, py) => {
    const x = Number(px) * Math.cos(rot) - Number(py) * Math.sin(rot);
    const y = Number(px) * Math.sin(rot) + Number(py) * Math.cos(rot);
    const lat = local.referenceLat + y / local.metersPerLat;
    const lon = local.referenceLon + x / local.metersPerLon;
    return finite(lat) && finite(lon) ? { lat, lon } : null;
  };
  const port = toLatLon(line.aX, line.aY);
  const stbd = toLatLon(line.bX, line.bY);
  return port && stbd ? { port, stbd } : null;
}
