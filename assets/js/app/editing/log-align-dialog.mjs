// The "Align Logs" dialog: a reference and one to seven other open logs lined up in time by
// recording start, a matching event or a known clock correction; a preview lane per log from the
// shared read "log-alignment", and aligned copies saved as new library logs. The sources stay
// unchanged.

import { createDialogElementFactory } from './dialog-dom.mjs';

export const LANE_COLOURS = Object.freeze(['#58cfff', '#f2a65a', '#c9ed76', '#d79aff', '#ff768e', '#fff28a', '#80dbb8', '#aaaaff']);
export const SOURCE_BYTES_LIMIT = 64 * 1024 * 1024;
export const SOURCE_BASE64_LIMIT = 4 * Math.ceil(SOURCE_BYTES_LIMIT / 3) + 32;
const SVG = 'http://www.w3.org/2000/svg';
const text = (value) => (value === undefined || value === null ? '' : String(value));
const iso = (ms) => (Number.isFinite(ms) ? new Date(ms).toISOString() : '');

// The selection's check: 2 to 8 logs.
export function selectionError(count) {
  return count >= 2 && count <= 8 ? '' : 'Choose a reference and one to seven other logs.';
}

// Whether one more source keeps the encoded size within the bound.
export const fitsSourceBound = (encodedSoFar, nextBytes) => encodedSoFar + 4 * Math.ceil(nextBytes / 3) <= SOURCE_BASE64_LIMIT;

export function laneHeading(lane, isReference) {
  if (isReference) return `${lane.label} \u2014 Reference, unchanged`;
  const seconds = Math.abs(Number(lane.offsetMs) || 0) / 1000;
  return `${lane.label} \u2014 ${seconds.toFixed(3)} seconds ${Number(lane.offsetMs) < 0 ? 'earlier' : 'later'}`;
}

export function copiesText(n) {
  return `${n} new aligned ${n === 1 ? 'copy' : 'copies'}. Original recordings are retained.`;
}

export function base64Of(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return globalThis.btoa(out);
}
export const bytesOfBase64 = (value) => Uint8Array.from(globalThis.atob(value), (c) => c.charCodeAt(0));

// deps: `documentRef`, `applicationRead` (operation, fields -> result), `getOpenLogs` ([{logId,
// label}]), `readSource` (logId -> bytes), `saveCopies` (outputs -> saved), `openOutputs`,
// `openMerge`, `setStatus`, `debugLog`, `newId`.
export function createLogAlignDialog(deps = {}) {
  const { documentRef = globalThis.document, applicationRead, getOpenLogs = () => [], readSource, saveCopies = async () => [],
    openOutputs = async () => {}, openMerge = null, setStatus = () => {}, debugLog = () => {},
    newId = () => globalThis.crypto.randomUUID() } = deps;
  const modal = documentRef?.getElementById('logAlignModal') ?? null;
  const cache = new Map();
  let running = null;

  const el = createDialogElementFactory(documentRef);
  const svg = (tag, attrs = {}) => {
    const node = documentRef.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    return node;
  };

  // The encoded sources of the selection, read afresh when asked; the bound is checked as they come.
  async function encodedSources(ids, { fresh = false } = {}) {
    const open = new Set(getOpenLogs().map((log) => log.logId));
    for (const id of [...cache.keys()]) if (!ids.includes(id)) cache.delete(id);
    let size = 0;
    const out = [];
    for (const id of ids) {
      if (!open.has(id)) throw new Error('A selected log is no longer open. Reopen it and try again.');
      let encoded = fresh ? null : cache.get(id);
      if (!encoded) {
        const bytes = await readSource(id);
        if (!fitsSourceBound(size, bytes.length)) {
          cache.clear();
          throw new Error('Selected sources exceed 64 MiB. Cut a shorter period first.');
        }
        encoded = base64Of(bytes);
        cache.set(id, encoded);
      } else if (size + encoded.length > SOURCE_BASE64_LIMIT) {
        cache.clear();
        throw new Error('Selected sources exceed 64 MiB. Cut a shorter period first.');
      }
      size += encoded.length;
      out.push(encoded);
    }
    return out;
  }

  function open(preferred = []) {
    if (!modal) return Promise.resolve(null);
    if (running) return running.promise;
    const logs = getOpenLogs();
    if (logs.length < 2) {
      setStatus('Open at least two logs before aligning.');
      return Promise.resolve(null);
    }
    const preferredIds = (Array.isArray(preferred) ? preferred : []).map((p) => text(p?.logId ?? p));
    const state = {
      reference: preferredIds.find((id) => logs.some((l) => l.logId === id)) || logs[0].logId,
      targets: new Set(), purpose: 'compare', method: 'start', overlay: false,
      settings: new Map(), generation: 0, preview: null, creating: false, created: null,
    };
    for (const id of preferredIds) if (id !== state.reference && logs.some((l) => l.logId === id)) state.targets.add(id);
    if (state.targets.size === 0) state.targets.add(logs.find((l) => l.logId !== state.reference).logId);
    const settingOf = (id) => {
      if (!state.settings.has(id)) state.settings.set(id, { anchor: null, offset: 0, metric: '' });
      return state.settings.get(id);
    };
    const selected = () => [state.reference, ...logs.filter((l) => state.targets.has(l.logId) && l.logId !== state.reference).map((l) => l.logId)];
    const labelOf = (id) => logs.find((l) => l.logId === id)?.label || id;

    let settle;
    const promise = new Promise((resolve) => { settle = resolve; });
    running = { promise };
    const body = modal.querySelector('.modal-body');
    modal.querySelector('.modal-card').classList.add('log-align-card');
    const reference = el('select', { 'data-align': 'reference', 'aria-label': 'Reference' });
    const targetsBox = el('div', { className: 'log-align-targets', 'data-align': 'targets' });
    const purpose = el('select', { 'data-align': 'purpose', 'aria-label': 'Purpose' });
    purpose.append(el('option', { value: 'compare', text: 'Compare runs' }), el('option', { value: 'synchronize', text: 'Synchronize clocks' }));
    const method = el('select', { 'data-align': 'method', 'aria-label': 'Method' });
    method.append(el('option', { value: 'start', text: 'Recording start' }), el('option', { value: 'events', text: 'Matching events' }),
      el('option', { value: 'offset', text: 'Known correction' }));
    const overlay = el('input', { type: 'checkbox', 'data-align': 'overlay' });
    const hint = el('div', { className: 'log-meta-note', 'data-align': 'hint' });
    const positions = el('div', { className: 'log-meta-note', 'data-align': 'positions' });
    const lanesBox = el('div', { className: 'log-align-lanes', 'data-align': 'lanes' });
    const trackBox = el('div', { className: 'log-align-track', 'data-align': 'track' });
    const error = el('div', { className: 'log-meta-error', 'data-align': 'error', role: 'status' });
    const swap = el('button', { type: 'button', 'data-align-action': 'swap', text: 'Swap reference' });
    const cancel = el('button', { type: 'button', 'data-align-action': 'cancel', text: 'Cancel' });
    const create = el('button', { type: 'button', 'data-align-action': 'create', text: 'Create aligned copies' });
    const toMerge = el('button', { type: 'button', 'data-align-action': 'merge', text: 'Continue to Merge Logs', hidden: true });
    for (const log of logs) reference.append(el('option', { value: log.logId, text: log.label }));
    body.replaceChildren(
      el('div', { className: 'log-meta-grid' }, [
        el('label', { className: 'log-meta-row' }, [el('span', { text: 'Reference' }), reference]),
        el('div', { className: 'log-meta-row' }, [el('span', { text: 'Align' }), targetsBox]),
        el('label', { className: 'log-meta-row' }, [el('span', { text: 'Purpose' }), purpose]),
        el('label', { className: 'log-meta-row' }, [el('span', { text: 'Method' }), method]),
        el('label', { className: 'log-meta-row' }, [el('span', { text: 'Overlay positions' }), overlay]),
      ]),
      hint, positions, lanesBox, trackBox, error, el('div', { className: 'log-meta-actions' }, [swap, toMerge, cancel, create]));

    const controls = () => [reference, purpose, method, overlay, swap, create, ...targetsBox.querySelectorAll('input')];
    function renderControls() {
      reference.value = state.reference;
      purpose.value = state.purpose;
      const sync = state.purpose === 'synchronize';
      if (sync && state.method === 'start') state.method = 'events';
      method.querySelector('option').disabled = sync;
      method.value = state.method;
      overlay.disabled = sync;
      if (sync) state.overlay = false;
      overlay.checked = state.overlay;
      hint.textContent = sync
        ? 'Match the same event in both recordings, or enter a known clock correction. Different recording starts do not mean different clocks.'
        : 'Line up separate runs by recording start or a chosen event. The reference stays fixed.';
      targetsBox.replaceChildren(...logs.filter((l) => l.logId !== state.reference).map((log) => {
        const box = el('input', { type: 'checkbox', 'data-align-target': log.logId });
        box.checked = state.targets.has(log.logId);
        box.addEventListener('change', () => {
          if (box.checked) state.targets.add(log.logId);
          else state.targets.delete(log.logId);
          refresh();
        });
        return el('label', { className: 'log-align-target' }, [box, el('span', { text: log.label })]);
      }));
    }

    function drawLanes(preview) {
      const lanes = preview.lanes;
      positions.textContent = preview.comparisonPositions ? 'Comparison positions: tracks are moved from their original geographic locations.'
        : 'GPS positions stay unchanged.';
      const low = Math.min(...lanes.map((l) => l.startTs + l.offsetMs));
      const high = Math.max(...lanes.map((l) => l.endTs + l.offsetMs));
      const ids = selected();
      lanesBox.replaceChildren(...lanes.map((lane, index) => {
        const id = ids[index];
        const setting = settingOf(id);
        const box = el('div', { className: 'log-align-lane', 'data-align-lane': String(index) });
        box.append(el('div', { className: 'log-align-lane-head', text: laneHeading(lane, index === 0) }));
        const signal = el('select', { 'data-align-signal': String(index) });
        for (const m of lane.metrics) signal.append(el('option', { value: m.key, text: `${m.label}${m.units ? ` \u00b7 ${m.units}` : ''}` }));
        signal.value = lane.metric;
        signal.addEventListener('change', () => { setting.metric = signal.value; refresh(); });
        box.append(el('label', { className: 'log-meta-row' }, [el('span', { text: 'Signal ' }), signal]));
        if (state.method === 'events') {
          const input = el('input', { type: 'number', step: '0.001', min: '0', max: String((lane.endTs - lane.startTs) / 1000), placeholder: 'Choose on graph',
            'data-align-event': String(index) });
          if (Number.isFinite(setting.anchor)) input.value = String((setting.anchor - lane.startTs) / 1000);
          input.addEventListener('change', () => {
            const s = Number(input.value);
            setting.anchor = input.value.trim() === '' || !Number.isFinite(s) ? null : lane.startTs + Math.min(Math.max(0, s * 1000), lane.endTs - lane.startTs);
            refresh();
          });
          box.append(el('label', { className: 'log-meta-row' }, [el('span', { text: 'Event, seconds from recording start ' }), input]));
        }
        if (state.method === 'offset' && index > 0) {
          const input = el('input', { type: 'number', step: '0.001', 'data-align-offset': String(index), value: String(setting.offset) });
          input.addEventListener('change', () => { setting.offset = Number.isFinite(Number(input.value)) ? Number(input.value) : 0; refresh(); });
          box.append(el('label', { className: 'log-meta-row' }, [el('span', { text: 'Time correction (seconds; negative = earlier) ' }), input]));
        }
        const graph = svg('svg', { viewBox: '0 0 700 150', width: '100%', 'data-align-graph': String(index), class: 'log-align-graph' });
        graph.append(svg('rect', { x: 0, y: 0, width: 700, height: 150, fill: 'rgba(127,127,127,0.08)' }));
        const values = lane.points.map((p) => p[1]).filter((v) => Number.isFinite(v));
        if (values.length === 0) {
          box.append(el('div', { className: 'log-meta-note', text: 'No recorded signal is available. Use the event time field or a known correction.' }));
        } else {
          const min = Math.min(...values);
          const max = Math.max(...values);
          const xOf = (t) => 20 + 660 * (t + lane.offsetMs - low) / Math.max(1, high - low);
          const yOf = (v) => 120 - 100 * (v - min) / Math.max(1, max - min);
          let d = '';
          let pen = false;
          for (const [t, v] of lane.points) {
            if (!Number.isFinite(v)) {
              pen = false;
              continue;
            }
            d += `${pen ? 'L' : 'M'}${xOf(t).toFixed(1)},${yOf(v).toFixed(1)}`;
            pen = true;
          }
          graph.append(svg('path', { d, fill: 'none', stroke: LANE_COLOURS[index % LANE_COLOURS.length], 'stroke-width': 1.5 }));
          if (Number.isFinite(lane.anchorTs)) {
            const x = xOf(lane.anchorTs);
            graph.append(svg('line', { x1: x, x2: x, y1: 10, y2: 130, stroke: '#ffffff', 'stroke-dasharray': '4 3' }));
          }
          if (state.method === 'events') {
            graph.addEventListener('click', (event) => {
              const rect = graph.getBoundingClientRect();
              const x = (event.clientX - rect.left) * 700 / Math.max(1, rect.width);
              const t = low + (x - 20) * Math.max(1, high - low) / 660 - lane.offsetMs;
              setting.anchor = Math.min(Math.max(t, lane.startTs), lane.endTs);
              refresh();
            });
          }
        }
        box.append(graph);
        if (Number.isFinite(setting.anchor)) box.append(el('div', { className: 'log-meta-note', text: `Selected sample: ${iso(setting.anchor)}` }));
        return box;
      }));
      lanesBox.append(el('div', { className: 'log-meta-note', 'data-align': 'axis', text: `Shared preview time: ${iso(low)} \u2192 ${iso(high)}` }));
      trackBox.replaceChildren();
      const tracks = lanes.filter((l) => Array.isArray(l.track) && l.track.length > 1);
      if (tracks.length > 0) {
        const points = lanes.flatMap((l) => l.track || []);
        const xs = points.map((p) => p[1]);
        const ys = points.map((p) => p[2]);
        const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
        const scale = Math.min(660 / Math.max(1, x1 - x0), 160 / Math.max(1, y1 - y0));
        const cx = (x0 + x1) / 2;
        const cy = (y0 + y1) / 2;
        const map = svg('svg', { viewBox: '0 0 700 200', width: '100%', 'data-align': 'track-preview', class: 'log-align-graph' });
        lanes.forEach((lane, index) => {
          if (!Array.isArray(lane.track) || lane.track.length < 2) return;
          const d = lane.track.map((p, i) => `${i ? 'L' : 'M'}${(350 + (p[1] - cx) * scale).toFixed(1)},${(100 - (p[2] - cy) * scale).toFixed(1)}`).join('');
          map.append(svg('path', { d, fill: 'none', stroke: LANE_COLOURS[index % LANE_COLOURS.length], 'stroke-width': 1.2 }));
        });
        trackBox.append(el('div', { className: 'log-meta-note', text: 'Track preview' }), map);
      }
      const n = lanes.length - 1;
      error.textContent = preview.canCreate ? copiesText(n) : text(preview.unavailableReason);
    }

    function optionsFor(ids) {
      return {
        mode: state.purpose, method: state.method, overlayPositions: state.overlay,
        anchors: ids.map((id) => settingOf(id).anchor), offsetsMs: ids.map((id) => Math.round(settingOf(id).offset * 1000)),
        metrics: ids.map((id) => settingOf(id).metric),
      };
    }

    async function refresh() {
      state.generation += 1;
      const generation = state.generation;
      state.preview = null;
      create.disabled = true;
      renderControls();
      error.textContent = 'Preparing alignment preview\u2026';
      const ids = selected();
      const invalid = selectionError(ids.length);
      if (invalid) {
        error.textContent = invalid;
        lanesBox.replaceChildren();
        trackBox.replaceChildren();
        return;
      }
      try {
        const sources = await encodedSources(ids);
        if (generation !== state.generation || !running) return;
        const result = await applicationRead('log-alignment', { sources, options: optionsFor(ids) });
        if (generation !== state.generation || !running) return;
        state.preview = result.preview;
        drawLanes(result.preview);
        create.disabled = state.creating || result.preview.canCreate !== true;
      } catch (err) {
        if (generation !== state.generation || !running) return;
        const message = err && err.message ? err.message : String(err);
        error.textContent = message;
        debugLog(`alignment_preview_failed ${message}`, 'DEBUG');
        debugLog(`[MODEL][CORE_SESSION] stage=prepare error=${JSON.stringify(message)}`, 'ERROR');
      }
    }

    function finish(value) {
      if (!running) return;
      running = null;
      cache.clear();
      modal.classList.remove('visible');
      modal.onkeydown = null;
      settle(value);
    }

    async function createCopies() {
      if (!state.preview || state.preview.canCreate !== true || state.creating) return;
      state.creating = true;
      for (const c of controls()) c.disabled = true;
      error.textContent = 'Creating aligned copies\u2026';
      const ids = selected();
      try {
        const sources = await encodedSources(ids, { fresh: true });
        const result = await applicationRead('log-alignment', { sources, options: { ...optionsFor(ids), create: true,
          expectedSourceSha256: state.preview.sourceSha256, outputIds: ids.slice(1).map(() => newId()) } });
        const outputs = (result.outputs || []).map((o) => ({ ...o, kind: 'aligned', bytes: bytesOfBase64(o.bytes) }));
        const saved = await saveCopies(outputs);
        const n = saved.length;
        const message = `Saved ${n} aligned ${n === 1 ? 'copy' : 'copies'}. Original logs are unchanged.`;
        error.textContent = message;
        setStatus(message);
        // The opening waits for the page's dialogs to close, so it is not awaited here.
        Promise.resolve().then(() => openOutputs(saved)).catch((err) => {
          const extra = ` Open the copies from Library: ${err && err.message ? err.message : String(err)}`;
          error.textContent = `${message}${extra}`;
          setStatus(`${message}${extra}`, true);
        });
        state.created = saved;
        cancel.textContent = 'Close';
        cancel.disabled = false;
        toMerge.hidden = !(state.purpose === 'synchronize' && n === 1 && typeof openMerge === 'function');
      } catch (err) {
        error.textContent = err && err.message ? err.message : String(err);
        for (const c of controls()) c.disabled = false;
        create.disabled = !state.preview || state.preview.canCreate !== true;
      } finally {
        state.creating = false;
        cancel.disabled = false;
      }
    }

    reference.addEventListener('change', () => {
      state.targets.delete(reference.value);
      state.reference = reference.value;
      if (state.targets.size === 0) state.targets.add(logs.find((l) => l.logId !== state.reference).logId);
      refresh();
    });
    purpose.addEventListener('change', () => { state.purpose = purpose.value; refresh(); });
    method.addEventListener('change', () => { state.method = method.value; refresh(); });
    overlay.addEventListener('change', () => { state.overlay = overlay.checked; refresh(); });
    swap.addEventListener('click', () => {
      if (state.targets.size !== 1) {
        error.textContent = 'Select one other log to swap the reference.';
        return;
      }
      const [target] = state.targets;
      state.targets = new Set([state.reference]);
      state.reference = target;
      refresh();
    });
    cancel.addEventListener('click', () => { if (!state.creating) finish(state.created); });
    create.addEventListener('click', () => { createCopies(); });
    toMerge.addEventListener('click', () => {
      const copies = state.created;
      modal.classList.remove('visible');
      openMerge([labelOf(state.reference), ...copies]);
      finish(copies);
    });
    modal.onkeydown = (event) => { if (event.key === 'Escape' && !state.creating) finish(state.created); };
    modal.style.zIndex = '7000';
    modal.classList.add('visible');
    refresh();
    return promise;
  }

  return Object.freeze({ open, isOpen: () => running !== null });
}
