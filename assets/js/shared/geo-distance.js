// Great-circle distance and initial bearing between two positions in degrees, and the local
// east/north offset in metres of one position from another.

const EARTH_RADIUS_M = 6371008.8;
const rad = Math.PI / 180;

export function haversineM(lat1, lon1, lat2, lon2) {
  const dLat = (lat2 - lat1) * rad;
  const dLon = (lon2 - lon1) * rad;
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(a)));
}

export function bearingDeg(lat1, lon1, lat2, lon2) {
  const y = Math.sin((lon2 - lon1) * rad) * Math.cos(lat2 * rad);
  const x = Math.cos(lat1 * rad) * Math.sin(lat2 * rad) - Math.sin(lat1 * rad) * Math.cos(lat2 * rad) * Math.cos((lon2 - lon1) * rad);
  return ((Math.atan2(y, x) / rad) % 360 + 360) % 360;
}

// Equirectangular offset at the mean latitude: exact enough over a race course.
export function offsetM(fromLat, fromLon, toLat, toLon) {
  const meanLat = ((fromLat + toLat) / 2) * rad;
  let dLon = toLon - fromLon;
  if (dLon > 180) dLon -= 360;
  else if (dLon < -180) dLon += 360;
  return { dx: dLon * rad * EARTH_RADIUS_M * Math.cos(meanLat), dy: (toLat - fromLat) * rad * EARTH_RADIUS_M };
}
