// The boat window's payload adapter and the geometry its panels are drawn from: the request, the
// adapted rows, the panel layout, the panel cameras and the speed panel's points.
import { TillerwiseBoatColorPolicy } from '../../shared/boat-color-policy.js';
import { TillerwiseBoatPresentationContract as CONTRACT } from './presentation-contract.js';

export const BOAT_REQUEST_CONTRACT = Object.freeze({ name: 'TillerwiseBoatWindowRequest', version: 1 });
export const BOAT_PAYLOAD_CONTRACT = Object.freeze({ name: 'TillerwiseBoatWindowPayload', version: 1 });
export const BOAT_PANEL_TITLES = Object.freeze({ pitch: 'Pitch / deg', heel: 'Heel / deg', vmg: 'SOG, VMG / kn \u00b7 ATW / deg' });
export const BOAT_PANEL_NAMES = Object.freeze({ pitch: 'Pitch', heel: 'Heel', vmg: 'SOG / VMG / ATW' });
export const BOAT_PANEL_EMPTY = Object.freeze({ pitch: 'No pitch data', heel: 'No heel data', vmg: 'No VMG/SOG/ATW data' });
const INSETS = Object.freeze({ pitch: [8, 22, 8, 31], heel: [8, 22, 8, 31], vmg: [36, 22, 8, 47] });

const finite = (value) => value !== null && value !== '' && Number.isFinite(Number(value));
const num = (value) => (finite(value) ? Number(value) : null);

export function buildBoatWindowRequest({ windAngleDeg, fleetRoleScope, speedUnit = 'kn' } = {}) {
  const wind = Number(windAngleDeg);
  const request = { contractName: BOAT_REQUEST_CONTRACT.name, contractVersion: BOAT_REQUEST_CONTRACT.version, windAngleDeg: Number.isFinite(wind) ? wind : 0,
    speedUnit: speedUnit || 'kn' };
  if (fleetRoleScope && typeof fleetRoleScope === 'object') request.fleetRoleScope = fleetRoleScope;
  return request;
}

// The boat colour of a colour slot on a surface: the neutral slot takes whichever of its dark and
// light forms the surface shows.
export function boatColorForSlot(slot, surface = 'dark') {
  const policy = TillerwiseBoatColorPolicy;
  const palette = policy.palette;
  const at = Number.isInteger(slot) && slot >= 0 ? slot % palette.length : 0;
  const color = palette[at].toUpperCase();
  if (at === policy.neutralSlot - 1 || color === policy.neutralDark.toUpperCase()) return surface === 'light' ? policy.neutralDark : policy.neutralLight;
  return color;
}

// The colour slot of a row: its boat number's, else its place among the open logs.
export function boatColorSlot(boatNumber, index) {
  const n = Number(boatNumber);
  return Number.isInteger(n) && n >= 1 ? (n - 1) % 20 : Math.max(0, index) % 20;
}

const fourFinite = (value) => Array.isArray(value) && value.length === 4 && value.every((v) => typeof v === 'number' && Number.isFinite(v));

// deps: resolveColor(boatNumber, index, surface), getColorSurface(), teamLabel(teamName), classSpec(sailingClass).
export function adaptBoatCorePayload(payload, deps = {}) {
  const prep = payload?.chartPreparation;
  if (!prep || !fourFinite(prep.pitchBounds) || !fourFinite(prep.heelBounds)
    || !Array.isArray(prep.pitchTicks) || !prep.pitchTicks.every((t) => typeof t === 'number' && Number.isFinite(t))) {
    throw new Error('Boat Core chart preparation is missing or invalid');
  }
  if (typeof deps.resolveColor !== 'function' || typeof deps.getColorSurface !== 'function') {
    throw new Error('Boat presentation requires the canonical color owner');
  }
  const surface = deps.getColorSurface();
  const rows = (Array.isArray(payload.rows) ? payload.rows : []).map((row, index) => {
    const teamName = String(row?.teamName ?? '').trim();
    const label = typeof deps.teamLabel === 'function' ? String(deps.teamLabel(teamName) ?? '').trim() : '';
    const order = Number(row?.fleetRoleOrder);
    return {
      logId: String(row?.logId ?? ''),
      boatKey: teamName || String(row?.logId ?? ''),
      color: deps.resolveColor(row?.boatNumber, index, surface),
      // Both forms, for a picture in the other appearance.
      colors: { light: deps.resolveColor(row?.boatNumber, index, 'light'), dark: deps.resolveColor(row?.boatNumber, index, 'dark') },
      team: label || teamName || 'Unnamed',
      fleetRole: typeof row?.fleetRole === 'string' && row.fleetRole ? row.fleetRole : 'normal',
      fleetRoleOrder: Number.isFinite(order) && order >= 0 ? order : 0,
      spec: (typeof deps.classSpec === 'function' ? deps.classSpec(row?.sailingClass) : null) || { shape: 'monohull' },
      avgHeel: num(row?.avgHeelDeg),
      avgPitch: num(row?.avgPitchDeg),
      avgAtw: num(row?.avgAtwDeg),
      avgSog: num(row?.avgSogKn),
      avgVmg: num(row?.avgVmgKn),
    };
  });
  const sorted = rows.map((row, i) => ({ row, i })).sort((a, b) => a.row.fleetRoleOrder - b.row.fleetRoleOrder || a.i - b.i).map((x) => x.row);
  return { ...payload, rows: sorted };
}

// The panels of a canvas of `width` by `height` for the shown sections: [{kind, x, y, width, height}].
export function boatPanelLayout(width, height, settings = CONTRACT.defaults) {
  const { outerInsetPx: pad, panelGapPx: gap, pitchTopFraction, bottomColumns, compactBreakpointPx, compactPanelOrder } = CONTRACT.layout;
  const shown = compactPanelOrder.filter((kind) => settings[kind === 'vmg' ? 'showVmg' : kind === 'pitch' ? 'showPitch' : 'showHeel'] !== false);
  const x0 = pad;
  const y0 = pad;
  const w = Math.max(0, width - 2 * pad);
  const h = Math.max(0, height - 2 * pad);
  const compact = width < compactBreakpointPx;
  const stack = (kinds) => {
    const each = (h - gap * (kinds.length - 1)) / kinds.length;
    return kinds.map((kind, i) => ({ kind, x: x0, y: y0 + i * (each + gap), width: w, height: each }));
  };
  if (shown.length === 0) return [];
  if (compact) return stack(shown);
  if (shown.length === 3) {
    const top = (h - gap) * pitchTopFraction;
    const bottomY = y0 + top + gap;
    const bottomH = h - top - gap;
    const heelW = (w - gap) * bottomColumns[0];
    return [
      { kind: 'pitch', x: x0, y: y0, width: w, height: top },
      { kind: 'heel', x: x0, y: bottomY, width: heelW, height: bottomH },
      { kind: 'vmg', x: x0 + heelW + gap, y: bottomY, width: w - heelW - gap, height: bottomH },
    ];
  }
  if (shown.length === 2 && !shown.includes('pitch')) {
    const each = (w - gap) / 2;
    return [{ kind: 'heel', x: x0, y: y0, width: each, height: h }, { kind: 'vmg', x: x0 + each + gap, y: y0, width: each, height: h }];
  }
  return stack(shown);
}

export function createBoatCamera(kind) {
  const zoom = Number(CONTRACT.viewport.initialZoom?.[kind]);
  return { kind, zoom: Number.isFinite(zoom) && zoom > 0 ? zoom : 1, panX: 0, panY: 0, fit: null, latestFit: null };
}

export const clampBoatZoom = (zoom) => Math.min(CONTRACT.viewport.maximumZoom, Math.max(CONTRACT.viewport.minimumZoom, zoom));

// The screen transform of a panel's camera for offered bounds: {scale, originX, originY, bounds};
// world (x, y) maps to (originX + x·scale, originY + y·scale).
export function boatCameraTransform(camera, panel, offered) {
  camera.latestFit = offered;
  const bounds = camera.fit ?? offered;
  const [left, top, right, bottom] = INSETS[camera.kind] ?? INSETS.pitch;
  const width = Math.max(1, panel.width - left - right);
  const height = Math.max(1, panel.height - top - bottom);
  const [xMin, xMax, yMin, yMax] = bounds;
  const scale = Math.max(0.001, Math.min(width / Math.max(0.001, xMax - xMin), height / Math.max(0.001, yMax - yMin))) * camera.zoom;
  const cx = panel.x + left + width / 2 + camera.panX * panel.width;
  const cy = panel.y + top + height / 2 + camera.panY * panel.height;
  return { scale, originX: cx - ((xMin + xMax) / 2) * scale, originY: cy - ((yMin + yMax) / 2) * scale, bounds };
}

// Zooms a camera by `factor` about an anchor (screen point, else the panel centre) and moves it by
// (dx, dy) pixels; the fit in use is frozen.
export function changeBoatCamera(camera, panel, factor = 1, dx = 0, dy = 0, anchor = null) {
  const before = camera.zoom;
  const next = clampBoatZoom(before * (Number.isFinite(factor) && factor > 0 ? factor : 1));
  if (!camera.fit && camera.latestFit) camera.fit = camera.latestFit;
  if (anchor && camera.fit && before > 0) {
    const t = boatCameraTransform(camera, panel, camera.fit);
    const wx = (anchor.x - t.originX) / t.scale;
    const wy = (anchor.y - t.originY) / t.scale;
    camera.zoom = next;
    const after = boatCameraTransform(camera, panel, camera.fit);
    camera.panX += (anchor.x - (after.originX + wx * after.scale)) / panel.width;
    camera.panY += (anchor.y - (after.originY + wy * after.scale)) / panel.height;
  } else camera.zoom = next;
  camera.panX += dx / Math.max(1, panel.width);
  camera.panY += dy / Math.max(1, panel.height);
  return camera;
}

export function resetBoatCamera(camera) {
  camera.zoom = 1;
  camera.panX = 0;
  camera.panY = 0;
  camera.fit = null;
  return camera;
}

export const boatDetail = (camera) => Math.max(1, camera.zoom / (Number(CONTRACT.viewport.initialZoom?.[camera.kind]) || 1));

export function niceBoatTicks(lo, hi, count) {
  if (!Number.isFinite(lo) || !Number.isFinite(hi)) return [0, 1];
  const span = Math.max(1e-9, hi - lo);
  const raw = span / Math.max(1, count - 1);
  const base = 10 ** Math.floor(Math.log10(raw));
  const step = base * ([1, 2, 2.5, 5, 10].find((m) => base * m >= raw) ?? 10);
  const ticks = [];
  for (let v = Math.floor(lo / step) * step; v <= Math.ceil(hi / step) * step + step * 1e-9; v += step) ticks.push(Math.round(v * 1e9) / 1e9);
  return ticks;
}

// The pitch guide angles: the payload's ticks at detail 1, else denser ticks over the same range.
export function boatPitchTicks(prepared, detail) {
  if (!Array.isArray(prepared) || prepared.length === 0) return [];
  if (detail <= 1) return prepared.slice();
  const out = [];
  for (const t of niceBoatTicks(prepared[0], prepared[prepared.length - 1], Math.ceil(7 * detail))) {
    const v = Math.round(t * 1000) / 1000;
    if (out.length === 0 || Math.abs(out[out.length - 1] - v) > 1e-6) out.push(v);
  }
  return out;
}

// The speed panel's rows: downwind when any |ATW| is above 90; each row's SOG point and VMG point.
export function boatSpeedPoints(rows) {
  const usable = rows.filter((r) => r.avgVmg !== null && r.avgAtw !== null && r.avgSog !== null);
  const downwind = usable.some((r) => Math.abs(r.avgAtw) > 90);
  const points = usable.map((row) => {
    const atw = Math.abs(row.avgAtw);
    const angle = Math.min(89.9, Math.max(0, downwind ? 180 - atw : atw));
    const sog = Math.max(0.001, row.avgSog);
    const a = (angle * Math.PI) / 180;
    const y = (downwind ? 1 : -1) * sog * Math.cos(a);
    return { row, angle, sog, x: sog * Math.sin(a), y, vmgY: y };
  });
  return { downwind, points };
}

// The speed panel's bounds: the padded extent of the SOG points and the origin.
export function boatSpeedBounds(points) {
  const v = CONTRACT.rendering.vmg;
  const xs = [0, ...points.map((p) => p.x)];
  const ys = [0, ...points.map((p) => p.y)];
  const largest = Math.max(1, ...points.map((p) => p.sog));
  const spanOf = (list) => Math.max(v.meetingSpanFloorKn, Math.max(...list) - Math.min(...list), largest * v.relativeSpanFloor);
  const spanX = spanOf(xs);
  const spanY = spanOf(ys);
  const padX = Math.max(v.cameraPaddingFloorKn, spanX * v.cameraPaddingFraction);
  const padY = Math.max(v.cameraPaddingFloorKn, spanY * v.cameraPaddingFraction);
  const midX = (Math.max(...xs) + Math.min(...xs)) / 2;
  const midY = (Math.max(...ys) + Math.min(...ys)) / 2;
  return [midX - spanX / 2 - padX, midX + spanX / 2 + padX, midY - spanY / 2 - padY, midY + spanY / 2 + padY];
}

// The export picture's size in pixels and its scale: the logical canvas at the nominal scale,
// lowered to keep within the long-edge and pixel-count limits.
export function boatExportGeometry(E = CONTRACT.export) {
  const scale = Math.min(E.nominalScale, E.maximumLongEdgePx / Math.max(E.logicalWidth, E.logicalHeight),
    Math.sqrt(E.maximumPixelCount / (E.logicalWidth * E.logicalHeight)));
  return { scale, width: Math.round(E.logicalWidth * scale), height: Math.round(E.logicalHeight * scale), headerHeight: E.headerHeight,
    logicalWidth: E.logicalWidth, logicalHeight: E.logicalHeight };
}
