// The desktop update runtime: checks the update feed through the shell's updater, offers a newer
// version in a dialog, downloads and installs it, and restarts the application.

const BUSY_PHASES = Object.freeze(['downloading', 'installing', 'restarting']);
const DEFAULT_NOTES = 'This update contains the latest Tillerwise improvements and fixes.';
const errorText = (error) => String(error && error.message ? error.message : error === undefined || error === null ? '' : error).trim();
const versionText = (value) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : 'unknown');

// The update dialog: built and appended to the document's body at once.
export function createDesktopUpdateView({ documentRef = globalThis.document, onInstall = () => {}, onLater = () => {} } = {}) {
  const make = (tag, props = {}) => Object.assign(documentRef.createElement(tag), props);
  const dialog = make('dialog', { id: 'desktopUpdateModal', className: 'desktop-update-overlay' });
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-labelledby', 'desktopUpdateTitle');
  dialog.style.cssText = 'z-index:2147483647;border:none;background:transparent;padding:0;';
  const card = make('div', { className: 'desktop-update-card' });
  card.style.cssText = 'max-width:520px;';
  const title = make('h2', { id: 'desktopUpdateTitle', textContent: 'A newer Tillerwise is available' });
  const versions = make('p', { className: 'desktop-update-versions' });
  const notes = make('p', { className: 'desktop-update-notes' });
  notes.style.whiteSpace = 'pre-wrap';
  const status = make('p', { className: 'desktop-update-status' });
  status.setAttribute('aria-live', 'polite');
  const progress = make('progress', { max: 100, hidden: true });
  const install = make('button', { type: 'button', className: 'desktop-update-primary', textContent: 'Update now' });
  const later = make('button', { type: 'button', textContent: 'Later' });
  const actions = make('div', { className: 'desktop-update-actions' });
  actions.append(install, later);
  card.append(title, versions, notes, status, progress, actions);
  dialog.appendChild(card);
  documentRef.body.appendChild(dialog);
  const onInstallClick = () => onInstall();
  const onLaterClick = () => onLater();
  const onCancel = (event) => {
    event.preventDefault();
    if (!later.disabled) onLater();
  };
  install.addEventListener('click', onInstallClick);
  later.addEventListener('click', onLaterClick);
  dialog.addEventListener('cancel', onCancel);
  const open = () => {
    if (typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
    else dialog.setAttribute('open', '');
  };
  const setIndeterminate = (on) => {
    if (on) progress.removeAttribute('value');
  };
  return Object.freeze({
    element: dialog,
    showAvailable({ currentVersion, version, notes: body, date } = {}) {
      versions.textContent = `Installed ${versionText(currentVersion)} \u00B7 Available ${versionText(version)}${date ? ` (${date})` : ''}`;
      notes.textContent = typeof body === 'string' && body.trim() !== '' ? body : DEFAULT_NOTES;
      status.textContent = '';
      status.classList.remove('error');
      progress.hidden = true;
      setIndeterminate(true);
      install.disabled = false;
      install.textContent = 'Update now';
      later.disabled = false;
      open();
      install.focus();
    },
    showProgress(message, percent) {
      status.textContent = String(message || '');
      status.classList.remove('error');
      progress.hidden = false;
      if (typeof percent === 'number' && Number.isFinite(percent)) progress.value = Math.min(100, Math.max(0, percent));
      else setIndeterminate(true);
      install.disabled = true;
      later.disabled = true;
    },
    showInstallError(message) {
      status.textContent = message ? String(message) : 'The update could not be installed.';
      status.classList.add('error');
      progress.hidden = true;
      install.disabled = false;
      install.textContent = 'Try again';
      later.disabled = false;
      install.focus();
    },
    hide() {
      if (typeof dialog.close === 'function' && dialog.open) dialog.close();
      else dialog.removeAttribute('open');
    },
    dispose() {
      install.removeEventListener('click', onInstallClick);
      later.removeEventListener('click', onLaterClick);
      dialog.removeEventListener('cancel', onCancel);
      dialog.remove();
    },
  });
}

export function createDesktopUpdateRuntime({
  isPackaged = false,
  checkForUpdate,
  relaunch,
  bridge = globalThis.TillerwiseDesktopBridge,
  debugLog = () => {},
  startReliabilityOperation = () => null,
  finishReliabilityOperation = () => {},
  reportOperationFailure = () => {},
  createView = (handlers) => createDesktopUpdateView(handlers),
  checkTimeoutMs = 8000,
} = {}) {
  const updater = bridge && bridge.updater ? bridge.updater : null;
  const check = typeof checkForUpdate === 'function' ? checkForUpdate : (options) => {
    if (!updater) return Promise.reject(new Error('Tillerwise desktop bridge updater capability is unavailable'));
    return updater.checkForUpdate(options);
  };
  const restart = typeof relaunch === 'function' ? relaunch : () => {
    if (!updater) return Promise.reject(new Error('Tillerwise desktop bridge updater capability is unavailable'));
    return updater.relaunch();
  };
  const state = { phase: 'idle', currentVersion: 'unknown', availableVersion: 'unknown', downloadedBytes: 0, contentLength: null, error: '' };
  let started = false;
  let disposed = false;
  let held = null;
  let checking = null;
  let installing = null;
  let view = null;

  const log = (message, level = 'DEBUG') => {
    try {
      debugLog(String(message).trim(), level);
    } catch {
      // the log is advisory
    }
  };
  const snapshot = () => Object.freeze({ ...state, started, disposed });
  const ensureView = () => {
    if (!view) view = createView({ onInstall: () => install(), onLater: () => dismiss() });
    return view;
  };
  const closeHeld = () => {
    const update = held;
    held = null;
    if (update && typeof update.close === 'function') Promise.resolve().then(() => update.close()).catch(() => {});
  };

  function runCheck() {
    if (disposed) return Promise.resolve(snapshot());
    if (checking) return checking;
    if (BUSY_PHASES.includes(state.phase) || (held && (state.phase === 'available' || state.phase === 'install_failed'))) {
      return Promise.resolve(snapshot());
    }
    if (!isPackaged) {
      state.phase = 'browser_skipped';
      log('check_skipped reason=not_packaged');
      return Promise.resolve(snapshot());
    }
    closeHeld();
    state.phase = 'checking';
    state.error = '';
    const timeout = typeof checkTimeoutMs === 'number' && Number.isFinite(checkTimeoutMs) ? Math.max(1, checkTimeoutMs) : 8000;
    log(`check_started timeout_ms=${timeout}`);
    const operation = startReliabilityOperation('update', 'check');
    checking = (async () => {
      try {
        const update = await check({ timeout });
        if (disposed) {
          if (update && typeof update.close === 'function') await update.close();
          return snapshot();
        }
        if (!update) {
          state.phase = 'no_update';
          log('check_complete result=up_to_date');
          return snapshot();
        }
        if (typeof update.downloadAndInstall !== 'function' || !update.version) {
          if (typeof update.close === 'function') await Promise.resolve(update.close()).catch(() => {});
          throw new Error('Updater returned an incomplete update contract');
        }
        held = update;
        state.phase = 'available';
        state.currentVersion = versionText(update.currentVersion);
        state.availableVersion = versionText(update.version);
        ensureView().showAvailable({ currentVersion: state.currentVersion, version: state.availableVersion, notes: update.body, date: update.date });
        log(`check_complete result=available current=${state.currentVersion} available=${state.availableVersion}`, 'INFO');
        return snapshot();
      } catch (error) {
        reportOperationFailure({ operation: 'update', stage: 'check', errorCode: 'UPDATE_CHECK_FAILED', error, severity: 'warning', operationId: operation ? operation.operationId : undefined });
        state.phase = 'check_failed';
        state.error = errorText(error) || 'unknown error';
        log(`check_failed err=${state.error}`, 'WARN');
        return snapshot();
      } finally {
        finishReliabilityOperation(operation);
        checking = null;
      }
    })();
    return checking;
  }

  function onDownloadEvent(record) {
    const event = record && record.event;
    const data = (record && record.data) || {};
    if (event === 'Started') {
      state.contentLength = typeof data.contentLength === 'number' && Number.isFinite(data.contentLength) && data.contentLength > 0 ? data.contentLength : null;
      state.downloadedBytes = 0;
      state.phase = 'downloading';
      ensureView().showProgress('Downloading update\u2026', 0);
    } else if (event === 'Progress') {
      const chunk = typeof data.chunkLength === 'number' && data.chunkLength > 0 ? data.chunkLength : 0;
      state.downloadedBytes += chunk;
      ensureView().showProgress('Downloading update\u2026', state.contentLength ? (state.downloadedBytes / state.contentLength) * 100 : Number.NaN);
    } else if (event === 'Finished') {
      state.phase = 'installing';
      ensureView().showProgress('Installing update\u2026', 100);
    }
  }

  function install() {
    if (installing) return installing;
    if (!held || (state.phase !== 'available' && state.phase !== 'install_failed')) return Promise.resolve(snapshot());
    const update = held;
    state.phase = 'downloading';
    state.error = '';
    ensureView().showProgress('Downloading update\u2026', Number.NaN);
    log(`install_started version=${state.availableVersion}`, 'INFO');
    const operation = startReliabilityOperation('update', 'download');
    installing = (async () => {
      try {
        await update.downloadAndInstall(onDownloadEvent);
        state.phase = 'restarting';
        ensureView().showProgress('Update installed. Restarting Tillerwise\u2026', 100);
        log(`install_complete version=${state.availableVersion} action=relaunch`, 'INFO');
        await restart();
      } catch (error) {
        reportOperationFailure({
          operation: 'update', stage: state.phase === 'installing' ? 'install' : 'download', errorCode: 'UPDATE_INSTALL_FAILED',
          representedByDebug: true, error, severity: 'error', operationId: operation ? operation.operationId : undefined,
        });
        state.phase = 'install_failed';
        state.error = errorText(error);
        ensureView().showInstallError(`Update failed: ${state.error}`);
        log(`install_failed version=${state.availableVersion} err=${state.error}`, 'ERROR');
      } finally {
        finishReliabilityOperation(operation);
        installing = null;
      }
      return snapshot();
    })();
    return installing;
  }

  function dismiss() {
    if (BUSY_PHASES.includes(state.phase)) return false;
    state.phase = 'dismissed';
    closeHeld();
    if (view) view.hide();
    log(`dismissed available=${state.availableVersion}`, 'INFO');
    return true;
  }

  return Object.freeze({
    start() {
      if (started || disposed) return Promise.resolve(snapshot());
      started = true;
      return runCheck();
    },
    checkNow: () => runCheck(),
    install,
    dismiss,
    dispose() {
      if (disposed) return;
      disposed = true;
      closeHeld();
      if (view) view.dispose();
      view = null;
      state.phase = 'disposed';
    },
    getSnapshot: snapshot,
  });
}
