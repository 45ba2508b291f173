// Receives the native menu's command words through the desktop bridge and runs the page's
// action for each, with the source "native_menu".

export const APP_MENU_EVENT_NAME = 'tw:app-menu-command';

const ACTIONS = Object.freeze({
  import_logs: 'importLogs',
  open_windows_list: 'openWindowsList',
  open_settings: 'openSettings',
  open_about: 'openAbout',
  open_getting_started: 'openGettingStarted',
  check_for_updates: 'checkForUpdates',
  open_report_problem: 'openReportProblem',
  open_privacy: 'openPrivacy',
  open_release_notes: 'openReleaseNotes',
});

function acceptedEvents(host) {
  const bridge = host && host.TillerwiseDesktopBridge;
  try {
    if (bridge && bridge.contractName === 'TillerwiseDesktopBridge' && bridge.contractVersion === 1
      && bridge.runtime && bridge.runtime.isAvailable() === true) return bridge.events || null;
  } catch {
    return null;
  }
  return null;
}

function commandWord(eventOrPayload) {
  const payload = eventOrPayload && typeof eventOrPayload === 'object' && 'payload' in eventOrPayload ? eventOrPayload.payload : eventOrPayload;
  if (typeof payload === 'string') return payload.trim();
  if (payload && typeof payload === 'object') {
    const word = payload.command !== undefined ? payload.command : payload.id;
    return word === undefined || word === null ? '' : String(word).trim();
  }
  return '';
}

export function createAppMenuCommandRuntime(options = {}) {
  const { host, desktopEvents } = options;
  if (!host) throw new Error('App menu command runtime requires host');
  for (const name of [...Object.values(ACTIONS), 'debugLog']) {
    if (typeof options[name] !== 'function') throw new Error(`App menu command runtime requires ${name}`);
  }
  const events = desktopEvents || acceptedEvents(host);
  const log = (message, level) => {
    try {
      options.debugLog(message, level);
    } catch {
      // the log is advisory
    }
  };
  let installed = false;
  let installGeneration = 0;
  let nativeMenuEnabled = false;
  let unlisten = null;

  function handleCommand(eventOrPayload) {
    const word = commandWord(eventOrPayload);
    if (word === '') return false;
    const action = Object.prototype.hasOwnProperty.call(ACTIONS, word) ? options[ACTIONS[word]] : null;
    if (!action) {
      log(`App menu command ignored: ${word}`, 'DEBUG');
      return false;
    }
    action({ source: 'native_menu' });
    return true;
  }

  function install() {
    if (installed) return nativeMenuEnabled;
    installed = true;
    if (!events || typeof events.listenAppMenuCommand !== 'function') {
      nativeMenuEnabled = false;
      return false;
    }
    installGeneration += 1;
    const generation = installGeneration;
    let subscription;
    try {
      subscription = Promise.resolve(events.listenAppMenuCommand(handleCommand));
    } catch (error) {
      nativeMenuEnabled = false;
      log(`App menu listener failed: ${error && error.message}`, 'WARN');
      return false;
    }
    subscription.then((stop) => {
      if (generation !== installGeneration || !installed) {
        try {
          if (typeof stop === 'function') stop();
        } catch (error) {
          log(`App menu stale unlisten failed: ${error && error.message}`, 'WARN');
        }
        return;
      }
      unlisten = typeof stop === 'function' ? stop : null;
      nativeMenuEnabled = true;
    }, (error) => {
      if (generation !== installGeneration) return;
      nativeMenuEnabled = false;
      log(`App menu listener failed: ${error && error.message}`, 'WARN');
    });
    return true;
  }

  function dispose() {
    const stop = unlisten;
    unlisten = null;
    installed = false;
    installGeneration += 1;
    nativeMenuEnabled = false;
    if (stop) {
      try {
        stop();
      } catch (error) {
        log(`App menu unlisten failed: ${error && error.message}`, 'WARN');
      }
    }
  }

  return Object.freeze({ EVENT_NAME: APP_MENU_EVENT_NAME, install, dispose, handleCommand, isNativeMenuEnabled: () => nativeMenuEnabled });
}
