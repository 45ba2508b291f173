// The debug window's controller: keeps the last lines of the page debug log in a ring, filters
// them by level, folder and text, pauses, copies, exports and clears them, follows the progress
// of running core operations and stores its settings. It works without its view: lines are kept
// from the start of the page and drawn only while the window is mounted, shown and open.
import { getDebugTopicByPath, splitDebugTokens } from '../../shared/debug-topics.js';
import { getdebugFolderRegistry } from './folder-registry.js';

export const DEBUG_SETTINGS_KEY = 'tiw:debugSettings:v1';
export const LEGACY_DEBUG_LOG_KEY = 'tiw:debugLog:v1';
const LEVEL_TAGS = new Set(['DEBUG', 'WARN', 'ERROR']);
const RENDER_DELAY_MS = 250;
const METRIC_INTERVAL_MS = 250;
const PERSIST_DELAY_MS = 40;
const STATUS_REFRESH_MS = 750;
const PROGRESS_QUIET_MS = 1000;
const ENDED = new Set(['completed', 'failed', 'canceled']);
const LEGACY_FIELDS = Object.freeze(['debugFiltersVisible', 'debugPaused', 'debugCategoryFilters', 'debugTextFilterQuery', 'debugFolderTreeSelection',
  'debugFolderSelection', 'debugFolderDefaultVisible', 'debugSecondaryPrefixFilters', 'debugSecondaryPrefixDefaultVisible']);

const pad = (n, width = 2) => String(n).padStart(width, '0');
export function formatDebugClock(ms) {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

export function defaultDebugSettings() {
  return {
    v: 1,
    debugFiltersVisible: true,
    debugPaused: false,
    debugCategoryFilters: { error: true, warn: true, debug: false },
    debugTextFilterQuery: '',
    debugFolderTreeSelection: {},
    debugFolderDefaultVisible: true,
  };
}

const isObject = (value) => Boolean(value) && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));

// A folder path as the window shows it: the registered display path, else the path upper-cased.
export function displayPathOf(path) {
  const topic = getDebugTopicByPath(path);
  return topic ? topic.displayPath : text(path).toUpperCase();
}

// Settings from a stored record, older field names included; null when the shape is wrong.
export function settingsFromRecord(record) {
  if (!isObject(record)) return null;
  const out = defaultDebugSettings();
  const bool = (key) => {
    if (record[key] === undefined) return true;
    if (typeof record[key] !== 'boolean') return false;
    out[key] = record[key];
    return true;
  };
  if (!bool('debugFiltersVisible') || !bool('debugPaused')) return null;
  if (record.debugCategoryFilters !== undefined) {
    if (!isObject(record.debugCategoryFilters)) return null;
    for (const level of ['error', 'warn', 'debug']) {
      const value = record.debugCategoryFilters[level];
      if (value !== undefined && typeof value !== 'boolean') return null;
      if (typeof value === 'boolean') out.debugCategoryFilters[level] = value;
    }
  }
  if (record.debugTextFilterQuery !== undefined) {
    if (typeof record.debugTextFilterQuery !== 'string') return null;
    out.debugTextFilterQuery = record.debugTextFilterQuery.slice(0, 512);
  }
  const selection = record.debugFolderTreeSelection ?? record.debugFolderSelection ?? record.debugSecondaryPrefixFilters;
  if (selection !== undefined) {
    if (!isObject(selection)) return null;
    for (const [path, shown] of Object.entries(selection)) {
      if (typeof shown !== 'boolean') return null;
      out.debugFolderTreeSelection[displayPathOf(path)] = shown;
    }
  }
  const folderDefault = record.debugFolderDefaultVisible ?? record.debugSecondaryPrefixDefaultVisible;
  if (folderDefault !== undefined) {
    if (typeof folderDefault !== 'boolean') return null;
    out.debugFolderDefaultVisible = folderDefault;
  }
  return out;
}

function operationKey(event) {
  return `${text(event.source)}|${text(event.epoch)}|${text(event.id)}`;
}

// deps: `storage`, `view` (the window's view: render(model), or null), `onLogEntry`, `onError`,
// `globalErrorsReported`, `getDiagnosticContext`, `setStatus`, `downloadTextFile` (name, text ->
// {canceled}), `copyText` (text -> promise), `isWindowOpen`, `maxLines`, `now`, `scheduler`,
// `root` (the page's global object for the global hooks), `logConsole`.
export function createdebugController(deps = {}) {
  const maxLines = Number.isInteger(deps.maxLines) && deps.maxLines > 0 ? deps.maxLines : 3000;
  const storage = deps.storage || null;
  const now = typeof deps.now === 'function' ? deps.now : () => Date.now();
  const scheduler = deps.scheduler || globalThis;
  const onLogEntry = typeof deps.onLogEntry === 'function' ? deps.onLogEntry : () => {};
  const onError = typeof deps.onError === 'function' ? deps.onError : () => {};
  const globalErrorsReported = typeof deps.globalErrorsReported === 'function' ? deps.globalErrorsReported : () => Boolean(deps.globalErrorsReported);
  const getDiagnosticContext = typeof deps.getDiagnosticContext === 'function' ? deps.getDiagnosticContext : () => '';
  const setStatus = typeof deps.setStatus === 'function' ? deps.setStatus : () => {};
  const downloadTextFile = typeof deps.downloadTextFile === 'function' ? deps.downloadTextFile : null;
  const copyText = typeof deps.copyText === 'function' ? deps.copyText : null;
  const isWindowOpen = typeof deps.isWindowOpen === 'function' ? deps.isWindowOpen : () => true;
  const logConsole = deps.logConsole || globalThis.console;
  const startedAt = now();
  const folderRegistry = getdebugFolderRegistry();

  // The ring of retained entries: `head` is the oldest; eviction overwrites it in place.
  const ring = new Array(maxLines);
  let head = 0;
  let count = 0;
  let evicted = 0;
  let nextSeq = 1;
  let pausedDropped = 0;
  const folderCounts = new Map();
  const announced = new Set();
  const subscribers = new Set();
  let settings = defaultDebugSettings();
  let view = deps.view || null;
  let mounted = false;
  let visible = false;
  let renderTimer = null;
  let dirty = true;
  let lastMetricAt = -Infinity;
  let shownSince = 0;
  let lastDrawnSeq = 0;
  let persistTimer = null;
  let persistPending = false;
  let disposed = false;
  const operations = new Map();
  let lastOperationStatus = '';
  let statusTimer = null;
  const removers = [];
  const visibilityCache = new Map();

  const entryAt = (i) => ring[(head + i) % maxLines];
  function* entries() {
    for (let i = 0; i < count; i += 1) yield entryAt(i);
  }

  function makeEntry(message, level, internal) {
    const time = now();
    const { tokens } = splitDebugTokens(message);
    const segments = tokens.filter((token) => !LEVEL_TAGS.has(token.toUpperCase()));
    const folderSegments = segments.length > 0 ? segments : ['UNTAGGED'];
    const path = folderSegments.join('/');
    const topic = getDebugTopicByPath(path);
    const displayPath = topic ? topic.displayPath : path.toUpperCase();
    if (!topic && !announced.has(displayPath)) {
      announced.add(displayPath);
      try {
        logConsole.info(`[debug] unregistered debug folder ${displayPath}`);
      } catch {
        // the console is optional
      }
    }
    return {
      raw: `${formatDebugClock(time)} [${level}] ${message}`,
      level,
      message,
      category: level === 'ERROR' ? 'error' : level === 'WARN' ? 'warn' : 'debug',
      segments: folderSegments,
      path,
      displayPath,
      time,
      seq: nextSeq++,
      internal: Boolean(internal),
    };
  }

  function retain(entry) {
    if (count < maxLines) {
      ring[(head + count) % maxLines] = entry;
      count += 1;
    } else {
      const old = ring[head];
      const left = (folderCounts.get(old.displayPath) || 1) - 1;
      if (left > 0) folderCounts.set(old.displayPath, left);
      else folderCounts.delete(old.displayPath);
      ring[head] = entry;
      head = (head + 1) % maxLines;
      evicted += 1;
    }
    folderCounts.set(entry.displayPath, (folderCounts.get(entry.displayPath) || 0) + 1);
  }

  function topicOfFolder(entry) {
    const topic = getDebugTopicByPath(entry.path);
    return topic ? topic.key : entry.path.toLowerCase().replace(/\//g, '.');
  }

  function appendLog(message, level = 'DEBUG', options = {}) {
    if (disposed) return null;
    const upper = text(level).toUpperCase();
    const lineLevel = upper === 'ERROR' || upper === 'WARN' ? upper : 'DEBUG';
    const body = text(message).replace(/^\s*\[(?:DEBUG|WARN|ERROR|INFO)\]\s*/i, '');
    const report = options.report !== false;
    const internal = options.internal === true;
    if (lineLevel === 'ERROR' && report) {
      const { tokens } = splitDebugTokens(body);
      const segments = tokens.filter((token) => !LEVEL_TAGS.has(token.toUpperCase()));
      const path = (segments.length > 0 ? segments : ['UNTAGGED']).join('/');
      try {
        onError({ message: body, level: lineLevel, topic: topicOfFolder({ path }), error: options.error, diagnostic: options.diagnostic,
          importSource: options.importSource });
      } catch {
        // the diagnostics never stop a line
      }
    }
    if (settings.debugPaused) {
      if (internal) return null;
      pausedDropped += 1;
      scheduleRender();
      return null;
    }
    const entry = makeEntry(body, lineLevel, internal);
    retain(entry);
    try {
      onLogEntry(entry);
    } catch {
      // listeners cannot break the log
    }
    for (const listener of subscribers) {
      try {
        listener(entry);
      } catch {
        // listeners cannot break the log
      }
    }
    if (!internal) scheduleRender();
    return entry;
  }

  // Folder visibility: the setting of the nearest configured ancestor, itself included.
  function folderShown(displayPath) {
    if (visibilityCache.has(displayPath)) return visibilityCache.get(displayPath);
    const selection = settings.debugFolderTreeSelection;
    let shown = settings.debugFolderDefaultVisible;
    const parts = displayPath.split('/');
    for (let n = parts.length; n >= 1; n -= 1) {
      const candidate = parts.slice(0, n).join('/');
      if (Object.prototype.hasOwnProperty.call(selection, candidate)) {
        shown = selection[candidate];
        break;
      }
    }
    visibilityCache.set(displayPath, shown);
    return shown;
  }

  function isVisibleEntry(entry, query) {
    if (!settings.debugCategoryFilters[entry.category]) return false;
    if (entry.category === 'debug' && !folderShown(entry.displayPath)) return false;
    return query === '' || entry.raw.toLowerCase().includes(query);
  }

  function visibleEntries() {
    const query = settings.debugTextFilterQuery.trim().toLowerCase();
    const out = [];
    for (const entry of entries()) if (isVisibleEntry(entry, query)) out.push(entry);
    return out;
  }

  function folderTree() {
    return folderRegistry.tree({ counts: folderCounts, isShown: folderShown, selection: settings.debugFolderTreeSelection });
  }

  // The status line of the running core operations.
  function operationStatus() {
    const active = [...operations.values()];
    if (active.length === 0) return lastOperationStatus || 'Core idle';
    const first = active[0];
    const parts = [`${first.operation || 'operation'}: ${text(first.stage).replace(/-/g, ' ')}`];
    const detail = isObject(first.detail) ? first.detail : {};
    if (detail.log !== undefined || detail.logId !== undefined) parts.push(text(detail.log ?? detail.logId));
    if (Number.isFinite(detail.completed) && Number.isFinite(detail.total)) parts.push(`${detail.completed}/${detail.total} complete`);
    const elapsed = Number.isFinite(first.elapsedMs) ? first.elapsedMs + (now() - first.receivedAt) : now() - first.startedAt;
    parts.push(`${(elapsed / 1000).toFixed(1)} s`);
    if (active.length > 1) parts.push(`${active.length - 1} pending`);
    if (now() - first.receivedAt >= PROGRESS_QUIET_MS) parts.push('waiting for next progress update');
    return parts.join(' · ');
  }

  function setOperationProgress(event) {
    if (!isObject(event)) return;
    const key = operationKey(event);
    const stage = text(event.stage);
    if (ENDED.has(stage)) {
      const known = operations.get(key);
      operations.delete(key);
      const name = text(event.operation) || (known && known.operation) || 'operation';
      lastOperationStatus = `${name}: ${stage}${event.error ? ` ${text(event.error && event.error.message !== undefined ? event.error.message : event.error)}` : ''}`;
    } else {
      const known = operations.get(key);
      operations.set(key, {
        operation: text(event.operation) || (known && known.operation) || '',
        stage,
        detail: event.detail,
        elapsedMs: Number.isFinite(event.elapsedMs) ? event.elapsedMs : null,
        startedAt: known ? known.startedAt : now(),
        receivedAt: now(),
      });
    }
    if (operations.size > 0 && statusTimer === null) {
      statusTimer = scheduler.setInterval(() => {
        if (operations.size === 0) {
          scheduler.clearInterval(statusTimer);
          statusTimer = null;
        }
        renderStatusOnly();
      }, STATUS_REFRESH_MS);
    }
    renderStatusOnly();
  }

  const canRender = () => Boolean(view) && mounted && visible && !disposed && isWindowOpen();

  function renderStatusOnly() {
    if (canRender() && typeof view.renderStatus === 'function') view.renderStatus(statusModel());
  }

  function statusModel() {
    return { operation: operationStatus(), retained: count, capacity: maxLines, evicted, paused: settings.debugPaused, pausedDropped };
  }

  function scheduleRender() {
    dirty = true;
    if (!canRender() || renderTimer !== null) return;
    renderTimer = scheduler.setTimeout(() => {
      renderTimer = null;
      redraw();
    }, RENDER_DELAY_MS);
  }

  function redraw() {
    if (!canRender()) {
      dirty = true;
      return false;
    }
    const started = now();
    const shown = visibleEntries();
    view.render({ entries: shown, total: count, settings: snapshotSettings(), status: statusModel(), folders: folderTree() });
    dirty = false;
    const renderMs = now() - started;
    const newest = shown.length > 0 ? shown[shown.length - 1] : null;
    // How long the newest line waited to be drawn; a line drawn before does not wait again.
    const lagMs = newest && newest.seq > lastDrawnSeq ? Math.max(0, started - Math.max(newest.time, shownSince)) : 0;
    if (newest) lastDrawnSeq = Math.max(lastDrawnSeq, newest.seq);
    if (started - lastMetricAt >= METRIC_INTERVAL_MS && (newest === null || !newest.internal)) {
      lastMetricAt = started;
      const slow = renderMs >= 250 || lagMs >= 500;
      appendLog(`[BENCH] debug_window lagMs=${Math.round(lagMs)} renderMs=${renderMs.toFixed(1)} visible=${shown.length} total=${count} `
        + `newestSeq=${newest ? newest.seq : 0} sinceStartMs=${Math.round(started - startedAt)}`, slow ? 'WARN' : 'DEBUG', { internal: true, report: false });
    }
    return true;
  }

  function flushDeferredRender() {
    if (renderTimer !== null) {
      scheduler.clearTimeout(renderTimer);
      renderTimer = null;
    }
    return redraw();
  }

  function snapshotSettings() {
    return JSON.parse(JSON.stringify(settings));
  }

  function changeSettings(change, { render = true } = {}) {
    change(settings);
    visibilityCache.clear();
    schedulePersist();
    if (render) {
      dirty = true;
      flushDeferredRender();
    }
  }

  // Storage.
  function persist() {
    persistPending = false;
    if (!storage) return false;
    try {
      storage.setItem(DEBUG_SETTINGS_KEY, JSON.stringify(settings));
      return true;
    } catch {
      return false;
    }
  }

  function schedulePersist() {
    persistPending = true;
    if (persistTimer !== null) return;
    persistTimer = scheduler.setTimeout(() => {
      persistTimer = null;
      if (persistPending) persist();
    }, PERSIST_DELAY_MS);
  }

  function flushPendingPersist() {
    if (persistTimer !== null) {
      scheduler.clearTimeout(persistTimer);
      persistTimer = null;
    }
    return persistPending ? persist() : true;
  }

  function applySnapshot(record) {
    const next = settingsFromRecord(record);
    if (!next) return false;
    settings = next;
    visibilityCache.clear();
    scheduleRender();
    return true;
  }

  function restorePersistenceState() {
    if (!storage) return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
    let stored;
    try {
      if (storage.getItem(LEGACY_DEBUG_LOG_KEY) !== null) storage.removeItem(LEGACY_DEBUG_LOG_KEY);
      stored = storage.getItem(DEBUG_SETTINGS_KEY);
    } catch {
      return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
    }
    if (stored === null || stored === undefined) return { status: 'defaulted' };
    let value;
    try {
      value = JSON.parse(stored);
    } catch {
      return { status: 'rejected', reason: 'canonical_snapshot_invalid_json' };
    }
    if (!applySnapshot(value)) return { status: 'rejected', reason: 'canonical_snapshot_invalid_shape' };
    return { status: 'restored', sourceVersion: Number.isInteger(value.v) && value.v >= 0 ? value.v : 1 };
  }

  // The older settings fields of the combined offline snapshot move into this record once.
  function migrateLegacyState({ legacyOffline = null } = {}) {
    if (!legacyOffline || typeof legacyOffline.migrateFields !== 'function') {
      return { status: 'unavailable', reason: 'legacy_offline_runtime_unavailable' };
    }
    return legacyOffline.migrateFields({
      fields: [...LEGACY_FIELDS],
      ownerId: 'debug',
      targetVersion: 1,
      isValid: (value) => settingsFromRecord(value) !== null,
      apply: (value) => {
        let canonical = null;
        try {
          canonical = storage ? storage.getItem(DEBUG_SETTINGS_KEY) : null;
        } catch {
          canonical = null;
        }
        if (canonical !== null) return true;
        settings = settingsFromRecord(value);
        visibilityCache.clear();
        return persist();
      },
    });
  }

  // The page's errors and unhandled rejections as ERROR lines.
  function installGlobalHooks(root = deps.root || globalThis) {
    if (!root || typeof root.addEventListener !== 'function') return () => {};
    const onPageError = (event) => {
      const message = text(event && event.message) || text(event && event.error && event.error.message) || 'Script error';
      const where = `${text(event && event.filename)}:${text(event && event.lineno)}:${text(event && event.colno)}`;
      appendLog(`${message} @ ${where}`, 'ERROR', { report: !globalErrorsReported(), error: event && event.error });
    };
    const onRejection = (event) => {
      const reason = event ? event.reason : undefined;
      const message = text(reason && reason.message !== undefined ? reason.message : reason) || 'Unhandled rejection';
      appendLog(message, 'ERROR', { report: !globalErrorsReported(), error: reason });
    };
    root.addEventListener('error', onPageError);
    root.addEventListener('unhandledrejection', onRejection);
    const remove = () => {
      root.removeEventListener('error', onPageError);
      root.removeEventListener('unhandledrejection', onRejection);
    };
    removers.push(remove);
    return remove;
  }

  // Copy, export and clear.
  const lineText = (list) => list.map((entry) => entry.raw).join('\n');
  const getText = () => lineText([...entries()]);
  const getVisibleText = () => lineText(visibleEntries());

  function exportFileName() {
    return `debug_log_${new Date(now()).toISOString().replace(/[:.]/g, '-')}.txt`;
  }

  function exportText(scope) {
    const list = scope === 'visible' ? visibleEntries() : [...entries()];
    let context = '';
    try {
      context = text(getDiagnosticContext());
    } catch {
      context = '';
    }
    const status = operations.size > 0 || lastOperationStatus ? operationStatus() : 'idle';
    const filters = {
      categories: settings.debugCategoryFilters, text: settings.debugTextFilterQuery,
      folders: settings.debugFolderTreeSelection, folderDefaultVisible: settings.debugFolderDefaultVisible,
    };
    return [
      context || 'Tillerwise Debug\nApp/system context: unavailable',
      `Core activity: ${status}`,
      `Scope: ${scope === 'visible' ? 'visible messages' : 'all retained messages'}`,
      `Included: ${list.length}; retained: ${count} of ${maxLines}; evicted: ${evicted}`,
      `Paused: ${settings.debugPaused ? 'yes' : 'no'}; dropped while paused: ${pausedDropped}`,
      `Filters: ${JSON.stringify(filters)}`,
      '',
      lineText(list),
    ].join('\n');
  }

  async function saveText(body, messages) {
    if (!downloadTextFile) {
      setStatus(`${messages.failed}unavailable`);
      return 'failed';
    }
    try {
      const answer = await downloadTextFile(exportFileName(), body);
      if (answer && answer.canceled) {
        setStatus('Debug log export canceled.');
        return 'canceled';
      }
      setStatus(messages.done);
      return 'saved';
    } catch (error) {
      setStatus(`${messages.failed}${error && error.message ? error.message : text(error)}`);
      return 'failed';
    }
  }

  async function copyVisible() {
    const body = exportText('visible');
    if (copyText) {
      try {
        await copyText(body);
        setStatus('Visible debug lines copied.');
        return 'copied';
      } catch {
        // falls back to a file
      }
    }
    return saveText(body, { done: 'Clipboard blocked. Debug log downloaded.', failed: 'Debug log export failed: ' });
  }

  const exportAll = () => saveText(exportText('all'), { done: 'Debug log exported.', failed: 'Debug log export failed: ' });

  function clear() {
    ring.fill(undefined);
    head = 0;
    count = 0;
    evicted = 0;
    folderCounts.clear();
    setStatus('Debug log cleared.');
    dirty = true;
    flushDeferredRender();
  }

  function setPaused(paused) {
    const next = paused === true;
    if (next === settings.debugPaused) return;
    changeSettings((s) => { s.debugPaused = next; });
    if (!next) pausedDropped = 0;
  }

  function ensureFolderVisible(path) {
    const display = displayPathOf(path);
    if (folderShown(display)) return;
    changeSettings((s) => {
      const parts = display.split('/');
      for (let n = 1; n <= parts.length; n += 1) {
        const prefix = parts.slice(0, n).join('/');
        if (s.debugFolderTreeSelection[prefix] === false) delete s.debugFolderTreeSelection[prefix];
      }
      s.debugFolderTreeSelection[display] = true;
    });
  }

  // Showing a folder (or hiding it) clears the settings below it.
  function setFolderShown(displayPath, shown) {
    changeSettings((s) => {
      for (const key of Object.keys(s.debugFolderTreeSelection)) {
        if (key.startsWith(`${displayPath}/`)) delete s.debugFolderTreeSelection[key];
      }
      s.debugFolderTreeSelection[displayPath] = shown === true;
    });
  }

  function getLogSnapshot({ afterSeq = 0 } = {}) {
    const list = [];
    for (const entry of entries()) if (entry.seq > afterSeq) list.push({ seq: entry.seq, raw: entry.raw });
    return { entries: list, firstRetainedSeq: count > 0 ? entryAt(0).seq : nextSeq, nextSeq, capacity: maxLines, pausedDroppedCount: pausedDropped };
  }

  return Object.freeze({
    appendLog,
    setOperationProgress,
    mount(nextView) {
      if (nextView) view = nextView;
      mounted = Boolean(view);
      return mounted;
    },
    show() {
      if (!visible) shownSince = now();
      visible = true;
      flushDeferredRender();
    },
    hide() {
      visible = false;
      if (renderTimer !== null) {
        scheduler.clearTimeout(renderTimer);
        renderTimer = null;
      }
    },
    redraw,
    flushDeferredRender,
    clear,
    getText,
    getVisibleText,
    getExportText: exportText,
    copyVisible,
    exportAll,
    getLogSnapshot,
    getVisibleEntries: visibleEntries,
    getFolderTree: folderTree,
    getStatusText: operationStatus,
    subscribeLogEntries(listener) {
      if (typeof listener !== 'function') return () => {};
      subscribers.add(listener);
      return () => subscribers.delete(listener);
    },
    installGlobalHooks,
    getSnapshot: snapshotSettings,
    applySnapshot,
    persist,
    schedulePersist,
    flushPendingPersist,
    migrateLegacyState,
    restorePersistenceState,
    ensureFolderVisible,
    setFolderShown,
    setCategory(level, shown) {
      if (!Object.prototype.hasOwnProperty.call(settings.debugCategoryFilters, level)) return;
      changeSettings((s) => { s.debugCategoryFilters[level] = shown === true; });
    },
    setTextFilter(query) {
      changeSettings((s) => { s.debugTextFilterQuery = text(query).slice(0, 512); });
    },
    setFiltersVisible(shown) {
      changeSettings((s) => { s.debugFiltersVisible = shown === true; });
    },
    isDebugEnabled: () => settings.debugCategoryFilters.debug === true,
    isPaused: () => settings.debugPaused,
    setPaused,
    getPausedDroppedCount: () => pausedDropped,
    getEvictedCount: () => evicted,
    getRetainedCount: () => count,
    dispose() {
      if (disposed) return;
      flushPendingPersist();
      disposed = true;
      if (renderTimer !== null) scheduler.clearTimeout(renderTimer);
      if (statusTimer !== null) scheduler.clearInterval(statusTimer);
      renderTimer = null;
      statusTimer = null;
      for (const remove of removers.splice(0)) remove();
      subscribers.clear();
    },
  });
}
