// The guided pane of the Cut Races dialog: find the recorded guns and recording coverage of a
// search scope, set up and review one race at a time, and save the reviewed races as new logs.
// Races live as drafts in the guided race workspace; every plan goes through the bridge's
// guided race cut plan, and every text from logs, evidence and the host is set as text.

import { adoptWindowStyles } from '../window-dom.js';

const CSS = `
.guided-race-pane { display: flex; flex-direction: column; gap: 8px; font-size: 12px; }
.guided-race-pane .guided-controls, .guided-race-pane .guided-boats, .guided-race-pane .guided-actions,
.guided-race-pane .guided-race-boats { display: flex; flex-wrap: wrap; gap: 6px 12px; align-items: center; }
.guided-race-pane label { display: inline-flex; gap: 4px; align-items: center; }
.guided-race-pane button { border: 1px solid rgba(128,128,128,0.6); border-radius: 4px; padding: 2px 8px; }
.guided-race-pane button:disabled { opacity: 0.5; }
.guided-race-pane .guided-status { min-height: 16px; color: #c78a12; }
.guided-race-pane .guided-heading { font-weight: 600; }
.guided-race-pane .guided-gun, .guided-race-pane .guided-log { display: flex; flex-wrap: wrap; gap: 4px 10px; align-items: center; }
.guided-race-pane .guided-draft.selected button { font-weight: 600; }
.guided-race-pane .guided-fields { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 4px 12px;
  border: 1px solid rgba(128,128,128,0.5); padding: 6px; margin: 0; }
.guided-race-pane .guided-field { display: flex; justify-content: space-between; gap: 6px; }
.guided-race-pane .guided-field input:not([type="checkbox"]), .guided-race-pane .guided-field select { width: 120px; }
.guided-race-pane .guided-log button { border: none; background: none; font-weight: 600; cursor: pointer; }
.guided-race-pane .guided-log.skipped { opacity: 0.75; }
.guided-race-pane canvas.guided-preview { display: block; }
.guided-race-pane canvas.guided-preview[hidden], .guided-race-pane input[hidden] { display: none; }
`;

export const GUIDED_TEXT = Object.freeze({
  finding: 'Finding available recorded guns and recording coverage\u2026',
  found: 'recorded gun packets. Confirm participating boats for each race; a shared time does not prove a shared fleet.',
  scopeChanged: 'Search scope changed. Find races again; existing drafts keep their own setup.',
  findFirst: 'Find races first.',
  gunBeyondScope: 'This gun is at or beyond the end of the search scope.',
  setupChanged: 'Setup changed. Preview and review this race again.',
  sourceReview: 'The original recording is unavailable. The preview shows current open recordings; reopen the original logs and Find races to restore this draft.',
  sourcesMissing: 'Original recordings are missing or ambiguous. Add a new draft from the current recordings.',
  previewReady: 'Preview ready. Check every boat boundary, then Review race.',
  reviewed: 'Race reviewed. It is selected for saving.',
  reviewFirst: 'Review this Guided race before saving.',
  noneSaved: 'No race files were saved. Review and retry.',
  retryHint: 'Retry saves only unsuccessful boats.',
  allSaved: 'Selected races saved in Library. Close this window and open each saved race to inspect its tracks and boundaries.',
  incomplete: 'Explicitly save as incomplete',
  defaultWindSource: 'Current Time / Wind control (origin not recorded)',
  manualWindSource: 'Manual per-race direction',
  estimatedWindSource: 'Accepted detached local SWD estimate',
});

const COPIED_SETUP = ['raceType', 'windward', 'leeward', 'laps', 'finishLeg', 'finishMethod', 'windMode', 'windAngleDeg', 'windSource',
  'lineMode', 'lineDirection', 'lineGeometryMode'];
const GAP_CHOICES = ['last_point', 'next_point', 'interpolated'];
const COLORS = Object.freeze({ start: '#2f7bff', finish: '#ff8a1f', incomplete: '#e0312b', inspect: '#ffd60a' });

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const textOf = (v) => (v === undefined || v === null ? '' : String(v));
const list = (v) => (Array.isArray(v) ? v : []);

export function hostErrorText(error) {
  const d = error && Array.isArray(error.diagnostics) ? error.diagnostics.find((x) => x && typeof x.message === 'string') : null;
  if (d) return d.message;
  return error && error.message ? String(error.message) : String(error);
}

const defaultClock = (ms) => {
  if (!Number.isFinite(ms)) return '-';
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};

// The coupled changes of a field edit.
export function coupledPatch(patch) {
  const out = { ...patch };
  if ('windAngleDeg' in patch) {
    Object.assign(out, { windConfirmed: false, windMode: 'set', windSource: GUIDED_TEXT.manualWindSource }, patch);
  }
  if ('sliderStartTs' in patch && !('startConfirmed' in patch)) out.startConfirmed = false;
  if ('finishMethod' in patch) out.lineDirection = patch.finishMethod === 'reference_updist' ? 'same_reference' : 'any';
  return out;
}

// The race cut options of a draft (or of an inventory without a draft): the plan fields, the
// guided member and every field of the draft.
export function guidedOptions(draft, ctx) {
  const r = isObject(draft) ? draft : null;
  const resolved = r && isObject(r.resolvedLogIds) ? r.resolvedLogIds : {};
  const map = (id) => (typeof resolved[id] === 'string' && resolved[id] ? resolved[id] : id);
  const scope = r && isObject(r.scope) && finite(r.scope.fromTsMs) !== null ? r.scope : ctx.scope;
  const pick = (key, fallback) => (r && r[key] !== undefined && r[key] !== null ? r[key] : fallback);
  const metadata = (key) => (r && r[key] !== undefined ? r[key] : null);
  const receipts = r ? list(r.receipts) : [];
  const windAngle = r && finite(r.windAngleDeg) !== null ? r.windAngleDeg : ctx.windAngleDeg;
  const options = {
    ...(r || {}),
    sliderStartTs: r ? r.sliderStartTs : ctx.scope.fromTsMs,
    sliderEndTs: r ? r.sliderEndTs : ctx.scope.toTsMs,
    startSource: 'slider',
    prestartMinutes: pick('prestartMinutes', 2),
    finishMethod: pick('finishMethod', 'reference_updist'),
    referenceLogId: r && r.referenceLogId ? map(r.referenceLogId) : (ctx.searchedLogIds[0] || null),
    lineMode: pick('lineMode', 'nearest'),
    lineDirection: pick('lineDirection', 'same_reference'),
    lineGeometryMode: pick('lineGeometryMode', 'segment_plus_extension'),
    headerTwdOverride: windAngle ?? null,
    guidedSavedAtMs: r && finite(r.savedAtMs) !== null ? r.savedAtMs : 0,
    guidedSavedOutputIds: receipts.filter((x) => x && (x.ok || x.existing) && x.outputId).map((x) => x.outputId),
  };
  options.guided = {
    contractVersion: 1,
    inventoryOnly: ctx.inventoryOnly === true,
    evidenceLogIds: list(ctx.evidenceLogIds),
    recordedGun: r ? (r.recordedGun ?? null) : null,
    fromTsMs: scope.fromTsMs,
    toTsMs: scope.toTsMs,
    windMode: pick('windMode', ctx.windMode),
    windAngleDeg: windAngle ?? null,
    windConfirmed: Boolean(r && r.windConfirmed),
    startConfirmed: Boolean(r && r.startConfirmed),
    expectedRevisions: ctx.revisions,
    reviewedPlanId: ctx.reviewedPlanId ?? null,
    incompleteLogIds: r ? list(r.incompleteLogIds).map(map) : [],
    outputMetadata: Object.fromEntries(['title', 'eventName', 'venueName', 'raceNumber', 'comments', 'sailingClass', 'raceType', 'windSource']
      .map((k) => [k, metadata(k)])),
    course: { raceType: pick('raceType', 'Other'), windward: pick('windward', 'single'), leeward: pick('leeward', 'gate'), laps: pick('laps', null),
      finishLeg: pick('finishLeg', 'unknown') },
    nowMs: options.guidedSavedAtMs,
    savedOutputIds: options.guidedSavedOutputIds,
  };
  return { logs: r ? list(r.logIds).map(map) : [...ctx.searchedLogIds], options };
}

// options: documentRef, container, bridge (read, reduce(workspace, action), commit, revisions,
// preview, save, paint, finishBatch, openSaved), context (openLogs() -> [{logId, title, metadata}],
// evidenceLogIds(), sliderRange(), wholeRange(), windAngle(), selectedLine(kind), clearSelection(),
// closePane(), setWindowStatus(text)), randomUUID(), now(), formatTime(ms).
export function createGuidedRaceCutUi(options = {}) {
  const doc = options.documentRef;
  const container = options.container;
  const bridge = options.bridge;
  const context = options.context || {};
  if (!doc || !container || !bridge) throw new Error('The guided race pane requires its container and bridge');
  const randomUUID = options.randomUUID ?? (() => globalThis.crypto.randomUUID());
  const now = options.now ?? (() => Date.now());
  const clock = options.formatTime ?? defaultClock;

  let workspace = { contractName: 'TillerwiseGuidedRaceWorkspace', contractVersion: 1, search: null, drafts: [] };
  let controls = { rangeScope: 'time-selection', windMode: 'set' };
  let searchedLogIds = null;
  let inventory = null;
  let selectedId = null;
  let preview = null;
  let paintResult = null;
  let cursorTs = null;
  let inspectedLogId = null;
  let drawing = null;
  let generation = 0;
  let active = false;
  let statusText = '';

  const el = (tag, attrs = {}, text) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  };
  const button = (action, label, handler, disabled = false) => {
    const b = el('button', { type: 'button', 'data-guided': action }, label);
    b.disabled = Boolean(disabled);
    b.addEventListener('click', () => run(handler));
    return b;
  };

  adoptWindowStyles(doc, '__twGuidedRaceStyles', CSS);
  container.replaceChildren();
  const root = el('div', { class: 'guided-race-pane', 'data-guided': 'pane' });
  const controlsRow = el('div', { class: 'guided-controls' });
  const scopeSelect = el('select', { 'data-guided': 'scope', 'aria-label': 'Search scope' });
  for (const [v, l] of [['time-selection', 'Time selection'], ['whole-logs', 'Whole logs']]) scopeSelect.append(el('option', { value: v }, l));
  const windSelect = el('select', { 'data-guided': 'wind-mode', 'aria-label': 'Wind' });
  for (const [v, l] of [['set', 'Set wind'], ['auto', 'Estimate wind']]) windSelect.append(el('option', { value: v }, l));
  const boatsBox = el('div', { class: 'guided-boats', 'data-guided': 'boats' });
  const findButton = el('button', { type: 'button', 'data-guided': 'find' }, 'Find races');
  const statusLine = el('div', { class: 'guided-status', 'data-guided': 'status', role: 'status' });
  const gunsBox = el('div', { class: 'guided-guns', 'data-guided': 'guns' });
  const draftsBox = el('div', { class: 'guided-drafts', 'data-guided': 'drafts' });
  const editorBox = el('div', { class: 'guided-editor', 'data-guided': 'editor' });
  const boatsResult = el('div', { class: 'guided-per-log', 'data-guided': 'per-log' });
  const canvas = el('canvas', { class: 'guided-preview', 'data-guided': 'preview-canvas', 'aria-label': 'Race preview' });
  canvas.style.width = '100%';
  canvas.style.minWidth = '260px';
  canvas.style.height = '240px';
  const timeInput = el('input', { type: 'range', min: '0', max: '1000', step: '1', 'data-guided': 'preview-time', 'aria-label': 'Preview time' });
  const timeText = el('span', { 'data-guided': 'preview-time-text' });
  const saveButton = el('button', { type: 'button', 'data-guided': 'save' }, 'Save selected');
  controlsRow.append(scopeSelect, windSelect, findButton);
  const previewBox = el('div', { class: 'guided-preview-box' });
  previewBox.append(canvas, timeInput, timeText);
  root.append(controlsRow, boatsBox, statusLine, gunsBox, draftsBox, editorBox, boatsResult, previewBox, saveButton);
  container.append(root);

  const setStatus = (text) => {
    statusText = textOf(text);
    statusLine.textContent = statusText;
  };
  const drafts = () => list(workspace.drafts).filter(isObject);
  const selectedDraft = () => drafts().find((d) => d.id === selectedId) || null;
  const openLogs = () => list(typeof context.openLogs === 'function' ? context.openLogs() : []).filter((l) => l && l.logId);
  const searched = () => {
    const open = openLogs().map((l) => l.logId);
    return searchedLogIds === null ? open : searchedLogIds.filter((id) => open.includes(id));
  };
  const titleOf = (logId) => {
    const log = openLogs().find((l) => l.logId === logId);
    return log ? textOf(log.title || log.logId) : textOf(logId);
  };
  const scope = () => {
    const range = controls.rangeScope === 'whole-logs' ? context.wholeRange?.() : context.sliderRange?.();
    return { fromTsMs: finite(range && range.fromTs) ?? 0, toTsMs: finite(range && range.toTs) ?? 0 };
  };
  const windAngle = () => finite(typeof context.windAngle === 'function' ? context.windAngle() : null);

  // Runs one user action; its failure is the pane's status.
  async function run(handler) {
    try {
      await handler();
    } catch (error) {
      setStatus(hostErrorText(error));
    }
    render();
  }

  // Workspace actions run one after another, each on the workspace that the one before left.
  let queue = Promise.resolve();
  function serially(task) {
    const next = queue.then(task);
    queue = next.catch(() => {});
    return next;
  }
  const reduce = (type, fields = {}) => serially(async () => {
    workspace = await bridge.reduce(workspace, { type, ...fields });
    return workspace;
  });
  const store = (type, fields) => serially(async () => {
    workspace = await bridge.reduce(workspace, { type, ...fields });
    await bridge.commit(workspace);
    return workspace;
  });

  async function requestFor(draft, extra = {}) {
    const revisions = await bridge.revisions();
    return guidedOptions(draft, {
      scope: scope(), windMode: controls.windMode, windAngleDeg: windAngle(), searchedLogIds: searched(),
      evidenceLogIds: typeof context.evidenceLogIds === 'function' ? context.evidenceLogIds() : [], revisions, ...extra,
    });
  }
  // What a preview depends on: the draft's setup and the window's context.
  const signatureOf = (draft) => JSON.stringify({
    draft: draft ? Object.fromEntries(Object.entries(draft).filter(([k]) => !['status', 'reviewedPlanId', 'receipts', 'evidence', 'selected'].includes(k))) : null,
    scope: scope(), windAngle: windAngle(), windMode: controls.windMode, boats: searched(),
  });

  async function inventoryOf(logIds) {
    const { options: opts } = await requestFor(null, { inventoryOnly: true, searchedLogIds: logIds });
    const result = await bridge.preview(logIds, opts);
    if (!isObject(result) || !isObject(result.guided)) throw new Error('The guided search returned no evidence.');
    return result.guided;
  }

  // ---- actions ---------------------------------------------------------------------------------
  async function activate() {
    active = true;
    generation += 1;
    const gen = generation;
    context.clearSelection?.();
    const stored = await bridge.read();
    await serially(async () => { workspace = await bridge.reduce(stored, { type: 'normalize' }); });
    searchedLogIds = null;
    inventory = null;
    preview = null;
    if (!selectedId && drafts().length > 0) selectedId = drafts()[0].id;
    render();
    const all = openLogs().map((l) => l.logId);
    if (all.length === 0) return;
    try {
      const evidence = await inventoryOf(all);
      if (gen !== generation || !active) return;
      await store('resolve', { sources: list(evidence.sources) });
      render();
    } catch {
      // the background inventory only refreshes the drafts' sources
    }
  }

  function deactivate() {
    active = false;
    generation += 1;
    preview = null;
    paintResult = null;
    drawing = null;
  }

  async function find() {
    generation += 1;
    const gen = generation;
    setStatus(GUIDED_TEXT.finding);
    render();
    const logIds = searched();
    const signature = JSON.stringify({ scope: scope(), windMode: controls.windMode, boats: logIds });
    const evidence = await inventoryOf(logIds);
    if (gen !== generation) return;
    await reduce('capture', { evidence });
    await store('resolve', { sources: list(evidence.sources) });
    if (gen !== generation) return;
    inventory = { evidence, signature };
    setStatus(`${list(evidence.startEvents).length} ${GUIDED_TEXT.found}`);
    if (drafts().length === 0) await addRace(null);
    else if (!selectedDraft()) selectDraft(drafts()[0].id);
  }

  async function addRace(gun) {
    if (!inventory) {
      setStatus(GUIDED_TEXT.findFirst);
      return;
    }
    const s = isObject(inventory.evidence.scope) ? inventory.evidence.scope : scope();
    const start = gun ? Number(gun.tsMs) : s.fromTsMs;
    if (!(start < s.toTsMs)) {
      setStatus(GUIDED_TEXT.gunBeyondScope);
      return;
    }
    generation += 1;
    const logs = searched();
    const open = openLogs();
    const first = open.find((l) => l.logId === logs[0]) || open[0] || {};
    const meta = isObject(first.metadata) ? first.metadata : {};
    const n = drafts().length + 1;
    const draft = {
      id: randomUUID(), savedAtMs: now(), logIds: logs, sliderStartTs: start, sliderEndTs: s.toTsMs,
      referenceLogId: logs.find((id) => open.some((l) => l.logId === id)) || (open[0] && open[0].logId) || null,
      startConfirmed: false, windConfirmed: false, windAngleDeg: windAngle(), windMode: controls.windMode,
      windSource: GUIDED_TEXT.defaultWindSource, prestartMinutes: 2, finishMethod: 'reference_updist', startLine: null, finishLine: null,
      recordedGun: gun || null, title: `Race ${n}`, raceNumber: n,
      eventName: textOf(meta.eventName), venueName: textOf(meta.venueName), comments: textOf(meta.comments), raceType: textOf(meta.raceType),
      sailingClass: '__source__', finishLeg: 'unknown', laps: null, windward: 'single', leeward: 'gate',
      lineMode: 'nearest', lineDirection: 'same_reference', lineGeometryMode: 'segment_plus_extension', incompleteLogIds: [],
    };
    await store('add', { draft });
    selectDraft(draft.id);
  }

  function selectDraft(id) {
    selectedId = id;
    preview = null;
    paintResult = null;
    drawing = null;
    const d = selectedDraft();
    cursorTs = d ? finite(d.sliderEndTs) : null;
    if (d && d.needsSourceReview) setStatus(GUIDED_TEXT.sourceReview);
  }

  async function edit(patch) {
    const d = selectedDraft();
    if (!d) return;
    generation += 1;
    await store('edit', { draftId: d.id, patch: coupledPatch(patch) });
    preview = null;
    paintResult = null;
    setStatus(GUIDED_TEXT.setupChanged);
  }

  async function plan(review) {
    const d = selectedDraft();
    if (!d) return;
    if (d.needsSourceReview) {
      setStatus(GUIDED_TEXT.sourcesMissing);
      return;
    }
    generation += 1;
    const gen = generation;
    const signature = signatureOf(d);
    const { logs, options: opts } = await requestFor(d);
    const result = await bridge.preview(logs, opts);
    if (gen !== generation) return;
    const evidence = isObject(result) && isObject(result.guided) ? result.guided : null;
    if (!evidence) throw new Error('The guided plan returned no evidence.');
    preview = { draftId: d.id, signature, evidence, plan: result };
    if (review && evidence.canSave === true) {
      await store('review', { draftId: d.id, evidence });
      if (gen !== generation) return;
      preview = { ...preview, signature: signatureOf(selectedDraft()) };
      setStatus(GUIDED_TEXT.reviewed);
    } else {
      setStatus(GUIDED_TEXT.previewReady);
    }
    paintPreview();
  }

  const previewCurrent = () => {
    const d = selectedDraft();
    return Boolean(preview && d && preview.draftId === d.id && preview.signature === signatureOf(d));
  };

  async function saveSelected() {
    generation += 1;
    const gen = generation;
    const chosen = drafts().filter((d) => d.selected && d.status !== 'saved' && d.reviewedPlanId);
    if (chosen.length === 0) {
      setStatus(GUIDED_TEXT.reviewFirst);
      return;
    }
    let message = GUIDED_TEXT.allSaved;
    try {
      for (const d of chosen) {
        if (!active) {
          message = null;
          break;
        }
        const signature = signatureOf(d);
        const { logs, options: opts } = await requestFor(d, { reviewedPlanId: d.reviewedPlanId });
        opts.guided.isCurrent = () => gen === generation && active && signatureOf(drafts().find((x) => x.id === d.id)) === signature;
        const result = (await bridge.save(logs, opts)) || {};
        if (gen !== generation) {
          message = null;
          break;
        }
        const receipts = list(result.receipts);
        const kept = receipts.filter((r) => r && (r.ok || r.existing));
        const failed = Number(result.failed) || receipts.filter((r) => r && !r.ok && !r.existing).length;
        if (result.ok === false && kept.length === 0) {
          message = textOf(result.error || result.reason || GUIDED_TEXT.noneSaved);
          break;
        }
        await store('saved', { draftId: d.id, receipts, failureCount: failed });
        if (failed > 0) {
          const added = Number(result.added) || receipts.filter((r) => r && r.ok && !r.existing).length;
          message = `${textOf(d.title)}: saved ${added}; ${failed} failed. ${textOf(result.error) || GUIDED_TEXT.retryHint}`;
          break;
        }
      }
    } finally {
      if (message !== null) setStatus(message);
      await bridge.finishBatch();
    }
  }

  async function openSaved() {
    const d = selectedDraft();
    if (!d) return;
    try {
      await bridge.openSaved(list(d.receipts));
    } catch (error) {
      context.setWindowStatus?.(hostErrorText(error));
      throw error;
    }
    context.closePane?.();
  }

  // ---- painting --------------------------------------------------------------------------------
  // One paint at a time; requests while one runs make one more paint after it.
  let painting = null;
  let paintAgain = false;
  function paintPreview() {
    if (painting) {
      paintAgain = true;
      return painting;
    }
    painting = paintOnce().finally(() => {
      painting = null;
      if (paintAgain) {
        paintAgain = false;
        paintPreview();
      }
    });
    return painting;
  }

  async function paintOnce() {
    const d = selectedDraft();
    if (!preview || !d || typeof bridge.paint !== 'function') return;
    const gen = generation;
    const ev = preview.evidence;
    const s = isObject(ev.scope) ? ev.scope : scope();
    if (cursorTs === null) cursorTs = finite(d.sliderEndTs) ?? s.toTsMs;
    const logIds = list(ev.perLog).map((p) => p.logId).filter(Boolean);
    canvas.hidden = false;
    let painted = null;
    try {
      painted = await bridge.paint({ canvas, logIds: logIds.length ? logIds : list(d.logIds), scope: s,
        sourceRangesByLog: ev.scopeSourceRangesByLog || {}, cursorTsMs: cursorTs,
        windAngleDeg: finite(ev.wind && ev.wind.directionDeg) ?? finite(d.windAngleDeg) });
    } catch (error) {
      setStatus(hostErrorText(error));
      return;
    }
    if (gen !== generation || !painted) return;
    paintResult = painted;
    paintOverlay(d, ev, painted);
    renderPerLog();
  }

  function paintOverlay(d, ev, painted) {
    const ctx = canvas.getContext && canvas.getContext('2d');
    const toPixel = painted.toPixel;
    if (!ctx || typeof toPixel !== 'function') return;
    const scale = Number(painted.projection && painted.projection.scale) || 1;
    ctx.save();
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    const segment = (value, color) => {
      if (!isObject(value) || !isObject(value.port) || !isObject(value.stbd)) return;
      const a = toPixel(value.port);
      const b = toPixel(value.stbd);
      ctx.strokeStyle = color;
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
    };
    const dot = (point, color, radius, ring) => {
      if (!isObject(point) || finite(point.lat) === null || finite(point.lon) === null) return;
      const p = toPixel(point);
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(p.x, p.y, radius, 0, Math.PI * 2);
      ctx.fill();
      if (ring) {
        ctx.strokeStyle = ring;
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.arc(p.x, p.y, radius + 3, 0, Math.PI * 2);
        ctx.stroke();
      }
    };
    segment(d.startLine, COLORS.start);
    segment(d.finishLine, COLORS.finish);
    segment(ev.referenceBoundary, COLORS.finish);
    for (const entry of list(ev.perLog)) {
      if (!isObject(entry)) continue;
      const inspected = entry.logId === inspectedLogId;
      dot(entry.startPoint, COLORS.start, 4, entry.startPoint && entry.startPoint.estimated ? COLORS.incomplete : null);
      const endColor = entry.status === 'incomplete' ? COLORS.incomplete : COLORS.finish;
      const ring = inspected ? COLORS.inspect : (entry.endPoint && entry.endPoint.estimated ? COLORS.incomplete : null);
      dot(entry.endPoint, endColor, inspected ? 7 : 4, ring);
    }
    if (drawing && drawing.first) dot(drawing.first, COLORS.inspect, 4, null);
    ctx.restore();
  }

  canvas.addEventListener('click', (event) => run(async () => {
    if (!drawing || !paintResult || typeof paintResult.toLatLon !== 'function') return;
    const rect = canvas.getBoundingClientRect();
    const point = paintResult.toLatLon(event.clientX - rect.left, event.clientY - rect.top);
    if (!drawing.first) {
      drawing = { ...drawing, first: point };
      paintPreview();
      return;
    }
    const key = drawing.kind;
    const value = { port: drawing.first, stbd: point };
    drawing = null;
    await edit({ [key]: value });
  }));

  timeInput.addEventListener('input', () => {
    const d = selectedDraft();
    const s = preview && isObject(preview.evidence.scope) ? preview.evidence.scope : null;
    if (!d || !s) return;
    cursorTs = s.fromTsMs + ((s.toTsMs - s.fromTsMs) * Number(timeInput.value)) / 1000;
    timeText.textContent = clock(cursorTs);
    paintPreview();
  });

  // ---- rendering -------------------------------------------------------------------------------
  function renderControls() {
    scopeSelect.value = controls.rangeScope;
    windSelect.value = controls.windMode;
    const chosen = searched();
    boatsBox.replaceChildren(...openLogs().map((log) => {
      const label = el('label');
      const box = el('input', { type: 'checkbox', 'data-guided-boat': log.logId });
      box.checked = chosen.includes(log.logId);
      box.addEventListener('change', () => {
        const next = openLogs().map((l) => l.logId).filter((id) => (id === log.logId ? box.checked : chosen.includes(id)));
        searchedLogIds = next;
        inventory = null;
        generation += 1;
        render();
      });
      label.append(box, el('span', {}, textOf(log.title || log.logId)));
      return label;
    }));
    findButton.disabled = chosen.length === 0;
  }

  function renderGuns() {
    if (!inventory) {
      gunsBox.replaceChildren();
      return;
    }
    const rows = [el('div', { class: 'guided-heading' }, 'Recorded guns')];
    for (const gun of list(inventory.evidence.startEvents).filter(isObject)) {
      const row = el('div', { class: 'guided-gun', 'data-guided-gun': textOf(gun.id) });
      row.append(el('span', {}, `${clock(Number(gun.tsMs))} \u00b7 ${titleOf(gun.sourceLogId)}${gun.participantName ? ` (${gun.participantName})` : ''}`),
        button('add-gun', 'Add race', () => addRace(gun)));
      rows.push(row);
    }
    rows.push(button('add', 'Add race without a gun', () => addRace(null)));
    gunsBox.replaceChildren(...rows);
  }

  function renderDrafts() {
    const items = drafts().map((d) => {
      const row = el('div', { class: `guided-draft${d.id === selectedId ? ' selected' : ''}`, 'data-guided-draft': d.id, 'data-status': textOf(d.status) });
      const pick = el('button', { type: 'button', 'data-guided': 'select-draft' }, `${textOf(d.title)} \u00b7 ${clock(Number(d.sliderStartTs))} \u00b7 ${textOf(d.status)}`);
      pick.addEventListener('click', () => run(async () => selectDraft(d.id)));
      row.append(pick);
      return row;
    });
    draftsBox.replaceChildren(...items);
  }

  function field(label, input) {
    const l = el('label', { class: 'guided-field' });
    l.append(el('span', {}, label), input);
    return l;
  }
  function select(key, value, choices) {
    const s = el('select', { 'data-guided-field': key });
    for (const [v, l] of choices) s.append(el('option', { value: v }, l));
    s.value = textOf(value);
    s.addEventListener('change', () => run(() => edit({ [key]: key === 'laps' ? (s.value === '' ? null : Number(s.value)) : s.value })));
    return s;
  }
  function input(key, value, type = 'text', parse = (v) => v) {
    const i = el('input', { type, 'data-guided-field': key });
    i.value = value === null || value === undefined ? '' : String(value);
    i.addEventListener('change', () => run(() => edit({ [key]: parse(i.value) })));
    return i;
  }
  function check(key, value, label) {
    const i = el('input', { type: 'checkbox', 'data-guided-field': key });
    i.checked = Boolean(value);
    i.addEventListener('change', () => run(() => edit({ [key]: i.checked })));
    return field(label, i);
  }

  function renderEditor() {
    const d = selectedDraft();
    if (!d) {
      editorBox.replaceChildren();
      return;
    }
    const saved = d.status === 'saved';
    const index = drafts().findIndex((x) => x.id === d.id);
    const number = (v) => (v === '' ? null : Number(v));
    const gun = el('span', { 'data-guided': 'gun-time' }, clock(Number(d.sliderStartTs)));
    const estimate = preview && preview.draftId === d.id ? finite(preview.evidence.wind && preview.evidence.wind.directionDeg) : null;
    const boats = el('div', { class: 'guided-race-boats' });
    for (const log of openLogs()) {
      const box = el('input', { type: 'checkbox', 'data-guided-race-boat': log.logId });
      box.checked = list(d.logIds).includes(log.logId);
      box.addEventListener('change', () => run(() => edit({ logIds: openLogs().map((l) => l.logId)
        .filter((id) => (id === log.logId ? box.checked : list(d.logIds).includes(id))) })));
      const l = el('label');
      l.append(box, el('span', {}, textOf(log.title || log.logId)));
      boats.append(l);
    }
    const fields = el('fieldset', { class: 'guided-fields' });
    fields.disabled = saved;
    fields.append(
      field('Title', input('title', d.title)),
      field('Race number', input('raceNumber', d.raceNumber, 'number', number)),
      field('Start', gun),
      button('snap-minute', 'Snap to whole minute', () => edit({ sliderStartTs: Math.round(Number(d.sliderStartTs) / 60000) * 60000 })),
      check('startConfirmed', d.startConfirmed, 'Gun time confirmed'),
      field('End', el('span', { 'data-guided': 'end-time' }, clock(Number(d.sliderEndTs)))),
      field('Wind mode', select('windMode', d.windMode, [['set', 'Set'], ['auto', 'Estimate']])),
      field('Wind direction', input('windAngleDeg', d.windAngleDeg, 'number', number)),
      check('windConfirmed', d.windConfirmed, 'Wind confirmed'),
      button('use-estimate', 'Use estimated direction', () => edit({ windAngleDeg: estimate, windConfirmed: true, windSource: GUIDED_TEXT.estimatedWindSource }),
        d.windMode !== 'auto' || estimate === null),
      field('Wind source', el('span', { 'data-guided': 'wind-source' }, textOf(d.windSource))),
      field('Prestart (min)', input('prestartMinutes', d.prestartMinutes, 'number', number)),
      field('End by', select('finishMethod', d.finishMethod, [['reference_updist', 'Reference boat progress'], ['start_line', 'Start line'], ['finish_line', 'Finish line']])),
      field('Reference boat', select('referenceLogId', d.referenceLogId, openLogs().map((l) => [l.logId, textOf(l.title || l.logId)]))),
      field('Race type', select('raceType', d.raceType || 'Other', [['WW/LW', 'WW/LW'], ['Other', 'Other']])),
      field('Windward', select('windward', d.windward, [['single', 'Mark'], ['offset', 'Mark and offset'], ['gate', 'Gate']])),
      field('Leeward', select('leeward', d.leeward, [['gate', 'Gate'], ['single', 'Mark']])),
      field('Laps', select('laps', d.laps === null || d.laps === undefined ? '' : d.laps, [['', 'Unknown'], ...Array.from({ length: 12 }, (_, i) => [String(i + 1), String(i + 1)])])),
      field('Finish leg', select('finishLeg', d.finishLeg, [['unknown', 'Unknown'], ['downwind', 'Downwind'], ['upwind', 'Upwind'], ['reaching', 'Reaching']])),
      field('Boats', boats),
      button('copy-previous', 'Copy previous setup (unreviewed)', () => {
        const before = drafts()[index - 1];
        return edit(Object.fromEntries(COPIED_SETUP.map((k) => [k, before[k] ?? null])));
      }, index <= 0),
      button('use-start-time', 'Use this time for start', () => edit({ sliderStartTs: cursorTs }), cursorTs === null),
      button('use-end-time', 'Use this time for endpoint', () => edit({ sliderEndTs: cursorTs }), cursorTs === null),
      button('use-start-line', 'Use selected recorded start line', () => edit({ startLine: context.selectedLine?.('start') ?? null })),
      button('use-finish-line', 'Use selected recorded finish line', () => edit({ finishLine: context.selectedLine?.('finish') ?? null })),
      button('no-line', 'No line', () => edit({ startLine: null })),
      button('draw-start', 'Draw start line', async () => { drawing = { kind: 'startLine', first: null }; }, !paintResult),
      button('draw-finish', 'Draw finish line', async () => { drawing = { kind: 'finishLine', first: null }; }, !paintResult),
    );
    const actions = el('div', { class: 'guided-actions' });
    const canReview = previewCurrent() && preview.evidence.canSave === true;
    actions.append(
      button('preview', 'Preview boundaries', () => plan(false), saved),
      button('review', 'Review race', () => plan(true), saved || !canReview),
      button('open-saved', 'Open saved race', openSaved, !list(d.receipts).some((r) => r && (r.ok || r.existing))),
    );
    editorBox.replaceChildren(fields, actions);
  }

  function renderPerLog() {
    const d = selectedDraft();
    if (!d || !preview || preview.draftId !== d.id) {
      boatsResult.replaceChildren();
      canvas.hidden = true;
      timeInput.hidden = true;
      return;
    }
    canvas.hidden = false;
    timeInput.hidden = false;
    const ev = preview.evidence;
    const s = isObject(ev.scope) ? ev.scope : null;
    if (s && cursorTs !== null && s.toTsMs > s.fromTsMs) timeInput.value = String(Math.round(((cursorTs - s.fromTsMs) / (s.toTsMs - s.fromTsMs)) * 1000));
    timeText.textContent = clock(cursorTs);
    const color = (logId) => (paintResult && paintResult.colors && paintResult.colors[logId]) || '';
    const rows = list(ev.perLog).filter(isObject).map((entry) => {
      const row = el('div', { class: 'guided-log', 'data-guided-log': textOf(entry.logId), 'data-status': textOf(entry.status) });
      const name = el('button', { type: 'button', 'data-guided': 'inspect' }, `\u25A0 ${titleOf(entry.logId)}`);
      if (color(entry.logId)) name.style.color = color(entry.logId);
      name.addEventListener('click', () => {
        inspectedLogId = entry.logId;
        cursorTs = finite(entry.endTs);
        paintPreview();
      });
      row.append(name, el('span', {}, `${clock(Number(entry.startTs))} \u2192 ${clock(Number(entry.endTs))}`),
        el('span', {}, textOf(entry.endSource)), el('span', {}, textOf(entry.status)));
      if (textOf(entry.endSource).startsWith('last_available')) {
        const box = el('input', { type: 'checkbox', 'data-guided': 'incomplete' });
        box.checked = list(d.incompleteLogIds).includes(entry.logId);
        box.addEventListener('change', () => run(() => edit({ incompleteLogIds: box.checked
          ? [...new Set([...list(d.incompleteLogIds), entry.logId])] : list(d.incompleteLogIds).filter((id) => id !== entry.logId) })));
        const l = el('label');
        l.append(box, el('span', {}, GUIDED_TEXT.incomplete));
        row.append(l);
      }
      const gap = isObject(entry.finishGap) ? entry.finishGap : null;
      if (gap && gap.requiresDecision) {
        const current = list(d.gapDecisions).find((g) => g && g.key === gap.key);
        const s2 = el('select', { 'data-guided': 'gap-decision' });
        s2.append(el('option', { value: '' }, 'Choose the boundary'));
        for (const c of GAP_CHOICES) s2.append(el('option', { value: c }, c));
        s2.value = current ? textOf(current.choice) : '';
        s2.addEventListener('change', () => run(() => edit({ gapDecisions: [...list(d.gapDecisions).filter((g) => g && g.key !== gap.key),
          ...(s2.value ? [{ key: gap.key, choice: s2.value }] : [])] })));
        row.append(s2);
      }
      return row;
    });
    for (const skipped of list(ev.skipped).filter(isObject)) {
      rows.push(el('div', { class: 'guided-log skipped', 'data-guided-skipped': textOf(skipped.logId) },
        `${titleOf(skipped.logId)}: ${textOf(skipped.reason || skipped.message)}`));
    }
    rows.push(el('div', { class: 'guided-start-status', 'data-guided': 'start-status' }, textOf(ev.startStatus)));
    boatsResult.replaceChildren(...rows);
  }

  function render() {
    renderControls();
    renderGuns();
    renderDrafts();
    renderEditor();
    renderPerLog();
    saveButton.disabled = !drafts().some((d) => d.selected && d.status !== 'saved');
    statusLine.textContent = statusText;
  }

  const changeControl = (patch) => {
    controls = { ...controls, ...patch };
    generation += 1;
    if (inventory) {
      inventory = null;
      setStatus(GUIDED_TEXT.scopeChanged);
    }
    render();
  };
  scopeSelect.addEventListener('change', () => changeControl({ rangeScope: scopeSelect.value }));
  windSelect.addEventListener('change', () => changeControl({ windMode: windSelect.value }));
  findButton.addEventListener('click', () => run(find));
  saveButton.addEventListener('click', () => run(saveSelected));
  render();

  return Object.freeze({
    activate: () => run(activate),
    deactivate,
    cancel: deactivate,
    find: () => run(find),
    addRace: (gun) => run(() => addRace(gun ?? null)),
    selectDraft: (id) => run(async () => selectDraft(id)),
    edit: (patch) => run(() => edit(patch)),
    preview: () => run(() => plan(false)),
    review: () => run(() => plan(true)),
    saveSelected: () => run(saveSelected),
    setCursor: (ts) => { cursorTs = finite(ts); render(); },
    getWorkspace: () => JSON.parse(JSON.stringify(workspace)),
    getStatus: () => statusText,
    getPreview: () => (preview ? JSON.parse(JSON.stringify(preview.evidence)) : null),
    isPreviewCurrent: previewCurrent,
    dispose: () => { deactivate(); container.replaceChildren(); },
  });
}
