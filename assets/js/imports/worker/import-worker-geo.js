// Great-circle distance and bearing on a sphere of the mean Earth radius, for the worker's
// parsers.

const RAD = Math.PI / 180;
const EARTH_DIAMETER_M = 12742017.6;

function wrapLongitude(delta) {
  let value = (delta + 180) % 360;
  if (value < 0) value += 360;
  return value - 180;
}

export const importWorkerGeoUtils = Object.freeze({
  haversineMeters(lat1, lon1, lat2, lon2) {
    const p1 = lat1 * RAD;
    const p2 = lat2 * RAD;
    const dl = wrapLongitude(lon2 - lon1) * RAD;
    const a = Math.sin((p2 - p1) / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin(dl / 2) ** 2;
    return EARTH_DIAMETER_M * Math.asin(Math.min(Math.sqrt(a), 1));
  },
  greatCircleBearingDegrees(lat1, lon1, lat2, lon2) {
    const p1 = lat1 * RAD;
    const p2 = lat2 * RAD;
    const dl = wrapLongitude(lon2 - lon1) * RAD;
    const b = Math.atan2(Math.sin(dl) * Math.cos(p2), Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl)) / RAD;
    return ((b % 360) + 360) % 360;
  },
});
