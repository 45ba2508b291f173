// Where the page stores imported logs: the native log cache of the desktop application, a
// folder the user picks in a browser, or the browser's private file storage. Holds the one
// current cache handle, asks for permissions, recovers a handle that stopped working and shows
// the log-folder state in the settings panel.

import { createCacheFolderOnboardingRuntime } from './cache-folder-onboarding-runtime.mjs';

const GRANT_MS = 30000;
const QUERY_TIMEOUT_MS = 1500;
const WRITE_REQUEST_TIMEOUT_MS = 10000;
const READ_REQUEST_TIMEOUT_MS = 3000;
const SETTINGS_KEY = 'cacheDirHandle';

export function createCacheFolderAppRuntime(deps = {}) {
  const {
    documentRef = globalThis.document, windowRef = globalThis, platformServices = null,
    startupPromptDismissedKey = 'tiw:cacheFolderStartupPromptDismissed', nativeCacheHandleRuntime = null,
    internalBrowserCacheDirectoryName = 'tillerwise-browser-cache-v1', elements = {}, actions = {},
  } = deps;
  const log = typeof actions.appendDebugLog === 'function' ? actions.appendDebugLog : () => {};
  const setStatus = typeof actions.setStatus === 'function' ? actions.setStatus : () => {};
  const withTimeout = typeof actions.withPermissionTimeout === 'function' ? actions.withPermissionTimeout
    : (promise, ms) => Promise.race([promise, new Promise((done) => windowRef.setTimeout(() => done('timeout'), ms))]);
  const now = () => Date.now();
  let handle = null;
  let readGrantedUntil = 0;
  let writeGrantedUntil = 0;
  let recovery = null;

  const isNativeSupported = () => Boolean(nativeCacheHandleRuntime && nativeCacheHandleRuntime.isSupported && nativeCacheHandleRuntime.isSupported());
  // A served page may be on another computer: the program opens its folder only on its own screen.
  const opensFolderHere = () => typeof nativeCacheHandleRuntime.opensFolderHere !== 'function' || nativeCacheHandleRuntime.opensFolderHere();
  const isExternalBrowserFolderSupported = () => typeof windowRef.showDirectoryPicker === 'function';
  const isInternalBrowserCacheSupported = () => Boolean(windowRef.navigator && windowRef.navigator.storage
    && typeof windowRef.navigator.storage.getDirectory === 'function');
  const isBrowserSupported = () => isExternalBrowserFolderSupported() || isInternalBrowserCacheSupported();
  const isSupported = () => isBrowserSupported() || isNativeSupported();
  const isNativeHandle = (h = handle) => Boolean(h && h.__tillerwiseNativeCacheHandle === true);
  const isInternalBrowserHandle = (h = handle) => Boolean(h && h.__tillerwiseInternalBrowserCacheHandle === true);

  const onboarding = createCacheFolderOnboardingRuntime({
    documentRef, storage: platformServices ? platformServices.storage : null, startupPromptDismissedKey,
    chooseFolder: ({ reason }) => pickWithNativePicker(reason === 'open_missing_cache'
      ? 'Choose the folder where Tillerwise stored your logs...' : 'Choose the folder where Tillerwise will store imported logs...'),
    isSupported, hasCacheFolder: () => handle !== null, bringPopupToFront: actions.bringPopupToFront || (() => {}),
  });

  function setHandle(next) {
    handle = next || null;
    readGrantedUntil = 0;
    writeGrantedUntil = 0;
    if (handle) onboarding.setStartupPromptDismissed(false);
  }

  async function internalHandle() {
    const rootDir = await windowRef.navigator.storage.getDirectory();
    const dir = await rootDir.getDirectoryHandle(internalBrowserCacheDirectoryName, { create: true });
    const forward = (name) => (typeof dir[name] === 'function' ? { [name]: (...args) => dir[name](...args) } : {});
    return Object.freeze({
      __tillerwiseInternalBrowserCacheHandle: true, kind: 'directory', name: 'Tillerwise Browser Cache', directoryName: internalBrowserCacheDirectoryName,
      queryPermission: async () => 'granted', requestPermission: async () => 'granted',
      ...forward('getFileHandle'), ...forward('getDirectoryHandle'), ...forward('removeEntry'), ...forward('entries'), ...forward('keys'),
      ...forward('values'), ...forward('resolve'), ...forward('isSameEntry'),
      [Symbol.asyncIterator]: () => dir.entries(),
    });
  }

  function updateUi() {
    const { value, button, warning } = elements;
    if (!value) return;
    const set = (text, label) => {
      value.textContent = text;
      if (button && label) button.textContent = label;
    };
    if (!isSupported()) {
      set('Log storage is unavailable in this browser.');
      if (button) button.disabled = true;
      onboarding.close(false);
      if (warning) {
        warning.textContent = 'This browser cannot save logs for later use.';
        warning.hidden = false;
      }
      return;
    }
    if (isNativeSupported()) set(handle ? 'Logs are stored by Tillerwise.' : 'Log storage will be prepared automatically.', 'Open Log Folder');
    else if (isInternalBrowserHandle()) set('Logs are stored in this browser.', 'Stored in Browser');
    else if (handle) set(`Log folder: ${handle.name || 'Selected folder'}`, 'Choose Log Folder');
    else set('No log folder selected.', 'Choose Log Folder');
    if (button) {
      const remote = isNativeSupported() && !opensFolderHere();
      button.disabled = isNativeSupported() ? remote : !isExternalBrowserFolderSupported();
      button.title = remote ? SERVED_FOLDER_REASON : '';
    }
    if (warning) {
      warning.textContent = 'Tillerwise cannot save or reopen logs until a log folder is selected. Choose Log Folder in Settings.';
      warning.hidden = true;
    }
  }

  async function restoreHandle() {
    if (isNativeSupported()) {
      const next = await nativeCacheHandleRuntime.createCacheDirHandle();
      if (next) setHandle(next);
      return Boolean(next);
    }
    if (isExternalBrowserFolderSupported()) {
      const stored = typeof actions.getCacheSetting === 'function' ? await actions.getCacheSetting(SETTINGS_KEY) : null;
      if (stored) {
        setHandle(stored);
        return true;
      }
      return false;
    }
    if (isInternalBrowserCacheSupported()) {
      setHandle(await internalHandle());
      log(`[CACHE] internal browser cache connected directory="${internalBrowserCacheDirectoryName}"`, 'INFO');
      return true;
    }
    return false;
  }

  async function pickWithNativePicker(promptText = 'Choose a log folder...') {
    if (isNativeSupported()) {
      setStatus('Preparing Tillerwise log storage...');
      try {
        const next = await nativeCacheHandleRuntime.createCacheDirHandle();
        if (!next) {
          updateUi();
          return false;
        }
        setHandle(next);
        updateUi();
        setStatus(`Log storage ready: ${next.name || 'Tillerwise'}.`);
        log(`[CACHE] native app cache connected name=${next.name || 'Tillerwise app cache'}`, 'INFO');
        if (typeof actions.seedDemoLogsAfterCacheReady === 'function') {
          Promise.resolve().then(() => actions.seedDemoLogsAfterCacheReady('cache_folder_selected')).catch(() => {});
        }
        return true;
      } catch (error) {
        updateUi();
        log(`[CACHE] native app cache connect failed reason=${error && error.message}`, 'ERROR');
        return false;
      }
    }
    if (!isExternalBrowserFolderSupported()) {
      updateUi();
      return false;
    }
    setStatus(promptText);
    try {
      const folder = await windowRef.showDirectoryPicker({ mode: 'readwrite' });
      setHandle(folder);
      try {
        await persistHandle();
      } catch {
        // kept for this session only
      }
      updateUi();
      setStatus(`Log folder selected: ${folder.name || 'selected folder'}.`);
      log(`[CACHE] folder connected handle=${folder.name}`, 'INFO');
      if (typeof actions.seedDemoLogsAfterCacheReady === 'function') {
        Promise.resolve().then(() => actions.seedDemoLogsAfterCacheReady('cache_folder_selected')).catch(() => {});
      }
      return true;
    } catch {
      updateUi();
      return false;
    }
  }

  async function persistHandle() {
    if (!handle || isNativeHandle() || isInternalBrowserHandle() || typeof actions.putCacheSetting !== 'function') return false;
    return actions.putCacheSetting(SETTINGS_KEY, handle);
  }

  async function ensurePermission(write = false) {
    if (!handle) return false;
    if (isInternalBrowserHandle() || isNativeHandle()) return true;
    if ((write ? writeGrantedUntil : readGrantedUntil) > now()) return true;
    const mode = write ? 'readwrite' : 'read';
    const grant = () => {
      if (write) writeGrantedUntil = now() + GRANT_MS;
      else readGrantedUntil = now() + GRANT_MS;
      return true;
    };
    try {
      if ((await withTimeout(handle.queryPermission({ mode }), QUERY_TIMEOUT_MS)) === 'granted') return grant();
      const answer = await withTimeout(handle.requestPermission({ mode }), write ? WRITE_REQUEST_TIMEOUT_MS : READ_REQUEST_TIMEOUT_MS);
      if (answer === 'timeout') log(`[CACHE] permission request timed out mode=${mode}`, 'WARN');
      return answer === 'granted' ? grant() : false;
    } catch {
      return false;
    }
  }

  function recoverHandle({ reason = 'unreadable_cache_handle', entryName = '' } = {}) {
    if (recovery) return recovery;
    recovery = (async () => {
      const failed = handle;
      setHandle(null);
      try {
        if (typeof actions.deleteCacheSetting === 'function') await actions.deleteCacheSetting(SETTINGS_KEY);
      } catch {
        // nothing stored
      }
      let reconnected = false;
      try {
        if (isNativeHandle(failed) || isNativeSupported()) {
          const next = await nativeCacheHandleRuntime.createCacheDirHandle();
          if (next) {
            setHandle(next);
            reconnected = true;
          }
        } else if (isInternalBrowserHandle(failed) && isInternalBrowserCacheSupported()) {
          setHandle(await internalHandle());
          reconnected = true;
        }
      } catch {
        reconnected = false;
      }
      updateUi();
      log(`[CACHE] handle recovery reason="${reason}" entry="${entryName}" result=${reconnected ? 'reconnected' : 'disconnected'}`,
        reconnected ? 'WARN' : 'ERROR');
      if (!reconnected && failed && !isNativeHandle(failed) && !isInternalBrowserHandle(failed)) {
        setStatus('Tillerwise lost access to the log folder. Choose it again in Settings.');
      }
      return reconnected;
    })().finally(() => {
      recovery = null;
    });
    return recovery;
  }

  async function requestSelection(promptText, options = {}) {
    if (handle && !options.forcePicker) return true;
    if (!options.forcePicker) {
      try {
        await restoreHandle();
      } catch {
        // asked below
      }
      updateUi();
      if (handle) return true;
    }
    if (!isExternalBrowserFolderSupported()) return false;
    if (options.explainFirst !== false && !options.forcePicker) {
      const result = await onboarding.show({ reason: options.reason || 'cache_folder_required', message: options.message || undefined });
      updateUi();
      return Boolean(result && result.ok && handle);
    }
    return pickWithNativePicker(promptText);
  }

  async function openNativeFolder() {
    if (!isNativeSupported() || !opensFolderHere()) return false;
    try {
      if (!handle) await restoreHandle();
      updateUi();
      await nativeCacheHandleRuntime.openCacheFolder();
      setStatus('Opened Tillerwise log folder.');
      return true;
    } catch (error) {
      log(`[CACHE] native app cache open failed reason=${error && error.message}`, 'ERROR');
      setStatus('Could not open the Tillerwise log folder.');
      return false;
    }
  }

  return Object.freeze({
    isExternalBrowserFolderSupported, isInternalBrowserCacheSupported, isBrowserSupported, isNativeSupported, isSupported,
    isNativeHandle, isInternalBrowserHandle,
    getHandle: () => handle,
    hasHandle: () => handle !== null,
    setHandle,
    restoreHandle,
    pickWithNativePicker,
    requestSelection,
    ensurePermission,
    recoverHandle,
    openNativeFolder,
    persistHandle,
    showOnboarding: (options) => onboarding.show(options),
    closeOnboarding: (result) => onboarding.close(result),
    isStartupPromptDismissed: () => onboarding.isStartupPromptDismissed(),
    setStartupPromptDismissed: (dismissed) => onboarding.setStartupPromptDismissed(dismissed),
    updateUi,
    dispose() {
      setHandle(null);
      onboarding.close(false);
    },
  });
}

const SERVED_FOLDER_REASON = 'Tillerwise opens its log folder only on the computer it runs on.';

// The native cache handle over the bridge's cache group: the folder state names it.
export function createNativeCacheHandleRuntime(bridge, root = globalThis) {
  const cache = bridge && bridge.cache;
  return Object.freeze({
    isSupported: () => Boolean(cache && typeof cache.getDirectoryState === 'function'),
    opensFolderHere: () => !(root && root.__TILLERWISE_SHELL__ && root.__TILLERWISE_SHELL__.transport === 'serve'),
    async createCacheDirHandle() {
      const state = await cache.getDirectoryState();
      return Object.freeze({ __tillerwiseNativeCacheHandle: true, kind: 'directory', name: (state && state.name) || 'Tillerwise app cache',
        queryPermission: async () => 'granted', requestPermission: async () => 'granted' });
    },
    openCacheFolder: () => cache.openDirectory(),
  });
}
