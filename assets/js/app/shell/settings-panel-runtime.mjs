// The Settings popup over the settings-edit session: opening the popup begins an edit, every
// change is previewed at once, and closing it (its X, Escape, "Done" or the Settings button)
// keeps the changes; "Cancel" puts back what the settings were when the popup opened.

export function createSettingsPanelRuntime({
  documentRef,
  popup,
  session,
  close = () => {},
  setStatus = () => {},
  debugLog = () => {},
} = {}) {
  if (!session || typeof session.begin !== 'function') throw new Error('Settings panel requires the settings-edit session');
  let cancelling = false;
  let pending = Promise.resolve(null);
  const removers = [];

  const isOpen = () => Boolean(popup && !popup.classList.contains('hidden'));

  // The popup's own footer: "Cancel" and "Done".
  if (documentRef && popup && !popup.querySelector('.settings-edit-actions')) {
    const body = popup.querySelector('.popup-body') || popup;
    const footer = documentRef.createElement('div');
    footer.className = 'settings-edit-actions';
    const cancelButton = documentRef.createElement('button');
    cancelButton.type = 'button';
    cancelButton.id = 'settingsCancelBtn';
    cancelButton.textContent = 'Cancel';
    const doneButton = documentRef.createElement('button');
    doneButton.type = 'button';
    doneButton.id = 'settingsDoneBtn';
    doneButton.className = 'settings-edit-done';
    doneButton.textContent = 'Done';
    footer.append(cancelButton, doneButton);
    body.appendChild(footer);
    const onCancel = () => {
      cancelling = true;
      close();
    };
    const onDone = () => close();
    cancelButton.addEventListener('click', onCancel);
    doneButton.addEventListener('click', onDone);
    removers.push(() => {
      cancelButton.removeEventListener('click', onCancel);
      doneButton.removeEventListener('click', onDone);
      footer.remove();
    });
  }

  async function finish() {
    const wasCancel = cancelling;
    cancelling = false;
    if (!session.isActive()) return null;
    if (wasCancel) {
      session.cancel();
      return { status: 'cancelled', persisted: [] };
    }
    const result = await session.accept();
    if (result && result.status === 'failed') {
      debugLog(`[settings] accept failed owner=${result.failedOwner} error=${result.error}`, 'WARN');
      setStatus(`Settings could not be saved: ${result.error}`);
    }
    return result;
  }

  // Called by the popup controller whenever the popup opens or closes.
  function handleVisibility(open) {
    if (open) {
      cancelling = false;
      if (!session.isActive()) session.begin();
      return pending;
    }
    pending = pending.then(finish, finish);
    return pending;
  }

  // A change made in the popup: staged into the edit (one is begun if the popup is open without
  // one); answers false when no edit takes it, so the caller applies the change itself.
  function stage(ownerId, value) {
    if (!session.isActive() && isOpen()) session.begin();
    return session.isActive() && session.stage(ownerId, value);
  }

  return Object.freeze({
    handleVisibility,
    stage,
    isEditing: () => session.isActive(),
    settled: () => pending,
    dispose() {
      removers.splice(0).forEach((remove) => remove());
      if (session.isActive()) session.cancel();
    },
  });
}
