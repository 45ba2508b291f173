// Top-view boat shapes drawn from a sailing class record: hull and appendage polygons in metres
// (y forward), shifted so that the GPS device sits at the drawing point.

const MINIMUM_LENGTH_PX = 6;
const HULL_STROKE = 'rgba(0,0,0,0.45)';
const APPENDAGE_ALPHA = 0.55;

const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const pointOf = (value, fallback) => (value && finite(Number(value.x)) && finite(Number(value.y))
  ? { x: Number(value.x), y: Number(value.y) } : fallback);

export function getBoatTopViewShapeRegistry() {
  const registry = globalThis.TILLERWISE_CORE_SAILING_CLASS_REGISTRY;
  return registry && typeof registry === 'object' ? registry : null;
}

function specLength(spec) {
  const length = Number(spec?.length ?? spec?.lengthM);
  return finite(length) ? Math.max(0.5, length) : 7;
}

function gpsLocations(spec) {
  const defaultGps = pointOf(spec?.coreDefaultGpsDeviceLocation ?? spec?.defaultGpsDeviceLocation, { x: 0.5, y: 0.5 });
  const gps = pointOf(spec?.gpsDeviceLocation ?? spec?.effectiveGpsDeviceLocation, defaultGps);
  return { defaultGps, gps };
}

function unknownSpec() {
  const registry = getBoatTopViewShapeRegistry();
  const classes = registry?.specs ?? registry?.classes ?? null;
  if (!classes) return null;
  const id = registry.unknownClassId ?? 'unknown';
  if (Array.isArray(classes)) return classes.find((c) => c?.id === id || c?.id === 'unknown') ?? null;
  return classes[id] ?? classes.unknown ?? null;
}

// The class record to draw: the given one when it has hull polygons, else the registry's unknown class.
function drawableSpec(spec) {
  if (spec && Array.isArray(spec.hullPolygonsMeters)) return spec;
  const fallback = unknownSpec();
  return fallback && Array.isArray(fallback.hullPolygonsMeters) ? fallback : null;
}

const usablePolygon = (polygon) => Array.isArray(polygon) && polygon.length >= 3;

export function buildBoatTopViewShapePolygonsMeters(spec, options = {}) {
  if (!spec) return [];
  const length = specLength(spec);
  const { defaultGps, gps } = gpsLocations(spec);
  const dx = (defaultGps.x - gps.x) * length;
  const dy = (gps.y - defaultGps.y) * length;
  const polygons = [...(spec.hullPolygonsMeters ?? [])];
  if (options.includeAppendages !== false) polygons.push(...(spec.appendagePolygonsMeters ?? []));
  return polygons.filter(usablePolygon).map((polygon) => polygon.map((p) => ({ x: Number(p.x) + dx, y: Number(p.y) + dy })));
}

// Draws the boat of a class at (x, y) turned by the heading; returns the screen point of the stern.
export function drawBoatShapeFromClassSpec(context, x, y, headingDeg, metersToPixels, classSpec, color) {
  const anchor = { x, y };
  if (!context || !finite(x) || !finite(y) || !finite(metersToPixels) || metersToPixels <= 0) return anchor;
  const spec = drawableSpec(classSpec);
  if (!spec) return anchor;
  const length = specLength(spec);
  const scale = Math.max(metersToPixels, MINIMUM_LENGTH_PX / length);
  const h = (finite(headingDeg) ? headingDeg : 0) * Math.PI / 180;
  const cos = Math.cos(h);
  const sin = Math.sin(h);
  const toScreen = (px, py) => {
    const lx = px * scale;
    const ly = -py * scale;
    return { x: x + lx * cos - ly * sin, y: y + lx * sin + ly * cos };
  };
  const { defaultGps, gps } = gpsLocations(spec);
  const dx = (defaultGps.x - gps.x) * length;
  const dy = (gps.y - defaultGps.y) * length;
  const hulls = (spec.hullPolygonsMeters ?? []).filter(usablePolygon);
  const appendages = (spec.appendagePolygonsMeters ?? []).filter(usablePolygon);
  const trace = (polygon) => {
    context.beginPath();
    polygon.forEach((p, i) => {
      const s = toScreen(Number(p.x) + dx, Number(p.y) + dy);
      if (i === 0) context.moveTo(s.x, s.y); else context.lineTo(s.x, s.y);
    });
    context.closePath();
  };
  context.save();
  context.lineWidth = Math.max(1, 0.09 * metersToPixels);
  context.strokeStyle = HULL_STROKE;
  context.fillStyle = color || 'transparent';
  for (const polygon of hulls) {
    trace(polygon);
    context.fill();
    context.stroke();
  }
  if (appendages.length > 0) {
    const alpha = context.globalAlpha;
    context.globalAlpha = alpha * APPENDAGE_ALPHA;
    for (const polygon of appendages) {
      trace(polygon);
      context.fill();
      context.stroke();
    }
    context.globalAlpha = alpha;
  }
  const device = pointOf(spec.gpsDevicePoint, null);
  const radius = Math.min(2, 0.2 * scale);
  if (device && hulls.length > 0 && radius >= 0.75) {
    const s = toScreen(device.x + dx, device.y + dy);
    context.beginPath();
    context.arc(s.x, s.y, radius, 0, Math.PI * 2);
    context.fillStyle = '#fff';
    context.fill();
    context.lineWidth = Math.min(1, radius / 2);
    context.strokeStyle = '#14222c';
    context.stroke();
  }
  context.restore();
  return toScreen((0.5 - gps.x) * length, (gps.y - 1) * length);
}

if (typeof globalThis === 'object' && globalThis) {
  Object.assign(globalThis, { buildBoatTopViewShapePolygonsMeters, drawBoatShapeFromClassSpec, getBoatTopViewShapeRegistry });
}
