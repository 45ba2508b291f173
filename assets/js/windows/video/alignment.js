// The "Match video to sailing data" dialog: the user steps a recording to a recognisable moment
// and shifts its own correction until the chosen boat's position and values at the matched time
// agree with the picture. Every change is an "alignment" plan of the media workspace; Apply
// stores the last valid plan. Source corrections are never changed here.
import { createElementFactory } from '../window-dom.js';

const INSPECT_DELAY_MS = 60;
const TRACK_COLOR = '#29b9ed';
const DOT_COLOR = '#f3e6a0';
const MIN_HALF_SPAN_M = 100;
const MARGIN_PX = 20;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const errorText = (error) => (error && error.message ? error.message : String(error));

// The direction line of a correction in milliseconds.
export function correctionDirection(offsetMs) {
  if (!finite(offsetMs) || offsetMs === 0) return '0.000 s · no correction';
  return `${(Math.abs(offsetMs) / 1000).toFixed(3)} s ${offsetMs < 0 ? 'earlier' : 'later'}`;
}

// The frame step of a recording: a second over its average frame rate (30 when unknown).
export function frameStepMs(item) {
  const tracks = Array.isArray(item?.sourceMetadata?.tracks) ? item.sourceMetadata.tracks : [];
  const rate = Number(tracks.find((t) => t?.type === 'video')?.averageFrameRate);
  return 1000 / (Number.isFinite(rate) && rate > 0 ? rate : 30);
}

// Positions around the matched time projected to a canvas, north up, at least 100 m each way.
export function trackMapGeometry(points, width, height) {
  const usable = points.filter((p) => finite(p.latitude) && finite(p.longitude));
  if (usable.length === 0) return null;
  const lat0 = usable[0].latitude;
  const lon0 = usable[0].longitude;
  const mPerLat = 111320;
  const mPerLon = 111320 * Math.cos((lat0 * Math.PI) / 180);
  const local = usable.map((p) => ({ x: (p.longitude - lon0) * mPerLon, y: (p.latitude - lat0) * mPerLat }));
  const xs = local.map((p) => p.x);
  const ys = local.map((p) => p.y);
  const cx = (Math.min(...xs) + Math.max(...xs)) / 2;
  const cy = (Math.min(...ys) + Math.max(...ys)) / 2;
  const half = Math.max(MIN_HALF_SPAN_M, (Math.max(...xs) - Math.min(...xs)) / 2, (Math.max(...ys) - Math.min(...ys)) / 2);
  const scale = Math.min(width - 2 * MARGIN_PX, height - 2 * MARGIN_PX) / (2 * half);
  return local.map((p) => ({ x: width / 2 + (p.x - cx) * scale, y: height / 2 - (p.y - cy) * scale }));
}

export function openAlignmentEditor(options) {
  const { documentRef: doc, item, provider, settings } = options;
  const view = doc.defaultView;
  const el = createElementFactory(doc);
  const revision = settings?.catalogRevision;
  const logs = options.context?.logs ?? [];
  const state = {
    offsetText: null, localTimeMs: 0, groupId: item.groupId, timestampReference: item.timestampReference === 'end' ? 'end' : 'start',
    extra: {}, logId: options.context?.referenceLogId || logs[0]?.logId || '', plan: null, inspectId: 0,
  };
  const step = frameStepMs(item);
  const durationMs = Math.max(0, Number(item.durationMs) || 0);

  const player = item.kind === 'photo' ? el('img', { alt: '', 'data-align': 'picture' }) : el(item.kind === 'audio' ? 'audio' : 'video', { 'data-align': 'picture', preload: 'auto', ...(item.kind === 'audio' ? { controls: '' } : {}) });
  player.style.cssText = 'width:100%;max-height:40vh;background:#000';
  const playButton = el('button', { type: 'button', 'data-align': 'play' }, 'Play');
  const prevFrame = el('button', { type: 'button', 'data-align': 'prev-frame' }, 'Previous frame');
  const nextFrame = el('button', { type: 'button', 'data-align': 'next-frame' }, 'Next frame');
  const position = el('input', { type: 'range', min: '0', max: String(durationMs), step: String(Math.max(1, Math.round(step))), value: '0', 'aria-label': 'Position', 'data-align': 'position' });
  const correction = el('input', { 'aria-label': 'Time correction', 'data-align': 'correction' });
  const direction = el('div', { class: 'note', 'data-align': 'direction' });
  const matched = el('div', { 'data-align': 'matched' });
  const message = el('div', { class: 'error', 'data-align': 'message' });
  const source = el('select', { 'aria-label': 'Source', 'data-align': 'source' });
  source.append(...options.sources.map((g) => el('option', { value: g.id }, g.name)));
  source.value = state.groupId;
  const reference = el('select', { 'aria-label': 'Start / End', 'data-align': 'reference' });
  reference.append(el('option', { value: 'start' }, 'Start'), el('option', { value: 'end' }, 'End'));
  reference.value = state.timestampReference;
  reference.disabled = item.kind === 'photo' || !(durationMs > 0);
  const boat = el('select', { 'aria-label': 'Boat', 'data-align': 'boat' });
  boat.append(...logs.map((log) => el('option', { value: log.logId }, log.label || log.logId)));
  boat.value = state.logId;
  const recordingStart = el('input', { 'aria-label': `Recording start (${options.timeZoneLabel})`, placeholder: 'YYYY-MM-DD hh:mm:ss.sss', 'data-align': 'recording-start' });
  const nudges = [[-1000, '−1 s'], [-100, '−0.1 s'], [100, '+0.1 s'], [1000, '+1 s']].map(([ms, label]) => {
    const b = el('button', { type: 'button', 'data-align-nudge': String(ms) }, label);
    b.addEventListener('click', () => change({ nudgeMs: ms }));
    return b;
  });
  const matchSlider = el('button', { type: 'button', 'data-align': 'match-slider' }, 'Match this frame to time slider');
  const values = el('div', { 'data-align': 'values' });
  const map = el('canvas', { width: '260', height: '200', 'data-align': 'map', style: 'background:#0f1a24;border-radius:4px' });
  const mapNote = el('div', { class: 'note', 'data-align': 'map-note' });

  const left = el('div', { style: 'display:flex;flex-direction:column;gap:6px;flex:1;min-width:320px' });
  const controls = el('div', { class: 'row' });
  controls.append(playButton, prevFrame, nextFrame);
  const nudgeRow = el('div', { class: 'row' });
  nudgeRow.append(...nudges, matchSlider);
  const fields = el('div', { style: 'display:grid;grid-template-columns:auto 1fr;gap:4px;align-items:center' });
  fields.append(el('label', {}, 'Time correction'), correction, el('label', {}, 'Source'), source, el('label', {}, 'Timestamp'), reference,
    el('label', {}, `Recording start (${options.timeZoneLabel})`), recordingStart);
  left.append(player, controls, position, fields, nudgeRow, direction, matched, message);
  const right = el('div', { style: 'display:flex;flex-direction:column;gap:6px;width:280px' });
  right.append(boat, values, map, mapNote);
  const layout = el('div', { style: 'display:flex;gap:12px;flex-wrap:wrap' });
  layout.append(left, right);

  let inspectTimer = null;
  async function change(extra = {}) {
    const fieldsNow = {
      mediaId: item.id, offsetText: state.offsetText ?? undefined, localTimeMs: state.localTimeMs, groupId: state.groupId,
      timestampReference: state.timestampReference, ...extra,
    };
    if (fieldsNow.offsetText === undefined) delete fieldsNow.offsetText;
    try {
      const plan = await provider.preview('alignment', fieldsNow);
      state.plan = plan;
      const a = plan.alignment ?? {};
      state.offsetText = a.offsetText ?? state.offsetText;
      if (doc.activeElement !== correction) correction.value = a.offsetText ?? '';
      direction.textContent = correctionDirection(a.individualOffsetMs);
      matched.textContent = finite(a.cursorTsMs) ? `Matched time ${options.formatTime(a.cursorTsMs)}` : 'Set a recording start to match sailing data';
      message.textContent = '';
      apply.disabled = false;
      if ('nudgeMs' in extra || 'matchTimestampMs' in extra || 'recordingStartTsMs' in extra || 'preserveGroupTime' in extra) {
        // The plan's correction now carries the change: later plans start from it.
        state.offsetText = a.offsetText ?? state.offsetText;
      }
      view.clearTimeout(inspectTimer);
      if (finite(a.cursorTsMs)) inspectTimer = view.setTimeout(() => inspect(a.cursorTsMs), INSPECT_DELAY_MS);
    } catch (error) {
      state.plan = null;
      apply.disabled = true;
      const text = errorText(error);
      message.textContent = text === 'Enter a complete recording date and time.' ? text : `Invalid timing — preview paused${text ? ` (${text})` : ''}`;
    }
  }

  async function inspect(ts) {
    state.inspectId += 1;
    const id = state.inspectId;
    const result = await provider.inspectAlignment({ requestId: id, cursorTsMs: ts, logId: state.logId }).catch(() => null);
    if (id !== state.inspectId) return;
    if (!result) {
      values.textContent = 'Sailing data changed. Reopen the editor.';
      return;
    }
    // The answer's times may come back in time order: the matched time is the nearest one.
    const times = (Array.isArray(result.timestamps) ? result.timestamps : []).filter((t) => finite(t?.timestampMs));
    const nearest = times.reduce((best, t) => (best === null || Math.abs(t.timestampMs - ts) < Math.abs(best.timestampMs - ts) ? t : best), null);
    const logOf = (t) => t?.logs?.find((l) => l.logId === state.logId) ?? t?.logs?.[0];
    const at = logOf(nearest);
    values.replaceChildren(...(at?.values ?? []).map((v) => el('div', { 'data-align-value': v.metricKey },
      `${v.label || v.metricKey}: ${v.formattedValue || '–'}${v.unit && v.formattedValue ? ` ${v.unit}` : ''}`)));
    const track = [...times].sort((a, b) => a.timestampMs - b.timestampMs).map((t) => logOf(t)?.position).filter((p) => p && finite(p.latitude));
    const here = at?.position;
    drawMap(track, here);
  }

  function drawMap(track, here) {
    const ctx = map.getContext('2d');
    ctx.fillStyle = '#0f1a24';
    ctx.fillRect(0, 0, map.width, map.height);
    ctx.strokeStyle = '#ffffff22';
    for (let i = 1; i < 4; i += 1) {
      ctx.beginPath(); ctx.moveTo((map.width * i) / 4, 0); ctx.lineTo((map.width * i) / 4, map.height); ctx.stroke();
      ctx.beginPath(); ctx.moveTo(0, (map.height * i) / 4); ctx.lineTo(map.width, (map.height * i) / 4); ctx.stroke();
    }
    if (!here || !finite(here.latitude)) {
      mapNote.textContent = 'No sailing position at this time';
      return;
    }
    const points = trackMapGeometry([here, ...track], map.width, map.height);
    ctx.strokeStyle = TRACK_COLOR;
    ctx.lineWidth = 2;
    ctx.beginPath();
    points.slice(1).forEach((p, i) => (i === 0 ? ctx.moveTo(p.x, p.y) : ctx.lineTo(p.x, p.y)));
    ctx.stroke();
    ctx.fillStyle = DOT_COLOR;
    ctx.beginPath();
    ctx.arc(points[0].x, points[0].y, 5, 0, Math.PI * 2);
    ctx.fill();
    mapNote.textContent = `${here.latitude.toFixed(5)}, ${here.longitude.toFixed(5)}`;
  }

  function seek(ms) {
    state.localTimeMs = Math.max(0, Math.min(durationMs, ms));
    position.value = String(state.localTimeMs);
    if (item.kind !== 'photo' && Math.abs(player.currentTime * 1000 - state.localTimeMs) > 1) player.currentTime = state.localTimeMs / 1000;
    change();
  }

  correction.addEventListener('input', () => { state.offsetText = correction.value; change(); });
  position.addEventListener('input', () => seek(Number(position.value)));
  prevFrame.addEventListener('click', () => { player.pause?.(); seek(state.localTimeMs - step); });
  nextFrame.addEventListener('click', () => { player.pause?.(); seek(state.localTimeMs + step); });
  playButton.addEventListener('click', () => {
    if (item.kind === 'photo') return;
    if (player.paused) player.play().catch(() => undefined); else player.pause();
  });
  if (item.kind !== 'photo') {
    player.addEventListener('pause', () => { playButton.textContent = 'Play'; seek(player.currentTime * 1000); });
    player.addEventListener('play', () => { playButton.textContent = 'Pause'; });
  }
  source.addEventListener('change', () => { state.groupId = source.value; change({ preserveGroupTime: true }); });
  reference.addEventListener('change', () => { state.timestampReference = reference.value; change(); });
  boat.addEventListener('change', () => { state.logId = boat.value; change(); });
  matchSlider.addEventListener('click', () => {
    const ts = options.sliderPosition();
    if (finite(ts)) change({ matchTimestampMs: ts });
  });
  recordingStart.addEventListener('change', () => {
    const at = options.parseTimestamp(recordingStart.value);
    if (!finite(at)) { message.textContent = 'Enter a complete recording date and time.'; return; }
    change({ recordingStartTsMs: at });
  });

  let apply = null;
  const dialog = options.openDialog({
    title: 'Match video to sailing data', content: [layout],
    buttons: [
      { label: 'Apply', id: 'align-apply', run: async () => {
        if (!state.plan) { message.textContent = 'Enter a valid time correction before applying.'; return false; }
        if (provider.snapshot().settings?.catalogRevision !== revision) { message.textContent = 'Media changed. Cancel and reopen the editor.'; return false; }
        try {
          await provider.commit(state.plan);
        } catch (error) {
          if (!error?.catalogCommitted) { message.textContent = errorText(error); return false; }
        }
        await options.onCommit?.();
        return true;
      } },
      { label: 'Cancel', id: 'align-cancel' },
    ],
  });
  apply = dialog.actions.querySelector('[data-action="align-apply"]');
  dialog.modal.setAttribute('data-align', 'dialog');
  Promise.resolve(options.resource()).then((resource) => {
    if (resource?.url) player.src = resource.url;
    else message.textContent = 'The file is not available. Restore access in Media Manager.';
  }).catch((error) => options.onFailure?.(error));
  change();
  return dialog;
}

export const TillerwiseVideoAlignment = Object.freeze({ open: openAlignmentEditor });
if (typeof globalThis === 'object' && globalThis && !globalThis.TillerwiseVideoAlignment) globalThis.TillerwiseVideoAlignment = TillerwiseVideoAlignment;
