// The standalone course viewer: loads race XML files (picked or dropped), saved courses of the
// library or the latest geometry of the race XML service, and draws the course over a map tile
// underlay with its layers, the 100 m grid, gates with bias and the start line; keeps the
// upwind/downwind mode, the course mode, the port-tack measurement (its points, readiness and
// durations), and saves PNG screenshots or sends them to the messaging export. Every name is set
// as text.
import { boundaryLayerKey, createAppSailGpXmlUtils, hasCourseGeometry, joinLatestGeometryWithRacePlan, markLayerKey, nextTask, runInSlices, windAxisFromMarks } from './sailgp-xml-utils.js';
import { createSailGpXmlCourseLibrary } from './course-library.js';
import { VIEWER_SEA_COLOR, courseDrawing, createCourseView, xmlScreenshotFileName } from './xml-viewer-renderer.js';
import { haversineM } from '../../../shared/geo-distance.js';
import { createExportServices } from '../../../shared/export/export-module.js';
import { readServiceHosts } from '../../../shared/service-hosts.js';

export const PORT_TACK_POINTS = Object.freeze(['From2', 'Tack', 'To2']);
// The boat speed and tack time the durations are measured with until the user sets others.
export const PORT_TACK_DEFAULTS = Object.freeze({ speedKn: 25, tackSeconds: 6 });
const KNOT_MPS = 1852 / 3600;
export const ROUTING_NOTE = 'Polar VMG routing and ETA are not part of this build.';

// m:ss.s of a duration in seconds.
export function formatPortTackDuration(seconds) {
  const tenths = Math.round(Math.max(0, seconds) * 10);
  const minutes = Math.floor(tenths / 600);
  const rest = (tenths - minutes * 600) / 10;
  return `${minutes}:${rest.toFixed(1).padStart(4, '0')}`;
}

// The port-tack durations in seconds: the approach from From2 to the tack and the departure from
// the tack to To2 at the boat speed, the tack itself, and their total. Null until all three
// points are set, or without a positive speed and a tack time of at least 0.
export function portTackDurations(points, { speedKn = PORT_TACK_DEFAULTS.speedKn, tackSeconds = PORT_TACK_DEFAULTS.tackSeconds } = {}) {
  const [from, tack, to] = PORT_TACK_POINTS.map((name) => points?.[name]);
  const speed = Number(speedKn) * KNOT_MPS;
  const turn = Number(tackSeconds);
  if (!from || !tack || !to || !(speed > 0) || !(turn >= 0)) return null;
  const leg = (a, b) => haversineM(a.lat, a.lon, b.lat, b.lon) / speed;
  const approach = leg(from, tack);
  const departure = leg(tack, to);
  if (!Number.isFinite(approach) || !Number.isFinite(departure)) return null;
  return { approach, tack: turn, departure, total: approach + turn + departure };
}
const LAYER_SLICE_MS = 6;
const LAYER_CHUNK_ROWS = 40;
// A layer row's height (its checkbox and the checkbox's margins): what a chunk of rows out of
// sight keeps for each of them until it is laid out.
const LAYER_ROW_PX = 19;
export const DEFAULT_VIEWER_STATE = Object.freeze({
  mode: 'uw', upwindAngleDeg: 45, downwindAngleDeg: 135, courseMode: 'race', mapStyle: 'nautical',
  showExclusionZones: true, showGrid: true, useLatestService: true,
});

// The port-tack measurement's readiness: {ready, set, missing, durations, text}; once From2, Tack
// and To2 are set, the total, approach, tack and departure durations at `measure`'s speed.
export function portTackReadiness(points, measure = PORT_TACK_DEFAULTS) {
  const set = PORT_TACK_POINTS.filter((name) => points?.[name]);
  const missing = PORT_TACK_POINTS.filter((name) => !points?.[name]);
  if (missing.length === 0) {
    const durations = portTackDurations(points, measure);
    if (!durations) return { ready: false, set, missing, durations: null, text: 'Not ready: set a boat speed above 0 kn and a tack time of 0 s or more.' };
    const f = formatPortTackDuration;
    return { ready: true, set, missing, durations,
      text: `Total ${f(durations.total)} · approach ${f(durations.approach)} · tack ${f(durations.tack)} · departure ${f(durations.departure)}` };
  }
  return { ready: false, set, missing, durations: null,
    text: `Not ready: ${missing.join(', ')} ${missing.length === 1 ? 'is' : 'are'} missing${set.length ? ` (set: ${set.join(', ')})` : ''}.` };
}

const STYLE_LABELS = Object.freeze({ nautical: 'Nautical', light: 'Light', street: 'Street', satellite: 'Satellite',
  satelliteseamarks: 'Satellite + seamarks', ocean: 'Ocean', topo: 'Topographic' });

const STYLES = `
.xmlv{display:flex;flex-direction:column;height:100%;font:12px system-ui,sans-serif;color:#e7edf2;background:#0b1014}
.xmlv-bar{display:flex;flex-wrap:wrap;gap:6px;align-items:center;padding:6px 8px;border-bottom:1px solid rgba(255,255,255,.14)}
.xmlv-bar label{display:inline-flex;gap:4px;align-items:center}
.xmlv-bar select,.xmlv-bar button,.xmlv-side button{font:inherit;background:#121a21;color:inherit;border:1px solid rgba(255,255,255,.2);border-radius:4px;padding:2px 6px}
.xmlv-main{flex:1;display:flex;min-height:0}
.xmlv-stage{flex:1;position:relative;min-width:0}
.xmlv-stage canvas{position:absolute;inset:0;width:100%;height:100%}
.xmlv-stage.drop{outline:2px dashed #4fc3f7;outline-offset:-6px}
.xmlv-empty{position:absolute;inset:0;display:flex;align-items:center;justify-content:center;color:#9fb0bf;pointer-events:none}
.xmlv-empty[hidden]{display:none}
.xmlv-side{width:240px;overflow:auto;padding:8px;border-left:1px solid rgba(255,255,255,.14);display:flex;flex-direction:column;gap:6px}
.xmlv-side h3{font-size:12px;margin:6px 0 2px}
.xmlv-layer{display:flex;gap:6px;align-items:center}
.xmlv-layer-chunk{content-visibility:auto}
.xmlv-swatch{width:10px;height:10px;border-radius:2px;display:inline-block}
.xmlv-status{color:#9fb0bf;min-height:1.2em}
.xmlv-measure{display:flex;flex-direction:column;gap:4px}
.xmlv-measure input{font:inherit;background:#121a21;color:inherit;border:1px solid rgba(255,255,255,.2);border-radius:4px;padding:2px 4px;width:9em}
.xmlv-attr{position:absolute;right:4px;bottom:2px;font-size:10px;color:#dceef2;text-shadow:0 0 3px #000;pointer-events:none}
`;

// options: documentRef, root (the element the viewer fills), utils, library, mapRuntime,
// tileSources, serviceOrigin, fetch, indexedDB, devicePixelRatio.
export function createSailGpXmlSubsystem(options = {}) {
  const doc = options.documentRef ?? globalThis.document;
  const win = doc.defaultView ?? globalThis;
  const root = options.root;
  const utils = options.utils ?? createAppSailGpXmlUtils({ fetch: options.fetch, serviceOrigin: options.serviceOrigin, proxyPrefix: '',
    DOMParser: win.DOMParser });
  const library = options.library ?? createSailGpXmlCourseLibrary({ indexedDB: options.indexedDB ?? win.indexedDB });
  const mapRuntime = options.mapRuntime ?? null;
  const tileSources = options.tileSources ?? mapRuntime?.tileSources ?? null;
  const state = { ...DEFAULT_VIEWER_STATE, course: null, courseName: '', courseText: '', points: {}, picking: null, hidden: new Set(), groups: [],
    portTack: { ...PORT_TACK_DEFAULTS } };
  // The messaging export of the screenshots: its credentials are kept in memory only.
  const exportServices = options.exportServices ?? createExportServices({ saveFile: async () => false, documentRef: doc,
    fetchImpl: options.fetch ?? win.fetch?.bind(win), serviceHosts: readServiceHosts(doc) });
  let status = '';
  let mapGeneration = 0;
  const maps = new Map();

  const el = (tag, attrs = {}, text) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  };
  try {
    const sheet = new win.CSSStyleSheet();
    sheet.replaceSync(STYLES);
    doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
  } catch {
    // styles are cosmetic
  }

  // ---- skeleton ----------------------------------------------------------------------------------
  const fileInput = el('input', { type: 'file', accept: '.xml,application/xml,text/xml', multiple: '', 'data-xmlv': 'file', 'aria-label': 'Open XML files' });
  const savedSelect = el('select', { 'data-xmlv': 'saved', 'aria-label': 'Saved courses' });
  const loadSaved = el('button', { type: 'button', 'data-xmlv': 'load-saved' }, 'Load saved');
  const saveCourse = el('button', { type: 'button', 'data-xmlv': 'save' }, 'Save course');
  const latest = el('button', { type: 'button', 'data-xmlv': 'latest' }, 'Latest XML');
  const modeSelect = el('select', { 'data-xmlv': 'mode', 'aria-label': 'Mode' });
  modeSelect.append(el('option', { value: 'uw' }, 'Upwind'), el('option', { value: 'dw' }, 'Downwind'));
  const courseModeSelect = el('select', { 'data-xmlv': 'course-mode', 'aria-label': 'Course mode' });
  courseModeSelect.append(el('option', { value: 'race' }, 'Race course'), el('option', { value: 'start' }, 'Start course'));
  const styleSelect = el('select', { 'data-xmlv': 'map-style', 'aria-label': 'Map style' });
  for (const [value, label] of Object.entries(STYLE_LABELS)) styleSelect.append(el('option', { value }, label));
  const zones = el('input', { type: 'checkbox', 'data-xmlv': 'zones' });
  const grid = el('input', { type: 'checkbox', 'data-xmlv': 'grid' });
  const shot = el('button', { type: 'button', 'data-xmlv': 'screenshot' }, 'Screenshot');
  const send = el('button', { type: 'button', 'data-xmlv': 'send-screenshot', title: 'Send the screenshot to Telegram' }, 'Send screenshot');
  const token = el('input', { type: 'password', autocomplete: 'off', spellcheck: 'false', placeholder: 'Telegram bot token', 'data-xmlv': 'telegram-token',
    'aria-label': 'Telegram bot token' });
  const chat = el('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: 'Telegram chat', 'data-xmlv': 'telegram-chat',
    'aria-label': 'Telegram chat' });
  const speedInput = el('input', { type: 'number', min: '0.1', step: '0.5', 'data-xmlv': 'port-tack-speed', 'aria-label': 'Boat speed (kn)' });
  const tackInput = el('input', { type: 'number', min: '0', step: '0.5', 'data-xmlv': 'port-tack-seconds', 'aria-label': 'Tack (s)' });
  const labelled = (text, control) => {
    const l = el('label');
    l.append(control, doc.createTextNode(` ${text}`));
    return l;
  };
  const bar = el('div', { class: 'xmlv-bar' });
  bar.append(fileInput, savedSelect, loadSaved, saveCourse, latest, modeSelect, courseModeSelect, styleSelect,
    labelled('Exclusion zones', zones), labelled('100 m grid', grid), shot, send);
  const stage = el('div', { class: 'xmlv-stage', 'data-xmlv': 'stage' });
  const canvas = el('canvas', { 'data-xmlv': 'canvas', 'aria-label': 'Course' });
  const empty = el('div', { class: 'xmlv-empty' }, 'Open or drop a course XML file, or load a saved course.');
  const attribution = el('div', { class: 'xmlv-attr', 'data-xmlv': 'attribution' });
  stage.append(canvas, empty, attribution);
  const side = el('div', { class: 'xmlv-side' });
  const statusLine = el('div', { class: 'xmlv-status', role: 'status', 'data-xmlv': 'status' });
  const info = el('div', { 'data-xmlv': 'info' });
  const layersBox = el('div', { 'data-xmlv': 'layers' });
  const pointsBox = el('div', { 'data-xmlv': 'points' });
  const readiness = el('div', { class: 'xmlv-status', 'data-xmlv': 'readiness' });
  const measureBox = el('div', { class: 'xmlv-measure' });
  const field = (text, control) => {
    const l = el('label', { class: 'xmlv-layer' }, text);
    l.append(control);
    return l;
  };
  measureBox.append(field('Boat speed (kn) ', speedInput), field('Tack (s) ', tackInput));
  const routing = el('div', { class: 'xmlv-status', 'data-xmlv': 'routing' }, ROUTING_NOTE);
  const messaging = el('div', { class: 'xmlv-measure' });
  messaging.append(token, chat);
  side.append(statusLine, el('h3', {}, 'Course'), info, el('h3', {}, 'Layers'), layersBox, el('h3', {}, 'Port-tack measurement'), pointsBox, measureBox,
    readiness, routing, el('h3', {}, 'Telegram'), messaging);
  const main = el('div', { class: 'xmlv-main' });
  main.append(stage, side);
  const shell = el('div', { class: 'xmlv' });
  shell.append(bar, main);
  root.replaceChildren(shell);

  function setStatus(text) {
    status = String(text ?? '');
    statusLine.textContent = status;
  }

  // ---- drawing ----------------------------------------------------------------------------------
  // The stage's size as its resize observer last told it (measured only before that): a drawing
  // then forces no layout of the page.
  let stageSize = null;
  function viewSize() {
    const rect = stageSize ?? stage.getBoundingClientRect();
    return { width: Math.max(1, Math.round(rect.width)), height: Math.max(1, Math.round(rect.height)) };
  }
  const settings = () => ({ showGrid: state.showGrid, showExclusionZones: state.showExclusionZones, hiddenLayers: state.hidden,
    boundaryKey: boundaryLayerKey, markKey: markLayerKey,
    points: PORT_TACK_POINTS.filter((n) => state.points[n]).map((n) => ({ name: n, ...state.points[n] })) });
  const underlays = () => (tileSources?.xmlUnderlays?.[state.mapStyle] ?? []);
  let lastView = null;
  let lastDrawn = null;

  // Each drawing is made on a canvas of its own in slices of the main thread (a course of thousands
  // of marks takes longer than a frame), then copied onto the stage's canvas at once: the stage
  // shows the last whole drawing meanwhile. A later drawing stops an earlier one; answers a
  // promise of what was drawn (undefined when a later drawing stopped it).
  const back = el('canvas');
  let drawing = 0;
  function render() {
    const mine = (drawing += 1);
    const { width, height } = viewSize();
    const dpr = Math.max(1, Number(options.devicePixelRatio ?? win.devicePixelRatio) || 1);
    back.width = Math.round(width * dpr);
    back.height = Math.round(height * dpr);
    const ctx = back.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.fillStyle = VIEWER_SEA_COLOR;
    ctx.fillRect(0, 0, width, height);
    const { course } = state;
    const view = course ? createCourseView(course, width, height, { showExclusionZones: state.showExclusionZones }) : null;
    const texts = [];
    if (view && mapRuntime) {
      underlays().forEach((source, index) => {
        const request = view.mapRequest(source, index === 0 ? VIEWER_SEA_COLOR : 'rgba(0,0,0,0)');
        const key = mapRuntime.planMap(request).key;
        const ready = maps.get(`${index}|${key}`);
        if (ready?.bitmap) {
          ctx.drawImage(ready.bitmap, 0, 0, width, height);
          if (ready.attribution) texts.push(ready.attribution);
        } else if (!ready) requestMap(index, key, request);
      });
    }
    const steps = courseDrawing(ctx, course, view, { ...settings(), windAxisDeg: courseWindAxis() });
    const stale = () => mine !== drawing;
    return runInSlices(steps, { stopped: stale }).then((drawn) => {
      if (stale()) return undefined;
      canvas.width = back.width;
      canvas.height = back.height;
      canvas.getContext('2d').drawImage(back, 0, 0);
      empty.hidden = Boolean(course);
      lastView = view;
      attribution.textContent = [...new Set(texts)].join(' · ');
      lastDrawn = drawn;
      return drawn;
    });
  }

  function requestMap(index, key, request) {
    const id = `${index}|${key}`;
    maps.set(id, { pending: true });
    const mine = mapGeneration;
    mapRuntime.prepareProjectionMap(request).then((result) => {
      if (mine !== mapGeneration) return;
      maps.set(id, { bitmap: result.status === 'ready' ? result.bitmap : null, attribution: result.attribution, status: result.status });
      if (result.status === 'ready') render();
    }, () => maps.set(id, { bitmap: null, status: 'error' }));
  }

  function courseWindAxis() {
    const c = state.course;
    if (!c) return null;
    return Number.isFinite(c.windAxisDeg) ? c.windAxisDeg : windAxisFromMarks(c.marks);
  }

  // ---- side panel -----------------------------------------------------------------------------------
  function renderSide() {
    const c = state.course;
    info.replaceChildren();
    if (c) {
      const axis = courseWindAxis();
      const rows = [
        ['Name', state.courseName || '-'], ['Race id', c.raceId ?? '-'],
        ['Wind axis', Number.isFinite(axis) ? `${Math.round(axis)}\u00b0` : '-'], ['Start', c.raceStartTime ?? '-'],
        ['Mode', `${state.mode === 'dw' ? 'downwind' : 'upwind'} ${state.mode === 'dw' ? state.downwindAngleDeg : state.upwindAngleDeg}\u00b0`],
      ];
      for (const [k, v] of rows) info.append(el('div', {}, `${k}: ${v}`));
    }
    pointsBox.replaceChildren();
    for (const name of PORT_TACK_POINTS) {
      const button = el('button', { type: 'button', 'data-point': name }, state.picking === name ? `Click the map for ${name}` : `Set ${name}`);
      button.addEventListener('click', () => {
        state.picking = state.picking === name ? null : name;
        renderSide();
      });
      pointsBox.append(button);
    }
    readiness.textContent = portTackReadiness(state.points, state.portTack).text;
  }

  // The course's layers, listed in slices of about LAYER_SLICE_MS a frame (the page lays out and
  // paints each part before the next), after the old rows have gone the same way (taking thousands
  // out at once holds the page as long as putting them in); a later course stops the listing. Rows
  // are copies of one row, held LAYER_CHUNK_ROWS to a chunk that the page neither styles nor lays
  // out while it is out of sight (keeping the height of its rows meanwhile).
  const nextFrame = () => new Promise((resolve) => {
    const done = () => resolve();
    win.requestAnimationFrame(() => win.setTimeout(done, 0));
    win.setTimeout(done, 100);
  });
  const layerRow = el('label', { class: 'xmlv-layer' });
  layerRow.append(el('input', { type: 'checkbox' }), el('span', { class: 'xmlv-swatch' }), doc.createTextNode(''));
  function* layerListing(c) {
    while (layersBox.lastChild) {
      layersBox.lastChild.remove();
      yield;
    }
    const seen = new Set();
    const layers = [];
    for (const [list, keyOf] of c ? [[c.boundaries, boundaryLayerKey], [c.marks, markLayerKey]] : []) {
      for (const item of list ?? []) {
        const key = keyOf(item);
        if (seen.has(key)) continue;
        seen.add(key);
        layers.push({ key, item });
      }
    }
    let chunk = null;
    for (let i = 0; i < layers.length; i += 1) {
      if (i % LAYER_CHUNK_ROWS === 0) {
        chunk = el('div', { class: 'xmlv-layer-chunk' });
        chunk.style.containIntrinsicBlockSize = `auto ${Math.min(LAYER_CHUNK_ROWS, layers.length - i) * LAYER_ROW_PX}px`;
        layersBox.append(chunk);
      }
      const { key, item } = layers[i];
      const row = layerRow.cloneNode(true);
      const [box, swatch, name] = row.childNodes;
      box.setAttribute('data-layer', key);
      box.checked = !state.hidden.has(key);
      swatch.style.background = item.color;
      name.data = String(item.name ?? '');
      chunk.append(row);
      yield;
    }
  }
  let listing = 0;
  function renderLayers() {
    const mine = (listing += 1);
    return runInSlices(layerListing(state.course), { sliceMs: LAYER_SLICE_MS, pause: nextFrame, stopped: () => mine !== listing });
  }
  layersBox.addEventListener('change', (event) => {
    const key = event.target?.getAttribute?.('data-layer');
    if (key === null || key === undefined) return;
    if (event.target.checked) state.hidden.delete(key);
    else state.hidden.add(key);
    render();
  });

  // The map, then in a later frame the side panel and the layers, each in tasks of their own (a
  // course of thousands of marks draws as many and lists as many layers). Answers whether the
  // course is still the one shown at the end (a later course overtakes it).
  let shown = 0;
  async function show(course, name, text = '') {
    state.course = course;
    state.courseName = String(name ?? '');
    state.courseText = String(text ?? '');
    state.hidden = new Set();
    state.points = {};
    const mine = (shown += 1);
    await nextTask();
    if (mine !== shown) return false;
    await render();
    await nextFrame();
    if (mine !== shown) return false;
    renderSide();
    await renderLayers();
    return mine === shown;
  }

  // ---- sources -----------------------------------------------------------------------------------
  // Files are parsed in slices of the main thread; a load overtaken by a later one shows nothing
  // and leaves the status line to it.
  // A file without marks or boundary points holds no course: the course shown stays.
  let loads = 0;
  async function loadFiles(files) {
    const list = Array.from(files ?? []);
    if (list.length === 0) return null;
    const mine = (loads += 1);
    try {
      const read = await Promise.all(list.map(async (f) => ({ name: f.name, text: await f.text() })));
      setStatus(`Reading ${read.length === 1 ? read[0].name : `${read.length} files`}\u2026`);
      const best = read.length === 1 ? { name: read[0].name, course: await utils.parseRaceXmlOverlay(read[0].text) }
        : await utils.pickLocalPlannedXml(read);
      if (mine !== loads) return null;
      if (!hasCourseGeometry(best.course)) {
        const which = read.length === 1 ? best.name : `${best.name} (the best of ${read.length} files)`;
        setStatus(`${which} holds no course: it has no marks and no boundary points.`);
        return null;
      }
      if (!(await show(best.course, best.name, read.find((f) => f.name === best.name)?.text ?? ''))) return null;
      setStatus(read.length === 1 ? `Loaded ${best.name}` : `Loaded ${best.name} (best of ${read.length} files)`);
      return best.course;
    } catch (error) {
      if (mine === loads) setStatus(`${list.map((f) => f.name).join(', ')}: ${error && error.message ? error.message : String(error)}`);
      return null;
    }
  }

  async function refreshSaved() {
    try {
      state.groups = await library.listGroups();
    } catch (error) {
      state.groups = [];
      setStatus(error && error.message ? error.message : String(error));
    }
    savedSelect.replaceChildren(el('option', { value: '' }, state.groups.length ? 'Saved courses\u2026' : 'No saved courses'));
    state.groups.forEach((group, index) => {
      const names = group.entries.map((e) => e.name || e.id).join(' + ');
      savedSelect.append(el('option', { value: String(index) }, `${names}${group.modes.length ? ` (${group.modes.join(', ')})` : ''}`));
    });
    return state.groups;
  }

  async function loadSavedGroup(index) {
    const group = state.groups[Number(index)];
    if (!group) return null;
    const entry = group.entries.find((e) => (e.modes ?? []).includes(state.courseMode)) ?? group.entries[0];
    if (!(await show(entry.course, entry.name, entry.text))) return null;
    setStatus(`Loaded saved course ${entry.name}`);
    return entry;
  }

  async function save() {
    if (!state.course) {
      setStatus('Open a course first');
      return null;
    }
    try {
      const entry = await library.addCourse({ name: state.courseName || 'course.xml', text: state.courseText, source: state.course.source ?? 'file', course: state.course });
      await refreshSaved();
      setStatus(entry.reused ? `Already saved: ${entry.name}` : `Saved ${entry.name}`);
      return entry;
    } catch (error) {
      setStatus(error && error.message ? error.message : String(error));
      return null;
    }
  }

  async function loadLatest() {
    setStatus('Loading the latest XML\u2026');
    try {
      const fetched = await utils.fetchLatestXml();
      let course = fetched;
      let note = '';
      if (state.course?.source === 'racexml') {
        try {
          course = joinLatestGeometryWithRacePlan(fetched, state.course);
        } catch (error) {
          note = ` (${error.message})`;
        }
      }
      if (!(await show(course, `latest ${course.raceId ?? ''}`.trim()))) return null;
      setStatus(`Loaded the latest XML${note}`);
      return course;
    } catch (error) {
      setStatus(`Latest XML: ${error && error.message ? error.message : String(error)}`);
      return null;
    }
  }

  // The screenshot sent to the messaging export, with the mode and the course in its caption.
  async function sendScreenshot() {
    exportServices.setMessagingCredentials({ token: token.value, chat: chat.value });
    try {
      const blob = await new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('The screenshot could not be made'))), 'image/png'));
      const name = xmlScreenshotFileName(state.mode).replace(/\.png$/, '');
      await exportServices.sendTelegramScreenshot({ blob, fileName: name,
        caption: [`Course ${state.mode === 'dw' ? 'downwind' : 'upwind'}`, state.courseName].filter(Boolean).join(' · ') });
      setStatus('Course screenshot sent to Telegram.');
      return true;
    } catch (error) {
      setStatus(`Telegram export failed: ${error && error.message ? error.message : String(error)}`);
      return false;
    }
  }

  function screenshot() {
    const name = xmlScreenshotFileName(state.mode);
    return new Promise((resolve) => {
      canvas.toBlob((blob) => {
        if (!blob) {
          setStatus('The screenshot could not be made');
          resolve(null);
          return;
        }
        const url = win.URL.createObjectURL(blob);
        const a = el('a', { href: url, download: name });
        doc.body.append(a);
        a.click();
        a.remove();
        win.setTimeout(() => win.URL.revokeObjectURL(url), 5000);
        setStatus(`Saved ${name}`);
        resolve(name);
      }, 'image/png');
    });
  }

  // ---- input -----------------------------------------------------------------------------------
  fileInput.addEventListener('change', () => loadFiles(fileInput.files).finally(() => { fileInput.value = ''; }));
  loadSaved.addEventListener('click', () => loadSavedGroup(savedSelect.value));
  saveCourse.addEventListener('click', () => save());
  latest.addEventListener('click', () => loadLatest());
  modeSelect.addEventListener('change', () => { state.mode = modeSelect.value === 'dw' ? 'dw' : 'uw'; renderSide(); });
  courseModeSelect.addEventListener('change', () => { state.courseMode = courseModeSelect.value === 'start' ? 'start' : 'race'; });
  styleSelect.addEventListener('change', () => {
    state.mapStyle = STYLE_LABELS[styleSelect.value] ? styleSelect.value : 'nautical';
    render();
  });
  zones.addEventListener('change', () => { state.showExclusionZones = zones.checked; render(); });
  grid.addEventListener('change', () => { state.showGrid = grid.checked; render(); });
  shot.addEventListener('click', () => screenshot());
  send.addEventListener('click', () => sendScreenshot());
  const measureChanged = () => {
    state.portTack = { speedKn: Number(speedInput.value), tackSeconds: Number(tackInput.value) };
    renderSide();
  };
  speedInput.addEventListener('change', measureChanged);
  tackInput.addEventListener('change', measureChanged);
  stage.addEventListener('dragover', (event) => {
    event.preventDefault();
    stage.classList.add('drop');
  });
  stage.addEventListener('dragleave', () => stage.classList.remove('drop'));
  stage.addEventListener('drop', (event) => {
    event.preventDefault();
    stage.classList.remove('drop');
    loadFiles(event.dataTransfer?.files);
  });
  canvas.addEventListener('click', (event) => {
    if (!state.picking || !lastView) return;
    const rect = canvas.getBoundingClientRect();
    state.points[state.picking] = lastView.fromScreen(event.clientX - rect.left, event.clientY - rect.top);
    state.picking = null;
    render();
    renderSide();
  });
  const resize = new win.ResizeObserver((entries) => {
    const box = entries.at(-1)?.contentRect;
    if (box) stageSize = { width: box.width, height: box.height };
    mapGeneration += 1;
    maps.clear();
    render();
  });
  resize.observe(stage);
  modeSelect.value = state.mode;
  courseModeSelect.value = state.courseMode;
  styleSelect.value = state.mapStyle;
  zones.checked = state.showExclusionZones;
  grid.checked = state.showGrid;
  speedInput.value = String(state.portTack.speedKn);
  tackInput.value = String(state.portTack.tackSeconds);
  render();
  renderSide();
  refreshSaved();

  return Object.freeze({
    loadFiles,
    loadText: (text, name = 'course.xml') => loadFiles([{ name, text: async () => text }]),
    loadSavedGroup,
    refreshSaved,
    save,
    loadLatest,
    screenshot,
    sendScreenshot,
    render,
    getState: () => ({ ...state, hidden: [...state.hidden], status, drawn: lastDrawn, readiness: portTackReadiness(state.points, state.portTack) }),
    setPoint(name, point) {
      if (PORT_TACK_POINTS.includes(name)) state.points[name] = point;
      render();
      renderSide();
    },
  });
}
