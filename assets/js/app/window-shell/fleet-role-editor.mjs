// The Fleet Roles dialog: one row per open log with its role choice, the counts of every role,
// "Make primary" for focus logs and "Reset all"; and the "Fleet Roles…" entry button at the end
// of each consuming window's settings popup. Log labels are inserted as text.
import { FLEET_ROLES, FLEET_ROLE_PRESENTATION } from './fleet-role-runtime.mjs';

const MIDDLE_DOT = '\u00b7';
const ENTRY_LABEL = 'Fleet Roles\u2026';

// Settings button and popup of a consuming window: "<base>SettingsBtn" and "<base>SettingsPopup",
// where <base> is the window id without its "Window" suffix.
export function defaultSettingsTarget(descriptor) {
  const windowId = descriptor && descriptor.web && descriptor.web.windowId ? descriptor.web.windowId : '';
  const base = windowId.replace(/Window$/, '');
  return { buttonId: `${base}SettingsBtn`, popupId: `${base}SettingsPopup` };
}

export function fleetRoleCountsText(rows) {
  const counts = Object.fromEntries(FLEET_ROLES.map((role) => [role, 0]));
  for (const row of rows) if (Object.hasOwn(counts, row.role)) counts[row.role] += 1;
  return FLEET_ROLES.map((role) => `${FLEET_ROLE_PRESENTATION[role].label} ${counts[role]}`).join(` ${MIDDLE_DOT} `);
}

export function createFleetRoleEditorRuntime({
  documentRef,
  fleetRoles,
  dismissSettings = () => {},
  getBoatColor = () => null,
  positionPopupNearButton = () => {},
  bringPopupToFront = () => {},
  resolveSettingsTarget = defaultSettingsTarget,
  onError = () => {},
} = {}) {
  if (!documentRef || typeof documentRef.createElement !== 'function' || !fleetRoles) {
    throw new Error('Fleet Roles editor requires a document and Fleet Role runtime');
  }
  let dialog = null;
  let unsubscribe = null;
  const cleanups = [];
  const byId = (id) => (typeof documentRef.getElementById === 'function' ? documentRef.getElementById(id) : null);
  const make = (tag, className, text) => {
    const element = documentRef.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  };
  // Host refusals reach the caller's error sink; the dialog shows the host's state again.
  const guard = (promise) => Promise.resolve(promise).catch((error) => {
    onError(error);
    render();
  });

  function build() {
    if (dialog) return dialog;
    const root = make('div', 'modal fleet-role-dialog');
    root.id = 'fleetRoleDialog';
    root.setAttribute('role', 'dialog');
    root.setAttribute('aria-modal', 'true');
    root.setAttribute('aria-labelledby', 'fleetRoleDialogTitle');
    const card = make('div', 'modal-card fleet-role-card');
    const head = make('div', 'modal-head fleet-role-head');
    const title = make('h2', 'fleet-role-title', 'Fleet Roles');
    title.id = 'fleetRoleDialogTitle';
    const close = make('button', 'fleet-role-close', 'Close');
    close.type = 'button';
    head.append(title, close);
    const counts = make('div', 'fleet-role-counts');
    const rows = make('div', 'fleet-role-rows');
    const footer = make('div', 'fleet-role-footer');
    const reset = make('button', 'fleet-role-reset', 'Reset all');
    reset.type = 'button';
    footer.appendChild(reset);
    card.append(head, counts, rows, footer);
    root.appendChild(card);
    documentRef.body.appendChild(root);
    close.addEventListener('click', () => hide());
    reset.addEventListener('click', () => guard(fleetRoles.reset()));
    root.addEventListener('click', (event) => {
      if (event.target === root) hide();
    });
    rows.addEventListener('change', (event) => {
      const select = event.target;
      if (!select || !select.dataset || !select.getAttribute('data-log-id')) return;
      guard(fleetRoles.setRole(select.getAttribute('data-log-id'), select.value));
    });
    rows.addEventListener('click', (event) => {
      const button = event.target && event.target.closest ? event.target.closest('[data-make-primary]') : null;
      if (button) guard(fleetRoles.makePrimaryFocus(button.getAttribute('data-make-primary')));
    });
    const onKey = (event) => {
      if (event.key === 'Escape' && isOpen()) {
        event.preventDefault();
        event.stopPropagation();
        hide();
      }
    };
    documentRef.addEventListener('keydown', onKey, true);
    cleanups.push(() => documentRef.removeEventListener('keydown', onKey, true));
    unsubscribe = fleetRoles.subscribe(() => render());
    dialog = { root, counts, rows, close, reset };
    return dialog;
  }

  function renderRow(row) {
    const line = make('div', 'fleet-role-row');
    line.setAttribute('data-log-id', row.logId);
    const name = make('span', 'fleet-role-label', row.label);
    if (row.isPrimaryFocus) {
      const primary = make('span', 'fleet-role-primary', ` ${MIDDLE_DOT} Primary reference`);
      const color = getBoatColor(row.logId);
      if (typeof color === 'string' && color !== '') primary.style.color = color;
      name.appendChild(primary);
    }
    const select = make('select', 'fleet-role-select');
    select.setAttribute('data-log-id', row.logId);
    select.setAttribute('aria-label', `Fleet role of ${row.label}`);
    for (const role of FLEET_ROLES) {
      const { icon, label } = FLEET_ROLE_PRESENTATION[role];
      const option = make('option', '', `${icon} ${label}`);
      option.value = role;
      if (role === row.role) {
        option.selected = true;
        option.setAttribute('selected', '');
      }
      select.appendChild(option);
    }
    select.value = row.role;
    line.append(name, select);
    if (row.role === 'focus' && !row.isPrimaryFocus) {
      const primary = make('button', 'fleet-role-make-primary', 'Make primary');
      primary.type = 'button';
      primary.setAttribute('data-make-primary', row.logId);
      line.appendChild(primary);
    }
    return line;
  }

  function render() {
    if (!dialog) return null;
    const rows = fleetRoles.getEditorRows();
    dialog.counts.textContent = fleetRoleCountsText(rows);
    dialog.rows.replaceChildren(...(rows.length > 0 ? rows.map(renderRow) : [make('p', 'fleet-role-empty', 'No log loaded')]));
    return rows;
  }

  function isOpen() {
    return Boolean(dialog && dialog.root.classList.contains('visible'));
  }

  function hide() {
    if (dialog) dialog.root.classList.remove('visible');
  }

  function open() {
    dismissSettings('owner-switch');
    build();
    render();
    dialog.root.classList.add('visible');
    dialog.close.focus();
    return true;
  }

  function addEntryButton(popup) {
    const body = popup.querySelector ? popup.querySelector('.popup-body') || popup : popup;
    if (body.querySelector && body.querySelector('.fleet-role-entry')) return;
    const button = make('button', 'fleet-role-entry', ENTRY_LABEL);
    button.type = 'button';
    button.addEventListener('click', () => {
      popup.classList.add('hidden');
      open();
    });
    body.appendChild(button);
  }

  function installEntryPoints({ consumerDescriptors = [] } = {}) {
    for (const descriptor of consumerDescriptors) {
      const target = resolveSettingsTarget(descriptor);
      const button = target ? byId(target.buttonId) : null;
      const popup = target ? byId(target.popupId) : null;
      if (!button || !popup) throw new Error(`Fleet Role settings target is unavailable for ${descriptor && descriptor.id}`);
      addEntryButton(popup);
      // A window that rebuilds its settings content gets the button back.
      if (typeof MutationObserver === 'function') {
        const observer = new MutationObserver(() => addEntryButton(popup));
        observer.observe(popup, { childList: true, subtree: true });
        cleanups.push(() => observer.disconnect());
      }
      const policy = descriptor.fleetRolePolicy || {};
      const entry = target.toggleOwner ? target : policy.settingsEntry;
      if (entry && typeof entry === 'object' && entry.toggleOwner === 'fleet-roles') {
        const toggle = () => {
          if (popup.classList.contains('hidden')) {
            popup.classList.remove('hidden');
            positionPopupNearButton(popup, button);
            bringPopupToFront(popup, 7200);
          } else {
            popup.classList.add('hidden');
          }
        };
        button.addEventListener('click', toggle);
        cleanups.push(() => button.removeEventListener('click', toggle));
      }
    }
  }

  function dispose() {
    for (const cleanup of cleanups.splice(0)) cleanup();
    if (unsubscribe) unsubscribe();
    unsubscribe = null;
    if (dialog) dialog.root.remove();
    dialog = null;
  }

  return Object.freeze({ open, render, installEntryPoints, dispose, isOpen, close: hide });
}
