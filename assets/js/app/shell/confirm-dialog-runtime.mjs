// The page's confirmation dialog: one modal, built on first use, showing one request at a time
// (later requests wait their turn). Plain requests answer a boolean, requests with owned choices
// the chosen descriptor's id, selection requests the ticked item ids (nothing when cancelled).

const CHOICE_ROLES = Object.freeze(['confirm', 'alternate', 'cancel']);

function normalizeRequest(request, extra) {
  const given = typeof request === 'string' ? { ...(extra || {}), message: request } : { ...(request || {}) };
  return {
    title: given.title === undefined ? 'Confirm' : String(given.title),
    message: given.message === undefined ? 'Continue?' : String(given.message),
    confirmLabel: given.confirmLabel === undefined ? 'OK' : String(given.confirmLabel),
    cancelLabel: given.cancelLabel === undefined ? 'Cancel' : String(given.cancelLabel),
    showCancel: given.showCancel !== false,
    destructive: given.destructive === true,
    reason: given.reason === undefined ? 'confirm' : String(given.reason),
    choices: given.choices === true,
    ownedChoices: Array.isArray(given.ownedChoices) ? given.ownedChoices : [],
    selectionItems: Array.isArray(given.selectionItems) ? given.selectionItems : null,
  };
}

function choiceMap(request) {
  const byRole = {};
  for (const choice of request.ownedChoices) {
    if (choice && CHOICE_ROLES.includes(choice.role)) byRole[choice.role] = choice;
  }
  const complete = CHOICE_ROLES.every((role) => byRole[role] && byRole[role].id && byRole[role].label);
  return complete ? byRole : null;
}

export function createAppConfirmDialogRuntime({
  documentRef = globalThis.document,
  scheduler = { setTimeout: (fn, ms) => setTimeout(fn, ms) },
  bringToFront = () => {},
  debugLog = () => {},
  browserConfirm = typeof globalThis.confirm === 'function' ? (message) => globalThis.confirm(message) : null,
} = {}) {
  let tail = Promise.resolve();
  let dialog = null;
  let active = null;

  const log = (message) => {
    try {
      debugLog(`[system.confirmDialog] ${message}`);
    } catch {
      // the log is advisory
    }
  };

  function build() {
    if (dialog) return dialog;
    if (!documentRef || typeof documentRef.createElement !== 'function' || !documentRef.body) return null;
    const make = (tag, className, text) => {
      const element = documentRef.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined) element.textContent = text;
      return element;
    };
    const root = make('div', 'app-confirm-dialog');
    root.setAttribute('role', 'dialog');
    root.setAttribute('aria-modal', 'true');
    root.hidden = true;
    root.style.zIndex = '120000';
    const card = make('div', 'modal-card app-confirm-card');
    const title = make('h2', 'app-confirm-title');
    const message = make('p', 'app-confirm-message');
    const selection = make('div', 'app-confirm-selection');
    const selectionTools = make('div', 'app-confirm-selection-tools');
    const all = make('button', 'app-confirm-all', 'All');
    const none = make('button', 'app-confirm-none', 'None');
    all.type = 'button';
    none.type = 'button';
    selectionTools.append(all, none);
    const actions = make('div', 'app-confirm-actions');
    const cancel = make('button', 'app-confirm-cancel', 'Cancel');
    const alternate = make('button', 'app-confirm-alternate', 'Keep');
    const confirm = make('button', 'app-confirm-ok', 'OK');
    for (const button of [cancel, alternate, confirm]) button.type = 'button';
    actions.append(cancel, alternate, confirm);
    card.append(title, message, selectionTools, selection, actions);
    root.appendChild(card);
    documentRef.body.appendChild(root);
    title.id = 'appConfirmDialogTitle';
    root.setAttribute('aria-labelledby', title.id);
    dialog = { root, card, title, message, selection, selectionTools, all, none, cancel, alternate, confirm };
    const finish = (kind) => {
      if (active) active.finish(kind);
    };
    confirm.addEventListener('click', () => finish('confirm'));
    cancel.addEventListener('click', () => finish('cancel'));
    alternate.addEventListener('click', () => finish('alternate'));
    root.addEventListener('click', (event) => {
      if (event.target === root) finish('cancel');
    });
    const setAll = (checked) => {
      for (const box of selection.querySelectorAll('input[type="checkbox"]')) box.checked = checked;
      if (active) active.refresh();
    };
    all.addEventListener('click', () => setAll(true));
    none.addEventListener('click', () => setAll(false));
    selection.addEventListener('change', () => {
      if (active) active.refresh();
    });
    documentRef.addEventListener('keydown', (event) => {
      if (active && event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish('cancel');
      }
    }, true);
    return dialog;
  }

  function fallback(request, choices) {
    if (request.selectionItems) return undefined;
    if (request.choices) return choices ? choices.cancel.id : undefined;
    if (typeof browserConfirm !== 'function') {
      log(`fallback_unavailable reason=${request.reason}`);
      return false;
    }
    try {
      const result = browserConfirm(request.message) === true;
      log(`fallback_result=${result ? 'confirm' : 'cancel'} reason=${request.reason}`);
      return result;
    } catch {
      log(`fallback_error reason=${request.reason}`);
      return false;
    }
  }

  function show(request, choices) {
    const parts = build();
    if (!parts) return Promise.resolve(fallback(request, choices));
    return new Promise((resolve) => {
      parts.title.textContent = request.title;
      parts.message.textContent = request.message;
      parts.message.classList.toggle('app-confirm-scroll', request.choices);
      parts.cancel.textContent = choices ? choices.cancel.label : request.cancelLabel;
      parts.cancel.hidden = !request.showCancel;
      parts.alternate.hidden = !choices;
      parts.alternate.textContent = choices ? choices.alternate.label || 'Keep' : 'Keep';
      parts.confirm.textContent = choices ? choices.confirm.label : request.confirmLabel;
      parts.confirm.style.background = request.destructive ? '#9f2f3f' : '';
      parts.selection.replaceChildren();
      parts.selectionTools.hidden = !request.selectionItems;
      parts.selection.hidden = !request.selectionItems;
      if (request.selectionItems) {
        for (const item of request.selectionItems) {
          const label = documentRef.createElement('label');
          const box = documentRef.createElement('input');
          box.type = 'checkbox';
          box.checked = true;
          box.value = String(item && item.id !== undefined ? item.id : '');
          label.title = item && item.detail !== undefined ? String(item.detail) : '';
          label.append(box, documentRef.createTextNode(` ${item && item.label !== undefined ? item.label : box.value}`));
          parts.selection.appendChild(label);
        }
      }
      const ticked = () => Array.from(parts.selection.querySelectorAll('input[type="checkbox"]'))
        .filter((box) => box.checked).map((box) => box.value);
      const refresh = () => {
        if (request.selectionItems) parts.confirm.textContent = ticked().length > 0 ? 'Save selected and close' : 'Close without saving';
      };
      refresh();
      active = {
        refresh,
        finish(kind) {
          active = null;
          parts.root.hidden = true;
          log(`result=${kind === 'cancel' ? 'cancel' : 'confirm'} reason=${request.reason}`);
          if (request.selectionItems) resolve(kind === 'confirm' ? ticked() : undefined);
          else if (choices) resolve(choices[kind].id);
          else resolve(kind === 'confirm');
        },
      };
      parts.root.hidden = false;
      try {
        bringToFront(parts.root);
      } catch {
        // stacking is cosmetic
      }
      log(`open reason=${request.reason}`);
      const focus = request.destructive && request.showCancel ? parts.cancel : parts.confirm;
      scheduler.setTimeout(() => focus.focus(), 0);
    });
  }

  function confirm(request, extra) {
    const normalized = normalizeRequest(request, extra);
    let choices = null;
    if (normalized.choices) {
      choices = choiceMap(normalized);
      if (!choices) return Promise.reject(new Error('Confirmation choices require their shared owner descriptors'));
    }
    const turn = tail.then(() => show(normalized, choices));
    tail = turn.then(() => undefined, () => undefined);
    return turn;
  }

  return Object.freeze({
    confirm,
    close: () => {
      if (active) active.finish('cancel');
    },
    isOpen: () => active !== null,
  });
}
