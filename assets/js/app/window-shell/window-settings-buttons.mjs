// The settings button in the title bar of every window that consumes fleet roles (and of the
// windows with settings of their own that consume none), and the settings popup it opens. A window that builds its own settings button keeps it; the others get
// one that opens their popup, which holds at least the "Fleet Roles…" entry.

// Surface id -> the window's settings popup; the maneuver summary's popup is opened and closed by
// the fleet-role editor itself.
export const WINDOW_SETTINGS_POPUPS = Object.freeze({
  track: 'trackNewCoreSettingsPopup',
  start: 'startSettingsPopup',
  polar: 'polarOverlay',
  boat: 'boatSettingsPopup',
  boxplot: 'boxplotSettingsPopup',
  distribution: 'distributionSettingsPopup',
  segments: 'segmentsSettingsPopup',
  race: 'raceSettingsPopup',
  table: 'tableSettingsPopup',
  xy: 'xySettingsPopup',
  graph: 'graphSettingsPopup',
  'maneuvers-list': 'maneuversListSettingsPopup',
  'maneuvers-summary': 'maneuversSummarySettingsPopup',
  'maneuvers-track': 'maneuversTrackSettingsPopup',
  'maneuvers-graph': 'maneuversGraphSettingsPopup',
  buttons: 'buttonsSettingsPopup',
  compass: 'compassSettingsPopup',
});
const FLEET_ROLE_TOGGLED = new Set(['maneuvers-summary']);

const baseOf = (descriptor) => String(descriptor && descriptor.web && descriptor.web.windowId ? descriptor.web.windowId : '').replace(/Window$/, '');

// The fleet-role editor's target for a surface: the button and popup ids, and who toggles it.
export function windowSettingsTarget(descriptor) {
  const id = descriptor && descriptor.id;
  const popupId = Object.hasOwn(WINDOW_SETTINGS_POPUPS, id) ? WINDOW_SETTINGS_POPUPS[id] : `${baseOf(descriptor)}SettingsPopup`;
  return { buttonId: `${baseOf(descriptor)}SettingsBtn`, popupId, toggleOwner: FLEET_ROLE_TOGGLED.has(id) ? 'fleet-roles' : null };
}

// Places a popup under its button, inside the workspace; the button's edges are kept on the popup
// (`data-anchor-top`, `data-anchor-bottom`) for the popups' fitting, which never covers the button.
export function positionPopupNearButton(popup, button, workspace) {
  if (!popup || !button || !workspace || typeof button.getBoundingClientRect !== 'function') return;
  const area = workspace.getBoundingClientRect();
  const anchor = button.getBoundingClientRect();
  const width = popup.offsetWidth || 260;
  const left = Math.max(4, Math.min(anchor.right - area.left - width, area.width - width - 4));
  popup.style.left = `${Math.round(left)}px`;
  popup.style.right = 'auto';
  popup.style.top = `${Math.round(Math.max(4, anchor.bottom - area.top + 4))}px`;
  popup.dataset.anchorTop = String(Math.round(anchor.top - area.top));
  popup.dataset.anchorBottom = String(Math.round(anchor.bottom - area.top));
}

// Gives each consuming window its settings button; answers the function that removes them.
export function installWindowSettingsButtons({ documentRef, descriptors = [], togglePopup, workspace = null } = {}) {
  const removers = [];
  const byId = (id) => documentRef.getElementById(id);
  for (const descriptor of descriptors) {
    const target = windowSettingsTarget(descriptor);
    const windowElement = byId(descriptor.web && descriptor.web.windowId);
    const popup = byId(target.popupId);
    const actions = windowElement ? windowElement.querySelector('.window-actions') : null;
    if (!actions || !popup) continue;
    const title = windowElement.getAttribute('data-window-title') || descriptor.title || descriptor.id;
    let button = byId(target.buttonId) || actions.querySelector('.window-settings');
    const ownButton = Boolean(button);
    if (button) {
      if (!button.id) button.id = target.buttonId;
    } else {
      button = documentRef.createElement('button');
      button.type = 'button';
      button.id = target.buttonId;
      button.className = 'window-settings';
      button.textContent = '\u2699';
      button.title = `${title} settings`;
      button.setAttribute('aria-label', `${title} settings`);
      actions.prepend(button);
      removers.push(() => button.remove());
      if (!target.toggleOwner) {
        const onClick = () => {
          if (togglePopup(popup.id)) positionPopupNearButton(popup, button, workspace);
        };
        button.addEventListener('click', onClick);
        removers.push(() => button.removeEventListener('click', onClick));
      }
    }
    // A window not built yet says so in its popup, above the entries others add.
    const body = popup.querySelector('.popup-body') || popup;
    if (!ownButton && body.childNodes.length === 0) {
      const note = documentRef.createElement('p');
      note.className = 'window-empty-state settings-empty-note';
      note.textContent = `${title} has no settings of its own in this build yet.`;
      body.appendChild(note);
      removers.push(() => note.remove());
    }
  }
  return () => removers.splice(0).reverse().forEach((remove) => remove());
}
