// The video window: plays the linked videos, photos and sound recordings in step with the open
// logs, with the boats' values and the clock over the picture and a timeline of the sources with
// the logs' legs and events. Its companions, the Media and Data Managers, edit the same media
// workspace through the video session provider. File names, source names and metadata texts are
// set as text.
import { clockTime, seekNeeded, createQualityMonitor, qualityLine, soundLineText } from './playback.js';
import { TillerwiseVideoExport, captureFrame, waitForSeek, exportSection, formatTime } from './overlay-export.js';
import { itemName, mediaKindOf, isSupportedMediaName, UNASSIGNED_SOURCE } from './media-manager-model.js';
import { mountMediaManager } from './media-manager.js';
import { mountDataManager } from './data-manager.js';
import { openAlignmentEditor } from './alignment.js';
import './media-metadata-reader.js';
import { adoptWindowStyles, createElementFactory } from '../window-dom.js';
import { createVideoMediaFileAccess } from '../../services/platform/video-media-file-access.mjs';

const STYLE_ID = '__twVideoStyles';
const STYLES = `
.window-body.video-body{display:flex;flex-direction:column;padding:0;overflow:hidden;font-size:12px;background:#0b1117}
.video-bar{display:flex;flex-wrap:wrap;gap:4px;padding:4px 6px;align-items:center;border-bottom:1px solid #ffffff18}
.video-bar button,.video-bar select,.vm-body button,.vm-body select,.vm-body input,.video-dialog button,.video-dialog select,.video-dialog input{font:inherit;font-size:12px;background:#16222d;color:#e6f0f8;border:1px solid #3b4b5a;border-radius:4px;padding:2px 6px}
.video-bar button:disabled{opacity:.45}
.video-frame{position:relative;flex:1;min-height:120px;background:#000;overflow:hidden}
.video-frame video,.video-frame img{position:absolute;inset:0;width:100%;height:100%;object-fit:contain}
.video-overlay{position:absolute;top:8px;right:8px;max-height:calc(100% - 16px);overflow:auto;font-size:13px;color:#f3e6a0;z-index:2}
.video-overlay.size-small{font-size:11px}.video-overlay.size-large{font-size:16px}
.video-overlay table{border-collapse:collapse}
.video-overlay th,.video-overlay td{padding:1px 6px;text-align:right;white-space:nowrap;border-bottom:1px solid #ffffff15;font-variant-numeric:tabular-nums}
.video-overlay th:first-child,.video-overlay td:first-child{text-align:left}
.video-overlay.bg-clear{text-shadow:-1px -1px 0 #000,1px -1px 0 #000,-1px 1px 0 #000,1px 1px 0 #000}
.video-overlay.bg-subtle{background:rgba(6,12,22,.72)}.video-overlay.bg-strong{background:rgba(6,12,22,.95)}
.video-countdown{font-weight:600;text-align:right;padding:0 6px}
.video-clock{position:absolute;left:8px;bottom:8px;z-index:2;font-family:ui-monospace,monospace;font-variant-numeric:tabular-nums;font-size:15px;padding:3px 8px;border-radius:4px;background:rgba(0,0,0,.55);color:#f3e6a0}
.video-empty{position:absolute;inset:0;display:flex;flex-direction:column;gap:8px;align-items:center;justify-content:center;color:#c9d6e2;z-index:1}
.video-audio-card{position:absolute;left:50%;top:30%;transform:translate(-50%,-50%);padding:10px 16px;border-radius:8px;background:#1c2a36;color:#e6f0f8;z-index:1;text-align:center}
.video-frame-actions{position:absolute;left:8px;top:8px;z-index:3;display:flex;gap:4px}
.video-lines{display:flex;gap:16px;padding:2px 8px;color:#aebfcb}
.video-timeline{position:relative;height:92px;margin:2px 8px 0;background:#111b24;border:1px solid #ffffff14;border-radius:4px;user-select:none;cursor:crosshair;overflow:hidden}
.video-tl-row{position:absolute;left:0;right:0;height:16px}
.video-tl-bar{position:absolute;height:12px;top:2px;border-radius:2px;opacity:.85;cursor:pointer}
.video-tl-photo{position:absolute;width:8px;height:8px;top:4px;transform:rotate(45deg);cursor:pointer}
.video-tl-band{position:absolute;top:0;bottom:0;opacity:.14}
.video-tl-event{position:absolute;width:2px;height:10px;bottom:16px;background:#d9e3ec}
.video-tl-event.start{width:8px;height:8px;border-radius:50%;background:#f3e6a0}
.video-tl-tick{position:absolute;bottom:0;font-size:10px;color:#8fa3b3;transform:translateX(-50%);white-space:nowrap}
.video-tl-head{position:absolute;top:0;bottom:0;width:2px;background:#ff5a4f}
.video-tl-select{position:absolute;top:0;bottom:0;background:#57a9e544;border:1px solid #57a9e5}
.video-tl-label{position:absolute;left:2px;font-size:10px;color:#d0dbe4;pointer-events:none}
[data-video][hidden]{display:none!important}
.video-status{padding:2px 8px 4px;min-height:16px;color:#aebfcb}
.video-status.error{color:#ff8a80}
.video-modal{z-index:7100}
.video-dialog{display:flex;flex-direction:column;gap:8px;max-width:760px;max-height:80vh;overflow:auto;color:#e6f0f8}
.video-dialog .row{display:flex;gap:8px;align-items:center;flex-wrap:wrap}
.video-dialog .note{color:#aebfcb}
.video-dialog .error{color:#ff8a80}
.video-dock{display:none}
.window.video-fullscreen{display:grid!important;grid-template-columns:minmax(0,1fr) auto;grid-template-rows:auto minmax(0,1fr);border:0;border-radius:0}
.window.video-fullscreen>.window-header{grid-column:1/-1;cursor:default}
.window.video-fullscreen>.window-body{grid-column:1;grid-row:2;min-width:0}
.window.video-fullscreen>.resize-handle{display:none}
.window.video-fullscreen>.video-dock{grid-column:2;grid-row:2;display:flex;flex-direction:column;gap:6px;min-height:0;overflow:hidden}
.video-dock>.window{position:relative!important;left:auto!important;top:auto!important;width:min(44vw,640px)!important;height:auto!important;min-height:0!important;flex:1 1 0;box-shadow:none;margin:0 6px 6px 0}
.video-dock>.window>.window-header{cursor:default}
.video-dock>.window>.resize-handle{display:none}
`;

const RATES = [0.5, 1, 2, 4];
const INSPECT_EVERY_MS = 120;
const HOVER_DELAY_MS = 80;
const DRAG_PX = 4;
const MISSING = '\u2013';
const PREVIEW_CLOCK = 'Media preview — no sailing data';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const errorText = (error) => (error && error.message ? error.message : String(error));
const isAbort = (error) => Boolean(error && (error.name === 'AbortError' || error.aborted === true));

function mmss(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// A small modal dialog: title, content nodes and buttons; resolves with the button's value.
export function openVideoDialog(doc, { title, content = [], buttons = [{ label: 'Close', value: null }], onMount } = {}) {
  const el = createElementFactory(doc);
  const modal = el('div', { class: 'modal visible video-modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': title });
  const card = el('div', { class: 'modal-card video-dialog' });
  const head = el('div', { class: 'modal-head' });
  head.append(el('h2', {}, title));
  const body = el('div', { class: 'video-dialog-body' });
  body.append(...content);
  const actions = el('div', { class: 'row video-dialog-actions' });
  card.append(head, body, actions);
  modal.append(card);
  (doc.fullscreenElement ?? doc.body).append(modal);
  card.tabIndex = -1;
  card.focus({ preventScroll: true });
  let settle;
  const result = new Promise((resolve) => { settle = resolve; });
  const close = (value) => {
    modal.remove();
    settle(value);
  };
  for (const button of buttons) {
    const node = el('button', { type: 'button' }, button.label);
    node.addEventListener('click', async () => {
      if (typeof button.run === 'function') {
        const outcome = await button.run();
        if (outcome === false) return;
      }
      close(button.value);
    });
    if (button.id) node.dataset.action = button.id;
    actions.append(node);
  }
  modal.addEventListener('keydown', (event) => { if (event.key === 'Escape') close(null); });
  const handle = { modal, body, actions, close, result };
  if (typeof onMount === 'function') onMount(handle);
  return handle;
}

// options: documentRef, windowElement, body, mediaWindow, dataWindow, windowShell, drawPipeline,
// getSession, hostRuntime, fileAccess, palette, getTimeSlider, displayPreferences, saveFile,
// debugLog, getWindAngleDeg, onCursorInspection(message), metadataReader.
export function createVideoWindowRuntime(options) {
  const doc = options.documentRef;
  const view = doc.defaultView;
  const { windowElement, body } = options;
  const el = createElementFactory(doc);
  const debugLog = options.debugLog || (() => {});
  const session = () => (typeof options.getSession === 'function' ? options.getSession() : null) || {};
  adoptWindowStyles(doc, STYLE_ID, STYLES);

  let provider = null;
  let settings = null;
  let context = null;
  let media = [];
  let cursor = null;
  let range = null;
  let playing = false;
  let rate = 1;
  let videoSelector = 'auto';
  let soundSelector = 'camera';
  let chosen = { videoId: '', audioId: '', photoId: '' };
  let previewId = '';
  let history = [];
  let active = true;
  let disposed = false;
  let syncGeneration = 0;
  let loadGeneration = 0;
  let inspectionId = 0;
  let lastInspectAt = -Infinity;
  let inspection = null;
  let lastNeighbours = { previousVideoId: null, nextVideoId: null };
  let exportRun = null;
  let metadataReader = options.metadataReader ?? null;
  let lastLoadKey = '';
  const statuses = new Map();
  const resources = new Map();
  const objectUrls = new Set();
  const quality = createQualityMonitor();

  // ---- DOM ---------------------------------------------------------------------------------
  body.replaceChildren();
  body.classList.add('video-body');
  const button = (label, action, title) => {
    const node = el('button', { type: 'button', 'data-video': action, ...(title ? { title } : {}) }, label);
    return node;
  };
  const playButton = button('Play', 'play');
  const backButton = button('\u22125s', 'back5');
  const forwardButton = button('+5s', 'forward5');
  const previousButton = button('Previous video', 'previous', 'Previous video (O)');
  const nextButton = button('Next video', 'next', 'Next video (P)');
  const rateSelect = el('select', { 'aria-label': 'Playback speed', 'data-video': 'rate' });
  rateSelect.append(...RATES.map((r) => el('option', { value: String(r) }, `${r}×`)));
  rateSelect.value = '1';
  const videoSelect = el('select', { 'aria-label': 'Video', 'data-video': 'camera' });
  const soundSelect = el('select', { 'aria-label': 'Sound', 'data-video': 'sound' });
  const zoomOutButton = button('Zoom out', 'zoom-out');
  const fitButton = button('Fit logs', 'fit');
  const mediaButton = button('Media Manager', 'media-manager');
  const eventsButton = button('Events…', 'events');
  const matchButton = button('Match video…', 'match');
  const shotButton = button('Screenshot', 'screenshot');
  const exportButton = button('Export video…', 'export');
  const fullButton = button('Full screen', 'fullscreen');
  const keysButton = button('Keyboard shortcuts', 'keys');
  const bar = el('div', { class: 'video-bar', role: 'toolbar', 'aria-label': 'Video controls' });
  bar.append(playButton, backButton, forwardButton, previousButton, nextButton, rateSelect, videoSelect, soundSelect, zoomOutButton, fitButton,
    mediaButton, eventsButton, matchButton, shotButton, exportButton, fullButton, keysButton);

  const frame = el('div', { class: 'video-frame', 'data-video': 'frame' });
  const video = el('video', { playsinline: '', preload: 'auto', 'data-video': 'player' });
  const audio = el('audio', { preload: 'auto', 'data-video': 'sound-player' });
  const photo = el('img', { alt: '', 'data-video': 'photo' });
  photo.hidden = true;
  video.hidden = true;
  const overlay = el('div', { class: 'video-overlay size-medium bg-clear', 'data-video': 'overlay' });
  const countdown = el('div', { class: 'video-countdown', 'data-video': 'countdown' });
  const table = el('table', { 'data-video': 'table' });
  overlay.append(countdown, table);
  const clock = el('div', { class: 'video-clock', 'data-video': 'clock' });
  const empty = el('div', { class: 'video-empty', 'data-video': 'empty' });
  const emptyText = el('div', {}, 'No video at this time');
  const emptyNext = button('Next video', 'empty-next');
  const emptyAdd = button('Add media…', 'empty-add');
  empty.append(emptyText, el('div', { class: 'row' }), emptyNext, emptyAdd);
  const audioCard = el('div', { class: 'video-audio-card', 'data-video': 'audio-card' });
  audioCard.hidden = true;
  const frameActions = el('div', { class: 'video-frame-actions' });
  const closePreviewButton = button('Close preview', 'close-preview');
  const closePhotoButton = button('Close photo', 'close-photo');
  frameActions.append(closePreviewButton, closePhotoButton);
  frame.append(video, photo, audio, audioCard, empty, overlay, clock, frameActions);

  const lines = el('div', { class: 'video-lines' });
  const sourceLine = el('span', { 'data-video': 'source-line' });
  const soundLine = el('span', { 'data-video': 'sound-line' });
  lines.append(sourceLine, soundLine);
  const timeline = el('div', { class: 'video-timeline', 'data-video': 'timeline', role: 'group', 'aria-label': 'Media timeline' });
  const status = el('div', { class: 'video-status', role: 'status', 'data-video': 'status' });
  body.append(bar, frame, lines, timeline, status);

  function setStatus(message, isError = false) {
    status.textContent = message || '';
    status.classList.toggle('error', Boolean(isError));
    if (isError && message) debugLog(`[video] ${message}`, 'WARN');
  }
  function fail(error) {
    if (isAbort(error)) return;
    setStatus(errorText(error), true);
  }

  // ---- provider -----------------------------------------------------------------------------
  const palette = Array.isArray(options.palette) && options.palette.length > 0 ? options.palette : ['#57a9e5', '#f28e2b', '#59a14f', '#e15759', '#b07aa1'];
  function logPresentation(logId) {
    const summaries = typeof session().openSummaries === 'function' ? session().openSummaries() : [];
    const index = summaries.findIndex((s) => s.logId === logId);
    const summary = summaries[index];
    const entries = typeof session().getOpenRuntimeEntries === 'function' ? session().getOpenRuntimeEntries() : [];
    const entry = entries.find((e) => e.logId === logId);
    const label = String(entry?.boatLabel || summary?.title || logId || '');
    return { label, color: palette[Math.max(0, index) % palette.length] };
  }
  function ensureProvider() {
    if (provider) return provider;
    const s = session();
    if (typeof s.createVideoSessionProvider !== 'function') return null;
    const host = options.hostRuntime;
    provider = s.createVideoSessionProvider({
      settingsStore: {
        readFeatureSettings: (id) => host.readFeatureSettings(id),
        commitFeatureSettings: (id, name, version, value) => host.commitFeatureSettings(id, name, version, value),
      },
      getDisplayPreferences: () => ({
        speedUnit: options.displayPreferences?.getSpeedUnit?.() ?? 'kn',
        bearingReference: options.displayPreferences?.getBearingReference?.() ?? 'true',
      }),
      isSampleRaceOpen: () => {
        const s2 = session();
        const entries = typeof s2.getOpenRuntimeEntries === 'function' ? s2.getOpenRuntimeEntries() : [];
        return (Array.isArray(entries) ? entries : []).some((entry) => /^sample-race-\d+-[a-z]+\.sw2$/i.test(String(entry?.cacheEntryName ?? entry?.fileName ?? '')));
      },
      getWindAngleDeg: () => Number(options.getWindAngleDeg?.()) || 0,
      getLogPresentation: logPresentation,
      selectionActions: { commitTimeRange },
    });
    return provider;
  }

  async function commitTimeRange({ fromTsMs, toTsMs }, { reason } = {}) {
    const slider = options.getTimeSlider?.();
    const sliderView = slider?.getView?.();
    const domain = typeof session().getOpenTimeDomain === 'function' ? session().getOpenTimeDomain() : null;
    if (!sliderView || !domain || !(domain.toTs > domain.fromTs)) throw new Error('Shared Time is unavailable');
    const span = domain.toTs - domain.fromTs;
    sliderView.setPercents(((fromTsMs - domain.fromTs) / span) * 100, ((toTsMs - domain.fromTs) / span) * 100, reason || 'time:video_drag_select');
    if (typeof slider.waitForSettledSelection === 'function') await Promise.race([slider.waitForSettledSelection(), new Promise((r) => view.setTimeout(r, 3000))]);
  }

  // ---- loading --------------------------------------------------------------------------------
  function rangeOf(ctx) {
    const r = ctx?.analysisRange ?? ctx?.timeline;
    return finite(r?.fromTsMs) && finite(r?.toTsMs) ? { fromTsMs: r.fromTsMs, toTsMs: r.toTsMs } : null;
  }
  const logSetKey = (ctx) => (Array.isArray(ctx?.logs) ? ctx.logs.map((l) => `${l.logId}:${l.residentIdentity ?? ''}`).join(',') : '');

  function adopt(ctx) {
    const before = context;
    context = ctx;
    settings = provider.snapshot().settings;
    media = Array.isArray(ctx.media) ? ctx.media : [];
    const nextRange = rangeOf(ctx);
    const ownChange = pendingOwnRange && nextRange && Math.abs(nextRange.fromTsMs - pendingOwnRange.fromTsMs) < 2 && Math.abs(nextRange.toTsMs - pendingOwnRange.toTsMs) < 2;
    if (!ownChange && before && (logSetKey(before) !== logSetKey(ctx) || JSON.stringify(rangeOf(before)) !== JSON.stringify(nextRange))) history = [];
    pendingOwnRange = null;
    range = nextRange;
    if (range) cursor = finite(cursor) ? Math.min(range.toTsMs, Math.max(range.fromTsMs, cursor)) : range.fromTsMs;
  }
  let pendingOwnRange = null;

  async function load(reason = 'load') {
    const p = ensureProvider();
    if (!p) {
      renderAll();
      return null;
    }
    loadGeneration += 1;
    const generation = loadGeneration;
    try {
      const ctx = await p.loadContext();
      if (!ctx || generation !== loadGeneration || disposed) return null;
      adopt(ctx);
      renderAll();
      await synchronise({ forced: true, reason });
      managers.forEach((m) => m.render());
      return ctx;
    } catch (error) {
      fail(error);
      return null;
    }
  }

  // ---- file resources -----------------------------------------------------------------------
  const itemById = (id) => media.find((m) => m.id === id) ?? null;
  const sourceById = (id) => (settings?.groups ?? []).find((g) => g.id === id) ?? (id === UNASSIGNED_SOURCE.id ? UNASSIGNED_SOURCE : null);

  async function resourceOf(item) {
    if (!item) return null;
    if (resources.has(item.id)) return resources.get(item.id);
    statuses.set(item.id, 'checking');
    const opened = options.fileAccess ? await options.fileAccess.reopen(item).catch((error) => ({ status: 'unavailable', error })) : { status: 'unavailable' };
    let resource = null;
    if (opened.status === 'available') {
      let url = opened.url;
      if (!url && opened.file) {
        url = view.URL.createObjectURL(opened.file);
        objectUrls.add(url);
      }
      resource = { url, file: opened.file ?? null };
      if (statuses.get(item.id) !== 'unsupported-format') statuses.set(item.id, 'available');
      resources.set(item.id, resource);
    } else {
      statuses.set(item.id, opened.reason || (opened.status === 'open-required' ? 'session-only' : 'unavailable'));
    }
    return resource;
  }
  // A file kept for this session only is heard while it is open; without its file it must be
  // added again.
  const soundStatusOf = (item) => (statuses.get(item.id) === 'session-only' && resources.has(item.id) ? 'available' : statuses.get(item.id));
  function adoptResource(id, resource, statusName = 'available') {
    resources.set(id, resource);
    statuses.set(id, statusName);
  }
  function forgetResource(id) {
    const resource = resources.get(id);
    if (resource?.url && objectUrls.has(resource.url)) {
      view.URL.revokeObjectURL(resource.url);
      objectUrls.delete(resource.url);
    }
    resources.delete(id);
    statuses.delete(id);
  }

  // ---- synchronisation --------------------------------------------------------------------------
  let boundVideoId = '';
  let boundAudioId = '';

  async function bind(player, item, localS, { forced, itemKey }) {
    const changed = itemKey.current !== item.id;
    if (changed) {
      const resource = await resourceOf(item);
      if (!resource?.url) return false;
      itemKey.current = item.id;
      player.src = resource.url;
      player.dataset.itemId = item.id;
      player.load();
      await new Promise((resolve) => {
        const done = () => { player.removeEventListener('loadedmetadata', done); player.removeEventListener('error', done); resolve(); };
        player.addEventListener('loadedmetadata', done);
        player.addEventListener('error', done);
        view.setTimeout(done, 15000);
      });
    }
    const target = Math.max(0, Math.min(localS, Number.isFinite(player.duration) ? player.duration : localS));
    if (seekNeeded({ currentTimeS: player.currentTime, targetS: target, playing, forced, itemChanged: changed })) player.currentTime = target;
    if (playing && player.paused) {
      try {
        await player.play();
        if (statuses.get(item.id) === 'playback-error') statuses.set(item.id, 'available');
      } catch (error) {
        if (!isAbort(error)) {
          pause();
          statuses.set(item.id, 'playback-error');
          setStatus(`Playback could not start: ${errorText(error)}`, true);
        }
      }
    }
    return true;
  }
  const videoKey = { get current() { return boundVideoId; }, set current(v) { boundVideoId = v; } };
  const audioKey = { get current() { return boundAudioId; }, set current(v) { boundAudioId = v; } };

  function unbind(player, key) {
    if (key.current === '') return;
    player.pause();
    player.removeAttribute('src');
    delete player.dataset.itemId;
    player.load();
    key.current = '';
  }

  async function synchronise({ forced = false, reason = 'sync' } = {}) {
    if (!provider || !context || disposed) return;
    syncGeneration += 1;
    const generation = syncGeneration;
    try {
      const projection = await provider.playback({
        cursorTsMs: finite(cursor) ? cursor : null, videoGroup: videoSelector, audioGroup: soundSelector,
        preferredVideoId: chosen.videoId, preferredAudioId: chosen.audioId, previewId,
      });
      if (generation !== syncGeneration || disposed) return;
      if (Array.isArray(projection?.media)) media = projection.media;
      lastNeighbours = { previousVideoId: projection?.previousVideoId ?? null, nextVideoId: projection?.nextVideoId ?? null };
      if (!previewId) {
        chosen.videoId = projection?.activeVideoId ?? '';
        chosen.audioId = projection?.activeAudioId ?? '';
      }
      const shownVideo = itemById(previewId && itemById(previewId)?.kind === 'video' ? previewId : chosen.videoId);
      const shownAudio = previewId && itemById(previewId)?.kind === 'audio' ? itemById(previewId) : (previewId ? null : itemById(chosen.audioId));
      const shownPhoto = previewId && itemById(previewId)?.kind === 'photo' ? itemById(previewId) : itemById(chosen.photoId);
      if (shownPhoto) {
        video.pause();
        audio.pause();
        const resource = await resourceOf(shownPhoto);
        if (generation !== syncGeneration) return;
        photo.hidden = !resource?.url;
        video.hidden = true;
        if (resource?.url && photo.dataset.itemId !== shownPhoto.id) {
          photo.src = resource.url;
          photo.dataset.itemId = shownPhoto.id;
        }
        if (!resource?.url) setStatus('Photo is unavailable. Open Media Manager to restore access.', true);
      } else {
        photo.hidden = true;
        delete photo.dataset.itemId;
        const base = (item) => (previewId ? 0 : item.mappedStartTsMs);
        const localOf = (item) => (previewId ? (Number(video.currentTime) || 0) : (cursor - item.mappedStartTsMs) / 1000);
        if (shownVideo && statuses.get(shownVideo.id) !== 'unsupported-format' && (previewId || finite(base(shownVideo)))) {
          const ok = await bind(video, shownVideo, localOf(shownVideo), { forced: forced && !previewId, itemKey: videoKey });
          if (generation !== syncGeneration) return;
          video.hidden = !ok;
        } else {
          unbind(video, videoKey);
          video.hidden = true;
        }
        if (shownAudio && finite(shownAudio.mappedStartTsMs) && !previewId) {
          await bind(audio, shownAudio, (cursor - shownAudio.mappedStartTsMs) / 1000, { forced, itemKey: audioKey });
        } else if (shownAudio && previewId) {
          await bind(audio, shownAudio, Number(audio.currentTime) || 0, { forced: false, itemKey: audioKey });
        } else {
          unbind(audio, audioKey);
        }
      }
      video.muted = soundSelector === 'mute' || Boolean(boundAudioId && !previewId);
      audio.muted = soundSelector === 'mute';
      renderFrameState();
      renderTimeline();
      const now = view.performance.now();
      if (!previewId && (forced || now - lastInspectAt >= INSPECT_EVERY_MS)) await inspect(reason);
    } catch (error) {
      if (generation === syncGeneration) fail(error);
    }
  }

  async function inspect(reason = 'video_cursor') {
    if (!provider || !finite(cursor)) return;
    lastInspectAt = view.performance.now();
    inspectionId += 1;
    const requestId = inspectionId;
    const at = cursor;
    const result = await provider.inspectCursor({ requestId, cursorTsMs: at }).catch((error) => { fail(error); return null; });
    if (!result || requestId !== inspectionId) return;
    inspection = result;
    renderTable();
    options.onCursorInspection?.({ cursorTsMs: at, timestampMs: result.timestampMs, logs: result.logs, trackSamples: result.trackSamples,
      reason: reason === 'video_timeline_hover' ? reason : 'video_cursor', active: true });
  }

  // ---- rendering ---------------------------------------------------------------------------------
  const timeZone = () => (typeof session().getDisplayTimeZone === 'function' ? session().getDisplayTimeZone() : 'UTC') || 'UTC';
  function timeOfDay(ms) {
    try {
      return new Intl.DateTimeFormat('en-GB', { timeZone: timeZone(), hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(ms));
    } catch {
      return new Date(ms).toISOString().slice(11, 19);
    }
  }
  function dateTime(ms) {
    try {
      const parts = new Intl.DateTimeFormat('en-CA', { timeZone: timeZone(), year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).formatToParts(new Date(ms));
      const get = (type) => parts.find((p) => p.type === type)?.value ?? '';
      return `${get('year')}-${get('month')}-${get('day')} ${get('hour')}:${get('minute')}:${get('second')}`;
    } catch {
      return new Date(ms).toISOString().replace('T', ' ').slice(0, 19);
    }
  }
  const display = () => ({ showData: true, showClock: true, textSize: 'medium', background: 'clear', textColor: '#f3e6a0', ...(pendingDisplay ?? settings?.display ?? {}) });
  let pendingDisplay = null;

  function renderTable() {
    const d = display();
    const logs = inspection?.logs ?? [];
    const hidden = !d.showData || Boolean(previewId) || logs.length === 0 || !context;
    overlay.hidden = hidden;
    overlay.className = `video-overlay size-${d.textSize} bg-${d.background}`;
    overlay.style.color = d.textColor;
    clock.style.color = d.textColor;
    if (hidden) {
      table.replaceChildren();
      countdown.textContent = '';
      return;
    }
    const start = context?.raceStart?.startTimeMs;
    if (finite(start) && finite(cursor) && cursor < start) countdown.textContent = `Start in ${mmss(Math.ceil((start - cursor) / 1000))}`;
    else if (finite(start) && finite(cursor) && cursor < start + 1000) countdown.textContent = 'Start';
    else countdown.textContent = '';
    const head = el('tr');
    head.append(el('th', {}, ''));
    for (const log of logs) head.append(el('th', { title: log.label || log.logId }, String(log.label || log.logId).slice(0, 6)));
    const rows = [head];
    const keys = logs[0]?.values?.map((v) => v.key) ?? [];
    keys.forEach((key, index) => {
      if (!logs.some((log) => finite(log.values[index]?.value))) return;
      const first = logs[0].values[index];
      const tr = el('tr', { 'data-video-metric': key });
      tr.append(el('td', { title: first.description || first.label }, `${String(first.label).slice(0, 6)}${first.unit ? ` (${first.unit})` : ''}`));
      for (const log of logs) tr.append(el('td', {}, log.values[index]?.displayValue || MISSING));
      rows.push(tr);
    });
    table.replaceChildren(...rows);
  }

  function renderFrameState() {
    const d = display();
    const shownPhoto = !photo.hidden;
    const hasVideo = !video.hidden;
    const audioItem = itemById(boundAudioId);
    const hasPicture = hasVideo || shownPhoto;
    empty.hidden = hasPicture;
    emptyText.textContent = audioItem ? `Audio: ${itemName(audioItem)}` : 'No video at this time';
    audioCard.hidden = hasPicture || !audioItem;
    if (!audioCard.hidden) {
      const total = Number(audio.duration) || (audioItem.durationMs || 0) / 1000;
      audioCard.textContent = `${itemName(audioItem)} · ${mmss(audio.currentTime || 0)} / ${mmss(total)}`;
    }
    clock.hidden = !d.showClock;
    clock.textContent = previewId ? PREVIEW_CLOCK : (finite(cursor) ? timeOfDay(cursor) : '');
    closePreviewButton.hidden = !previewId;
    closePhotoButton.hidden = !chosen.photoId || Boolean(previewId);
    video.controls = Boolean(previewId);
    const videoItem = itemById(boundVideoId);
    const shownItem = shownPhoto ? itemById(photo.dataset.itemId) : (hasVideo ? videoItem : audioItem);
    sourceLine.textContent = shownItem ? `${sourceById(shownItem.groupId)?.name ?? 'Unassigned'} · ${itemName(shownItem)}` : '';
    soundLine.textContent = soundLineText({ muted: soundSelector === 'mute', soundItem: previewId ? null : itemById(chosen.audioId), boundAudio: audioItem,
      video: hasVideo ? videoItem : null, statusOf: soundStatusOf, nameOf: itemName });
    playButton.textContent = playing ? 'Pause' : 'Play';
    zoomOutButton.disabled = history.length === 0;
    fitButton.disabled = !(context?.logs?.length > 0);
    previousButton.disabled = !lastNeighbours.previousVideoId;
    nextButton.disabled = !lastNeighbours.nextVideoId;
    emptyNext.disabled = !lastNeighbours.nextVideoId;
    renderTable();
  }

  function renderSelectors() {
    const groups = settings?.groups ?? [];
    const withKind = (kind) => groups.filter((g) => media.some((m) => m.groupId === g.id && m.kind === kind));
    videoSelect.replaceChildren(el('option', { value: 'auto' }, 'Auto camera'), ...withKind('video').map((g) => el('option', { value: g.id }, g.name)));
    if (![...videoSelect.options].some((o) => o.value === videoSelector)) videoSelector = 'auto';
    videoSelect.value = videoSelector;
    soundSelect.replaceChildren(el('option', { value: 'camera' }, 'Camera sound'), el('option', { value: 'mute' }, 'Mute'),
      ...withKind('audio').map((g) => el('option', { value: g.id }, g.name)));
    if (![...soundSelect.options].some((o) => o.value === soundSelector)) soundSelector = 'camera';
    soundSelect.value = soundSelector;
  }

  // Timeline geometry: the time range across the width.
  const xOf = (ts, width) => (range ? ((ts - range.fromTsMs) / Math.max(1, range.toTsMs - range.fromTsMs)) * width : 0);
  const tsOf = (x, width) => (range ? range.fromTsMs + (Math.min(width, Math.max(0, x)) / Math.max(1, width)) * (range.toTsMs - range.fromTsMs) : null);

  function renderTimeline() {
    const width = timeline.clientWidth || 600;
    const nodes = [];
    if (!range) {
      timeline.replaceChildren();
      return;
    }
    const span = range.toTsMs - range.fromTsMs;
    for (const band of context?.legBands ?? []) {
      if (!finite(band.fromTsMs) || !finite(band.toTsMs) || band.toTsMs < range.fromTsMs || band.fromTsMs > range.toTsMs) continue;
      const left = xOf(Math.max(band.fromTsMs, range.fromTsMs), width);
      const node = el('div', { class: 'video-tl-band', title: String(band.label ?? band.kind ?? '') });
      node.style.left = `${left}px`;
      node.style.width = `${Math.max(1, xOf(Math.min(band.toTsMs, range.toTsMs), width) - left)}px`;
      node.style.background = band.kind === 'downwind' ? '#f28e2b' : '#57a9e5';
      nodes.push(node);
    }
    const groups = [UNASSIGNED_SOURCE, ...(settings?.groups ?? [])];
    let row = 0;
    for (const group of groups) {
      const items = media.filter((m) => m.groupId === group.id && finite(m.mappedStartTsMs) && m.mappedEndTsMs >= range.fromTsMs && m.mappedStartTsMs <= range.toTsMs);
      if (items.length === 0) continue;
      const rowNode = el('div', { class: 'video-tl-row', 'data-video-source': group.id });
      rowNode.style.top = `${2 + row * 17}px`;
      rowNode.append(el('span', { class: 'video-tl-label' }, group.name));
      for (const item of items) {
        const left = xOf(item.mappedStartTsMs, width);
        const node = el('div', { class: item.kind === 'photo' ? 'video-tl-photo' : 'video-tl-bar', 'data-video-item': item.id, title: itemName(item) });
        node.style.background = group.color || '#57a9e5';
        if (item.kind === 'photo') node.style.left = `${left - 4}px`;
        else {
          node.style.left = `${left}px`;
          node.style.width = `${Math.max(width * 0.002, xOf(item.mappedEndTsMs, width) - left)}px`;
          if (item.kind === 'audio') node.style.opacity = '0.55';
        }
        rowNode.append(node);
      }
      nodes.push(rowNode);
      row += 1;
    }
    for (const event of context?.events ?? []) {
      if (!finite(event.timestampMs) || event.timestampMs < range.fromTsMs || event.timestampMs > range.toTsMs) continue;
      const node = el('div', { class: `video-tl-event${event.category === 'start' ? ' start' : ''}`, title: event.label });
      node.style.left = `${xOf(event.timestampMs, width)}px`;
      if (event.category === 'maneuver') node.style.background = logPresentation(event.logId).color;
      nodes.push(node);
    }
    for (let i = 0; i <= 4; i += 1) {
      const node = el('div', { class: 'video-tl-tick' }, timeOfDay(range.fromTsMs + (span * i) / 4));
      node.style.left = `${Math.min(width - 24, Math.max(24, (width * i) / 4))}px`;
      nodes.push(node);
    }
    if (finite(cursor)) {
      const head = el('div', { class: 'video-tl-head', 'data-video': 'playhead' });
      head.style.left = `${xOf(cursor, width) - 1}px`;
      nodes.push(head);
    }
    if (dragBox) nodes.push(dragBox);
    timeline.replaceChildren(...nodes);
  }

  function renderAll() {
    renderSelectors();
    renderFrameState();
    renderTimeline();
  }

  // ---- cursor, play --------------------------------------------------------------------------------
  function setCursor(ts, { forced = true } = {}) {
    if (!finite(ts)) return;
    cursor = range ? Math.min(range.toTsMs, Math.max(range.fromTsMs, ts)) : ts;
    renderTimeline();
    return synchronise({ forced });
  }

  let frameRequest = null;
  let lastFrameAt = null;
  function frameLoop(now) {
    frameRequest = null;
    if (!playing || disposed) return;
    const elapsed = lastFrameAt === null ? 0 : now - lastFrameAt;
    lastFrameAt = now;
    if (previewId) {
      renderFrameState();
    } else {
      const clockPlayer = boundVideoId ? video : (boundAudioId ? audio : null);
      const itemId = boundVideoId || boundAudioId;
      cursor = clockTime({ cursorTsMs: cursor, elapsedMs: elapsed, rate, item: itemById(itemId),
        player: clockPlayer ? { itemId: clockPlayer.dataset.itemId, seeking: clockPlayer.seeking, readyState: clockPlayer.readyState, ended: clockPlayer.ended, currentTime: clockPlayer.currentTime } : null });
      if (range && cursor >= range.toTsMs) {
        cursor = range.toTsMs;
        pause();
      }
      if (now - lastInspectAt > INSPECT_EVERY_MS) synchronise({ forced: false });
      else renderTimeline();
      if (boundVideoId) {
        const q = video.getVideoPlaybackQuality?.();
        const item = itemById(boundVideoId);
        const report = quality.sample({ nowMs: now, itemId: boundVideoId, visible: !video.hidden, paused: video.paused, seeking: video.seeking, ended: video.ended,
          hasData: video.readyState >= 2, decoded: q?.totalVideoFrames, dropped: q?.droppedVideoFrames, width: video.videoWidth, height: video.videoHeight,
          fps: item?.sourceMetadata?.videoTracks?.[0]?.averageFrameRate ?? item?.sourceMetadata?.frameRate, codec: item?.sourceMetadata?.videoTracks?.[0]?.codec });
        if (report) debugLog(qualityLine(report), 'ERROR', { error: new Error('Video playback dropped frames above threshold') });
      }
    }
    if (playing) frameRequest = view.requestAnimationFrame(frameLoop);
  }
  function play() {
    if (playing || exportRun) return;
    playing = true;
    lastFrameAt = null;
    for (const player of [video, audio]) {
      if (player.dataset.itemId) {
        player.playbackRate = rate;
        const id = player.dataset.itemId;
        player.play().then(() => {
          // Played again: the sound or picture is back.
          if (statuses.get(id) === 'playback-error') {
            statuses.set(id, 'available');
            renderFrameState();
          }
        }, (error) => {
          if (isAbort(error)) return;
          pause();
          statuses.set(id, 'playback-error');
          setStatus(`Playback could not start: ${errorText(error)}`, true);
          renderFrameState();
        });
      }
    }
    renderFrameState();
    frameRequest = view.requestAnimationFrame(frameLoop);
  }
  function pause() {
    playing = false;
    video.pause();
    audio.pause();
    if (frameRequest !== null) view.cancelAnimationFrame(frameRequest);
    frameRequest = null;
    renderFrameState();
  }

  function step(seconds) {
    if (previewId) {
      const player = !video.hidden ? video : audio;
      player.currentTime = Math.max(0, Math.min(Number(player.duration) || 0, player.currentTime + seconds));
      renderFrameState();
      return;
    }
    if (finite(cursor)) setCursor(cursor + seconds * 1000);
  }

  // ---- opening, preview, navigation -------------------------------------------------------------
  async function fitIfOutside(ts) {
    if (range && (ts < range.fromTsMs || ts > range.toTsMs) && context?.timeline && finite(context.timeline.fromTsMs)) {
      await applyRangeAction('fit');
    }
  }
  async function enterPreview(item, localTimeMs = 0) {
    previewId = item.id;
    options.onCursorInspection?.({ active: false, reason: 'video_media_preview' });
    await synchronise({ forced: true });
    const player = item.kind === 'audio' ? audio : video;
    if (item.kind !== 'photo') player.currentTime = Math.max(0, localTimeMs / 1000);
    renderFrameState();
  }
  async function closePreview() {
    previewId = '';
    pause();
    await synchronise({ forced: true });
  }

  async function openMediaAt(mediaId, ts = null) {
    const target = await provider.playback({ cursorTsMs: finite(ts) ? ts : null, openMediaId: mediaId, videoGroup: videoSelector, audioGroup: soundSelector });
    const open = target?.openTarget;
    const item = itemById(mediaId) ?? (target?.media ?? []).find((m) => m.id === mediaId);
    if (!open || !item) return;
    if (open.mode === 'preview') return enterPreview(item, Number(open.localTimeMs) || 0);
    previewId = '';
    if (item.kind === 'photo') chosen.photoId = item.id;
    else {
      chosen.photoId = '';
      if (item.kind === 'video') { videoSelector = open.groupId || item.groupId; chosen.videoId = item.id; }
      else { soundSelector = open.groupId || item.groupId; chosen.audioId = item.id; }
      renderSelectors();
    }
    await fitIfOutside(open.cursorTsMs);
    await setCursor(open.cursorTsMs);
  }

  // "Open in Video" of the Media Manager.
  async function openInVideo(item) {
    if (!item.overlapsLogs || !finite(item.firstOverlapTsMs)) return enterPreview(item, 0);
    previewId = '';
    if (item.kind === 'photo') chosen.photoId = item.id;
    else {
      chosen.photoId = '';
      if (item.kind === 'video') { videoSelector = item.groupId; chosen.videoId = item.id; }
      else { soundSelector = item.groupId; chosen.audioId = item.id; }
      renderSelectors();
    }
    await fitIfOutside(item.firstOverlapTsMs);
    await setCursor(item.firstOverlapTsMs);
  }

  async function goNeighbour(which) {
    const id = which === 'previous' ? lastNeighbours.previousVideoId : lastNeighbours.nextVideoId;
    const item = itemById(id);
    if (!item) return;
    if (!finite(item.mappedStartTsMs) || item.firstOverlapTsMs !== item.mappedStartTsMs) {
      await enterPreview(item, 0);
      setStatus('Showing the recording from its beginning in Preview — no sailing data. Close preview to return to synchronized replay.');
      return;
    }
    previewId = '';
    chosen.videoId = item.id;
    await fitIfOutside(item.mappedStartTsMs);
    await setCursor(item.mappedStartTsMs);
  }

  async function applyRangeAction(action, target = null) {
    const answer = await provider.rangeHistory({ action, range, history, intervals: context?.intervals ?? [], ...(target ? { target } : {}) });
    history = Array.isArray(answer?.history) ? answer.history : [];
    const next = answer?.range;
    if (!next || !finite(next.fromTsMs)) return;
    pendingOwnRange = next;
    const saved = history;
    await provider.setAnalysisRange({ fromTsMs: next.fromTsMs, toTsMs: next.toTsMs, reason: `time:video_${action}` });
    history = saved;
    await load(`range:${action}`);
  }

  // ---- timeline pointer ------------------------------------------------------------------------------
  let press = null;
  let dragBox = null;
  let hoverTimer = null;
  let lastBarClick = null;
  timeline.addEventListener('pointerdown', (event) => {
    if (!range || event.button !== 0) return;
    const box = timeline.getBoundingClientRect();
    press = { x: event.clientX - box.left, width: box.width, target: event.target, pointerId: event.pointerId };
    timeline.setPointerCapture?.(event.pointerId);
  });
  timeline.addEventListener('pointermove', (event) => {
    const box = timeline.getBoundingClientRect();
    const x = event.clientX - box.left;
    if (press) {
      if (Math.abs(x - press.x) >= DRAG_PX) {
        dragBox = dragBox ?? el('div', { class: 'video-tl-select', 'data-video': 'drag' });
        dragBox.style.left = `${Math.min(x, press.x)}px`;
        dragBox.style.width = `${Math.abs(x - press.x)}px`;
        if (!dragBox.isConnected) timeline.append(dragBox);
      }
      return;
    }
    view.clearTimeout(hoverTimer);
    hoverTimer = view.setTimeout(async () => {
      const ts = tsOf(x, box.width);
      if (!provider || !finite(ts)) return;
      const result = await provider.inspectCursor({ requestId: -1, cursorTsMs: ts }).catch(() => null);
      if (result) options.onCursorInspection?.({ cursorTsMs: ts, timestampMs: result.timestampMs, logs: result.logs, reason: 'video_timeline_hover', active: true });
    }, HOVER_DELAY_MS);
  });
  timeline.addEventListener('pointerleave', () => view.clearTimeout(hoverTimer));
  timeline.addEventListener('pointerup', (event) => {
    if (!press) return;
    const box = timeline.getBoundingClientRect();
    const x = event.clientX - box.left;
    const started = press;
    press = null;
    const dragged = dragBox !== null;
    dragBox?.remove();
    dragBox = null;
    if (dragged) {
      const a = tsOf(started.x, started.width);
      const b = tsOf(x, started.width);
      applyRangeAction('push', { fromTsMs: Math.min(a, b), toTsMs: Math.max(a, b) }).catch(fail);
      return;
    }
    const itemId = started.target?.dataset?.videoItem;
    const ts = tsOf(x, started.width);
    if (itemId) {
      const item = itemById(itemId);
      const again = lastBarClick === itemId;
      lastBarClick = itemId;
      if (item?.kind === 'photo') openMediaAt(itemId, item.mappedStartTsMs).catch(fail);
      else openMediaAt(itemId, again ? ts : item?.mappedStartTsMs).catch(fail);
      return;
    }
    lastBarClick = null;
    setCursor(ts).catch(fail);
  });
  timeline.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && press) {
      press = null;
      dragBox?.remove();
      dragBox = null;
    }
  });

  // ---- controls -----------------------------------------------------------------------------------
  playButton.addEventListener('click', () => (playing ? pause() : play()));
  backButton.addEventListener('click', () => step(-5));
  forwardButton.addEventListener('click', () => step(5));
  previousButton.addEventListener('click', () => goNeighbour('previous').catch(fail));
  nextButton.addEventListener('click', () => goNeighbour('next').catch(fail));
  emptyNext.addEventListener('click', () => goNeighbour('next').catch(fail));
  emptyAdd.addEventListener('click', () => openManager('media').then(() => mediaManager.addMedia()).catch(fail));
  rateSelect.addEventListener('change', () => {
    rate = Number(rateSelect.value) || 1;
    video.playbackRate = rate;
    audio.playbackRate = rate;
  });
  videoSelect.addEventListener('change', () => {
    videoSelector = videoSelect.value;
    chosen.videoId = '';
    synchronise({ forced: true });
  });
  soundSelect.addEventListener('change', () => {
    soundSelector = soundSelect.value;
    chosen.audioId = '';
    synchronise({ forced: true });
  });
  zoomOutButton.addEventListener('click', () => applyRangeAction('back').catch(fail));
  fitButton.addEventListener('click', () => applyRangeAction('fit').catch(fail));
  mediaButton.addEventListener('click', () => openManager('media'));
  eventsButton.addEventListener('click', () => openManager('data', { tab: 'events' }));
  closePreviewButton.addEventListener('click', () => closePreview().catch(fail));
  closePhotoButton.addEventListener('click', () => { chosen.photoId = ''; synchronise({ forced: true }); });
  shotButton.addEventListener('click', () => screenshot().catch(fail));
  exportButton.addEventListener('click', () => openExportDialog().catch(fail));
  matchButton.addEventListener('click', () => {
    const item = itemById(previewId || chosen.photoId || boundVideoId || boundAudioId);
    if (item) openAlignment(item);
    else setStatus('Open a video, photo or sound recording first.', true);
  });
  // The timeline is laid out in pixels: a change of its width (a resize, full screen) lays it out again.
  let timelineWidth = 0;
  const timelineResize = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => {
    const width = timeline.clientWidth;
    if (width > 0 && width !== timelineWidth) {
      timelineWidth = width;
      renderTimeline();
    }
  }) : null;
  timelineResize?.observe(timeline);

  // Full screen: the window's frame fills the screen and the managers dock at its right side,
  // back in their own places of the layout when it ends.
  const dock = el('div', { class: 'video-dock', 'data-video': 'dock' });
  const undocked = [];
  const isFullScreen = () => doc.fullscreenElement === windowElement;
  function dockManagers() {
    for (const element of [options.mediaWindow, options.dataWindow]) {
      if (!element || element.parentNode === dock) continue;
      undocked.push({ element, parent: element.parentNode, next: element.nextSibling });
      dock.append(element);
    }
  }
  function undockManagers() {
    while (undocked.length > 0) {
      const { element, parent, next } = undocked.pop();
      if (parent) parent.insertBefore(element, next && next.parentNode === parent ? next : null);
    }
  }
  function onFullScreenChange() {
    const full = isFullScreen();
    fullButton.textContent = full ? 'Exit full screen' : 'Full screen';
    windowElement.classList.toggle('video-fullscreen', full);
    if (full) {
      windowElement.append(dock);
      dockManagers();
      // Escape then reaches the page, which closes the foremost manager before leaving.
      view.navigator?.keyboard?.lock?.(['Escape'])?.catch?.(() => undefined);
    } else {
      undockManagers();
      dock.remove();
      view.navigator?.keyboard?.unlock?.();
    }
  }
  function leaveFullScreen() {
    if (isFullScreen()) return doc.exitFullscreen?.()?.catch?.(fail);
    return undefined;
  }
  // A press on a docked manager's title bar must not start a move of the layout's window.
  dock.addEventListener('pointerdown', (event) => {
    if (event.target?.closest?.('.window-header, .resize-handle') && !event.target.closest('button, input, select')) event.stopPropagation();
  });
  fullButton.addEventListener('click', () => {
    if (isFullScreen()) leaveFullScreen();
    else if (typeof windowElement.requestFullscreen === 'function') windowElement.requestFullscreen().catch(fail);
    else setStatus('Full screen is not available here.', true);
  });
  doc.addEventListener('fullscreenchange', onFullScreenChange);
  keysButton.addEventListener('click', () => {
    const lines2 = ['Space — play or pause', 'O — previous video', 'P — next video', '← / → — step 1 second (Shift: 0.1 second)', 'Escape — close the foremost manager in full screen'];
    openVideoDialog(doc, { title: 'Video keyboard shortcuts', content: lines2.map((line) => el('div', {}, line)) });
  });
  video.addEventListener('error', () => {
    const id = video.dataset.itemId;
    if (!id) return;
    statuses.set(id, 'unsupported-format');
    pause();
    setStatus('This recording cannot be decoded. Choose another file or format.', true);
  });

  const held = new Set();
  function handleKey(event) {
    if (!active || exportRun || !options.windowShell?.isVisible?.(windowElement.id)) return false;
    const key = event.key;
    if (event.type === 'keyup') {
      held.delete(key);
      return false;
    }
    if (key === 'Escape' && isFullScreen()) {
      const foremost = foremostManager();
      if (foremost) foremost.close();
      else leaveFullScreen();
      return true;
    }
    if ([' ', 'o', 'O', 'p', 'P'].includes(key)) {
      if (held.has(key) || event.repeat) return true;
      held.add(key);
    }
    if (key === ' ') { if (playing) pause(); else play(); return true; }
    if (key === 'o' || key === 'O') { goNeighbour('previous').catch(fail); return true; }
    if (key === 'p' || key === 'P') { goNeighbour('next').catch(fail); return true; }
    if (key === 'ArrowLeft' || key === 'ArrowRight') {
      pause();
      step((key === 'ArrowLeft' ? -1 : 1) * (event.shiftKey ? 0.1 : 1));
      return true;
    }
    return false;
  }
  windowElement.tabIndex = -1;
  const onKey = (event) => {
    if (event.target && /^(INPUT|SELECT|TEXTAREA)$/.test(event.target.tagName)) return;
    if (event.target?.closest?.('.modal')) return;
    // Keys on a docked manager are the manager's own, but for Escape.
    if (event.key !== 'Escape' && event.target?.closest?.('[data-video="dock"]')) return;
    if (!windowElement.contains(doc.activeElement) && doc.activeElement !== doc.body) return;
    if (handleKey(event)) event.preventDefault();
  };
  doc.addEventListener('keydown', onKey);
  doc.addEventListener('keyup', onKey);

  // ---- screenshot and export -----------------------------------------------------------------------
  async function screenshot() {
    const wasPlaying = playing;
    pause();
    const key = `${cursor}|${previewId}|${boundVideoId}|${chosen.photoId}`;
    await synchronise({ forced: true });
    const picture = !photo.hidden ? photo : (!video.hidden ? video : null);
    if (picture === video) await waitForSeek(video);
    if (`${cursor}|${previewId}|${boundVideoId}|${chosen.photoId}` !== key) throw new Error('Video changed while preparing the screenshot. Try again.');
    const canvas = captureFrame({ frame, picture, layers: [overlay.hidden ? null : overlay, clock.hidden ? null : clock], devicePixelRatio: view.devicePixelRatio });
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const saved = await options.saveFile?.('video-frame.png', bytes, 'image/png');
    setStatus(saved && saved.canceled ? 'Screenshot save cancelled.' : 'Video screenshot saved.');
    if (wasPlaying) play();
    return canvas;
  }

  function drawExportOverlay(ctx, width, height, model) {
    const d = display();
    const scale = width / Math.max(1, frame.clientWidth || width);
    const size = ({ small: 11, medium: 13, large: 16 }[d.textSize] ?? 13) * Math.max(1, scale);
    ctx.font = `${size}px sans-serif`;
    ctx.textBaseline = 'top';
    if (d.showData && model.rows.length > 0) {
      const colW = model.rows[0].map((_, i) => Math.max(...model.rows.map((r) => ctx.measureText(r[i]).width)) + size);
      const tableW = colW.reduce((a, b) => a + b, 0);
      const lineH = size * 1.4;
      const x0 = width - tableW - 8 * scale;
      const y0 = 8 * scale;
      if (d.background !== 'clear') {
        ctx.fillStyle = d.background === 'strong' ? 'rgba(6,12,22,.95)' : 'rgba(6,12,22,.72)';
        ctx.fillRect(x0, y0, tableW, lineH * (model.rows.length + (model.caption ? 1 : 0)));
      }
      let y = y0;
      const put = (text, x) => {
        if (d.background === 'clear') { ctx.fillStyle = '#000000'; ctx.fillText(text, x + 1, y + 1); }
        ctx.fillStyle = d.textColor;
        ctx.fillText(text, x, y);
      };
      if (model.caption) { put(model.caption, x0 + size / 2); y += lineH; }
      for (const row of model.rows) {
        let x = x0;
        row.forEach((cell, i) => { put(cell, x + size / 2); x += colW[i]; });
        y += lineH;
      }
    }
    if (d.showClock && model.clock) {
      const w = ctx.measureText(model.clock).width + size;
      ctx.fillStyle = 'rgba(0,0,0,.55)';
      ctx.fillRect(8 * scale, height - 8 * scale - size * 1.5, w, size * 1.5);
      ctx.fillStyle = d.textColor;
      ctx.fillText(model.clock, 8 * scale + size / 2, height - 8 * scale - size * 1.25);
    }
  }
  function overlayModel(result, ts, preview) {
    const logs = result?.logs ?? [];
    if (preview || logs.length === 0) return { rows: [], caption: '', clock: preview ? PREVIEW_CLOCK : timeOfDay(ts) };
    const rows = [['', ...logs.map((l) => String(l.label || l.logId).slice(0, 6))]];
    (logs[0].values ?? []).forEach((v, i) => {
      if (!logs.some((l) => finite(l.values[i]?.value))) return;
      rows.push([`${String(v.label).slice(0, 6)}${v.unit ? ` (${v.unit})` : ''}`, ...logs.map((l) => l.values[i]?.displayValue || MISSING)]);
    });
    return { rows, caption: '', clock: timeOfDay(ts) };
  }

  async function openExportDialog() {
    const item = itemById(previewId && itemById(previewId)?.kind === 'video' ? previewId : boundVideoId);
    if (!item || item.kind !== 'video' || !(item.durationMs > 0)) throw new Error('Show a video with a known duration to export it.');
    if (exportRun) throw new Error('Finish the current media operation first.');
    if (!TillerwiseVideoExport.available(view)) throw new Error('Video export is not available in this browser.');
    const durationS = item.durationMs / 1000;
    const startInput = el('input', { 'aria-label': 'Start', value: formatTime(0), 'data-video': 'export-start' });
    const endInput = el('input', { 'aria-label': 'End', value: formatTime(durationS), 'data-video': 'export-end' });
    const message = el('div', { class: 'note', 'data-video': 'export-status' }, itemName(item));
    const controller = new AbortController();
    const fields = el('div', { class: 'row' });
    fields.append(el('label', {}, 'Start'), startInput, el('label', {}, 'End'), endInput);
    const dialog = openVideoDialog(doc, {
      title: 'Export video with overlay', content: [message, fields],
      buttons: [
        { label: 'Export', id: 'export-run', run: async () => {
          const section = exportSection(startInput.value, endInput.value, durationS);
          if (section.error) { message.textContent = section.error; message.className = 'error'; return false; }
          if (exportRun) return false;
          await runExport(item, section, controller.signal, (text) => { message.textContent = text; message.className = 'note'; })
            .then((done) => { message.textContent = `Saved ${done.fileName}`; setStatus(`Video saved as ${done.fileName}.`); })
            .catch((error) => { message.textContent = isAbort(error) ? 'Export cancelled.' : errorText(error); message.className = 'error'; });
          return false;
        } },
        { label: 'Cancel export', id: 'export-cancel', run: () => { controller.abort(); return true; } },
      ],
    });
    return dialog;
  }

  async function runExport(item, section, signal, onProgress) {
    const resource = await resourceOf(item);
    if (!resource?.url) throw new Error('The recording could not be decoded for export.');
    const revision = settings?.catalogRevision;
    const displayKey = JSON.stringify(display());
    let model = overlayModel(null, item.mappedStartTsMs, !item.overlapsLogs);
    const mappedAt = (mediaMs) => item.mappedStartTsMs + mediaMs;
    pause();
    const internal = new AbortController();
    const cancel = () => internal.abort();
    signal.addEventListener('abort', cancel, { once: true });
    exportRun = { cancel };
    try {
      return await TillerwiseVideoExport.run({
        documentRef: doc, url: resource.url, name: itemName(item), startS: section.startS, endS: section.endS, signal: internal.signal,
        drawOverlay: (ctx, w, h) => drawExportOverlay(ctx, w, h, model),
        refreshOverlay: async (mediaMs) => {
          if (!item.overlapsLogs || !finite(item.mappedStartTsMs)) return;
          const ts = mappedAt(mediaMs);
          inspectionId += 1;
          const result = await provider.inspectCursor({ requestId: inspectionId, cursorTsMs: ts }).catch(() => null);
          if (result) model = overlayModel(result, ts, false);
          else model = { ...model, clock: timeOfDay(ts) };
        },
        soundAt: async (mediaMs) => {
          if (soundSelector === 'mute') return { mute: true, audio: null };
          if (!finite(item.mappedStartTsMs)) return { mute: false, audio: null };
          const ts = mappedAt(mediaMs);
          const p = await provider.playback({ cursorTsMs: ts, videoGroup: item.groupId, audioGroup: soundSelector, preferredVideoId: item.id });
          const audioItem = (p?.media ?? []).find((m) => m.id === p?.activeAudioId);
          const audioResource = audioItem ? await resourceOf(audioItem) : null;
          return { mute: false, audio: audioResource?.url ? { url: audioResource.url, localTimeS: (ts - audioItem.mappedStartTsMs) / 1000 } : null };
        },
        save: async (blob, fileName) => {
          const type = blob.type || 'video/webm';
          const saved = await options.saveFile?.(fileName, new Uint8Array(await blob.arrayBuffer()), { type, extension: fileName.split('.').pop(), filterName: 'Video' });
          if (saved && saved.canceled) throw Object.assign(new Error('Export save cancelled.'), { name: 'AbortError' });
        },
        onProgress,
        isHidden: () => doc.visibilityState === 'hidden',
        workspaceChanged: () => {
          if (settings?.catalogRevision !== revision) return true;
          if (JSON.stringify(display()) !== displayKey) internal.abort();
          return false;
        },
      });
    } finally {
      exportRun = null;
      signal.removeEventListener('abort', cancel);
    }
  }

  // ---- managers and alignment --------------------------------------------------------------------
  const sharedApi = {
    documentRef: doc,
    get provider() { return ensureProvider(); },
    getSettings: () => settings,
    getContext: () => context,
    getMedia: () => media,
    getCursor: () => cursor,
    statusOf: (id) => statuses.get(id) ?? 'checking',
    checkStatus: async (item) => { await resourceOf(item); return statuses.get(item.id); },
    resetStatus: (id) => forgetResource(id),
    openFile: async (item) => (await resourceOf(item))?.file ?? null,
    // The stored catalogue's revision (another window may have changed it), else this page's.
    catalogRevision: () => {
      const stored = Number(options.hostRuntime?.readFeatureSettings?.('video')?.catalogRevision);
      return Number.isFinite(stored) ? stored : Number(settings?.catalogRevision ?? 0);
    },
    adoptResource,
    forgetResource,
    fileAccess: options.fileAccess,
    metadataReader: () => metadataReader ?? globalThis.TillerwiseMediaMetadata?.extract ?? null,
    parseTimestamp: (text) => parseLocalTimestamp(text),
    timeZone,
    dateTime,
    timeOfDay,
    setStatus,
    fail,
    debugLog,
    reload: () => load('edit'),
    afterEdit: async () => {
      const snap = provider.snapshot();
      if (snap.context) adopt(snap.context);
      else settings = snap.settings;
      renderAll();
      await synchronise({ forced: true });
      managers.forEach((m) => m.render());
    },
    previewDisplay: (value) => { pendingDisplay = value; renderFrameState(); },
    openInVideo: (item) => { showVideoWindow(); return openInVideo(item).catch(fail); },
    preview: (item) => { showVideoWindow(); return enterPreview(item, 0).catch(fail); },
    match: (item) => openAlignment(item),
    mediaKindOf,
    isSupportedMediaName,
  };

  // Local date and time "YYYY-MM-DD hh:mm:ss(.sss)" in the display time zone to an instant.
  function parseLocalTimestamp(text) {
    const match = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,3}))?$/.exec(String(text ?? '').trim());
    if (!match) return Number.NaN;
    const [y, mo, d, h, mi, s] = match.slice(1, 7).map(Number);
    const ms = match[7] ? Number(match[7].padEnd(3, '0')) : 0;
    const guess = Date.UTC(y, mo - 1, d, h, mi, s, ms);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return Number.NaN;
    // The zone's offset at the guess, applied twice to settle across a change of offset.
    let at = guess;
    for (let i = 0; i < 2; i += 1) {
      const shown = dateTime(at);
      const back = Date.parse(`${shown.replace(' ', 'T')}Z`);
      at += guess - back;
    }
    return at;
  }

  function showVideoWindow() {
    const shell = options.windowShell;
    if (shell && !shell.isVisible(windowElement.id)) {
      const toggle = doc.getElementById('showVideo');
      if (toggle && !toggle.checked) toggle.click();
    }
  }

  const mediaManager = mountMediaManager({ ...sharedApi, windowElement: options.mediaWindow, windowShell: options.windowShell }, sharedApi);
  const dataManager = mountDataManager({ windowElement: options.dataWindow, windowShell: options.windowShell }, sharedApi);
  const managers = [mediaManager, dataManager].filter(Boolean);
  // The open manager highest in the layout's stacking order.
  function foremostManager() {
    const order = options.windowShell?.getZOrder?.() ?? [];
    const open = [[mediaManager, options.mediaWindow], [dataManager, options.dataWindow]]
      .filter(([manager, element]) => manager && element && manager.isOpen())
      .sort((a, b) => order.indexOf(a[1].id) - order.indexOf(b[1].id));
    return open.length > 0 ? open[open.length - 1][0] : null;
  }

  async function openManager(which, { tab } = {}) {
    const manager = which === 'data' ? dataManager : mediaManager;
    if (!manager) return;
    manager.open({ tab });
  }

  function openAlignment(item) {
    if (!provider) return;
    pause();
    openAlignmentEditor({
      documentRef: doc, item, provider, settings, context, media,
      sources: [UNASSIGNED_SOURCE, ...(settings?.groups ?? [])],
      formatTime: (ms) => `${dateTime(ms)}.${String(Math.floor(((ms % 1000) + 1000) % 1000)).padStart(3, '0')}`,
      parseTimestamp: parseLocalTimestamp,
      timeZoneLabel: timeZone(),
      sliderPosition: () => cursor,
      resource: () => resourceOf(item),
      openDialog: (spec) => openVideoDialog(doc, spec),
      onCommit: async () => { await sharedApi.afterEdit(); setStatus('Media time updated.'); },
      onFailure: fail,
    });
  }

  // ---- lifecycle -------------------------------------------------------------------------------------
  function setActive(value) {
    active = Boolean(value);
    if (!active) {
      pause();
      exportRun?.cancel();
      if (previewId) previewId = '';
      leaveFullScreen();
      options.onCursorInspection?.({ active: false, reason: 'video_window_closed' });
    } else {
      lastLoadKey = '';
      refresh('window:shown');
    }
  }

  function loadKey() {
    const s = session();
    const ids = typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds().join(',') : '';
    const r = typeof s.getSelectedTimeRange === 'function' ? s.getSelectedTimeRange() : null;
    return `${ids}|${r ? `${r.fromTs}-${r.toTs}` : ''}`;
  }
  function refresh(reason = 'refresh') {
    if (disposed || !active) return null;
    const key = loadKey();
    if (key === lastLoadKey && context) return null;
    lastLoadKey = key;
    return load(reason);
  }

  async function importFiles(files) {
    return mediaManager.importSelections(files);
  }

  function dispose() {
    disposed = true;
    pause();
    doc.removeEventListener('keydown', onKey);
    doc.removeEventListener('keyup', onKey);
    doc.removeEventListener('fullscreenchange', onFullScreenChange);
    timelineResize?.disconnect();
    leaveFullScreen();
    undockManagers();
    for (const url of objectUrls) view.URL.revokeObjectURL(url);
    objectUrls.clear();
    managers.forEach((m) => m.dispose());
  }

  renderAll();
  return Object.freeze({
    key: 'video',
    mount: () => load('mount'),
    dispose,
    pause,
    play,
    handleKey,
    openMediaAt: (id, ts) => openMediaAt(id, ts).catch(fail),
    refreshTimeline: () => provider?.refreshTimeline(),
    refresh,
    draw: () => refresh('draw'),
    setActive,
    setCursor: (ts) => setCursor(ts),
    previewSelectionRange: (r) => { if (r && finite(r.fromTsMs)) { range = { fromTsMs: r.fromTsMs, toTsMs: r.toTsMs }; renderTimeline(); } },
    openManager,
    importFiles,
    importDroppedFiles: (dataTransfer) => mediaManager.importDropped(dataTransfer),
    isImportBusy: () => mediaManager.isBusy(),
    useMetadataReader: (reader) => { metadataReader = typeof reader === 'function' ? reader : null; },
    screenshot,
    getSnapshot: () => Object.freeze({
      cursor, range, playing, rate, videoSelector, soundSelector, chosen: { ...chosen }, previewId, history: [...history],
      boundVideoId, boundAudioId, videoTime: video.currentTime, audioTime: audio.currentTime, videoMuted: video.muted, audioMuted: audio.muted,
      media, settings, context, inspection, statuses: Object.fromEntries(statuses), exporting: Boolean(exportRun),
      fullScreen: isFullScreen(),
    }),
  });
}

export const VIDEO_WINDOW = Object.freeze({
  key: 'video',
  windowId: 'videoWindow',
  switchId: 'showVideo',
  timeRefresh: 'secondary',
  async mount(page) {
    const doc = page.documentRef;
    const windowElement = doc.getElementById('videoWindow');
    const body = windowElement?.querySelector('.window-body');
    if (!windowElement || !body) return null;
    const settingsDb = page.getSettingsStore?.() ?? null;
    const fileAccess = createVideoMediaFileAccess({
      windowRef: doc.defaultView,
      getSetting: settingsDb ? (key) => settingsDb.getSetting(key) : null,
      putSetting: settingsDb ? (key, value) => settingsDb.putSetting(key, value) : null,
      deleteSetting: settingsDb ? (key) => settingsDb.deleteSetting(key) : null,
    });
    const runtime = createVideoWindowRuntime({
      documentRef: doc, windowElement, body,
      mediaWindow: doc.getElementById('mediaManagerWindow'), dataWindow: doc.getElementById('dataManagerWindow'),
      windowShell: page.windowShell, getSession: page.getSession, hostRuntime: page.hostRuntime, fileAccess, palette: page.palette,
      getTimeSlider: page.getTimeSlider, displayPreferences: page.displayPreferences, saveFile: page.saveFile, debugLog: page.debugLog,
      getWindAngleDeg: () => page.getSession()?.getWindSliderValue?.() ?? 0,
      onCursorInspection: (message) => page.capability('showVideoCursor')?.(message),
    });
    const isVisible = () => page.windowShell.isVisible('videoWindow');
    const unregister = page.drawPipeline ? page.drawPipeline.registerWindowRenderer('video', () => { if (isVisible()) runtime.refresh('draw'); }) : () => {};
    let shown = isVisible();
    const observer = new doc.defaultView.MutationObserver(() => {
      const now = isVisible();
      if (now !== shown) {
        shown = now;
        runtime.setActive(now);
      }
    });
    observer.observe(windowElement, { attributes: true, attributeFilter: ['style', 'class'] });
    if (!shown) runtime.setActive(false);
    else runtime.refresh('mount');
    return Object.freeze({ ...runtime, dispose() { observer.disconnect(); unregister(); runtime.dispose(); } });
  },
});
