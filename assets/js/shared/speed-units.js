// Speed units of the core's payloads.

const KNOTS_PER_UNIT = Object.freeze({ kn: 1, 'km/h': 1 / 1.852, kmh: 1 / 1.852, 'm/s': 1 / 0.514444, ms: 1 / 0.514444 });

// Knots in one unit of a payload's `speedUnits` ("kn", "km/h", "m/s").
export const knotsPerUnit = (unit) => KNOTS_PER_UNIT[String(unit ?? 'kn').trim().toLowerCase()] ?? 1;
