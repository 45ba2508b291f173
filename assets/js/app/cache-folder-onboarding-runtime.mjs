// The modal that explains why a log folder is needed and lets the user choose one.

const DEFAULT_MESSAGE = 'Choose a local folder where Tillerwise can keep imported logs and reopen them later.';

export function createCacheFolderOnboardingRuntime(deps = {}) {
  const {
    documentRef = globalThis.document, storage = null, startupPromptDismissedKey = 'tiw:cacheFolderStartupPromptDismissed',
    chooseFolder = async () => false, isSupported = () => false, hasCacheFolder = () => false, bringPopupToFront = () => {},
  } = deps;
  let modal = null;
  let pending = null;
  let shownStartup = false;

  function close(result) {
    if (modal) modal.remove();
    modal = null;
    const finish = pending;
    pending = null;
    if (finish) finish(result === true || (result && result.ok === true) ? { ok: true } : { ok: false });
  }

  function show(options = {}) {
    if (!isSupported()) return Promise.resolve({ ok: false });
    if (pending) close(false);
    const reason = options.reason || 'cache_folder_onboarding';
    if (reason === 'startup') shownStartup = true;
    modal = documentRef.createElement('div');
    modal.className = 'modal visible cache-folder-modal';
    modal.setAttribute('role', 'dialog');
    modal.setAttribute('aria-modal', 'true');
    const card = documentRef.createElement('div');
    card.className = 'modal-card';
    const title = documentRef.createElement('h2');
    title.textContent = 'Log folder';
    const message = documentRef.createElement('p');
    message.textContent = options.message || DEFAULT_MESSAGE;
    const actions = documentRef.createElement('div');
    actions.className = 'app-confirm-actions';
    const choose = documentRef.createElement('button');
    choose.type = 'button';
    choose.textContent = options.confirmLabel || 'Choose Log Folder';
    choose.addEventListener('click', async () => {
      const chosen = await chooseFolder({ reason });
      if (chosen && hasCacheFolder()) close(true);
    });
    actions.appendChild(choose);
    if (!options.required) {
      const later = documentRef.createElement('button');
      later.type = 'button';
      later.textContent = 'Not now';
      later.addEventListener('click', () => {
        if (reason === 'startup') setStartupPromptDismissed(true);
        close(false);
      });
      actions.appendChild(later);
    }
    card.append(title, message, actions);
    modal.appendChild(card);
    documentRef.body.appendChild(modal);
    bringPopupToFront(modal, 7100);
    return new Promise((resolve) => {
      pending = resolve;
    });
  }

  function isStartupPromptDismissed() {
    try {
      return Boolean(storage && storage.getItem(startupPromptDismissedKey) === '1');
    } catch {
      return false;
    }
  }

  function setStartupPromptDismissed(dismissed) {
    try {
      if (!storage) return false;
      if (dismissed) storage.setItem(startupPromptDismissedKey, '1');
      else storage.removeItem(startupPromptDismissedKey);
      return true;
    } catch {
      return false;
    }
  }

  return Object.freeze({ show, close, isStartupPromptDismissed, setStartupPromptDismissed, hasShownStartup: () => shownStartup });
}
