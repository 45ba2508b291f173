// The main window's own controls: the title-bar and sidebar buttons, the workspace's context menu
// on window headers, the theme and feature toggles, and the keyboard shortcuts.
import { APPEARANCE_STORAGE_KEY } from './appearance-prefs-runtime.mjs';
import { createKeyboardShortcutRuntime, runAnalysisShortcut, shiftSelectionEnd } from './keyboard-shortcuts.mjs';

export function bindPageEvents({ documentRef: doc, root = globalThis, popups, help, resetLayout, windowShell, appearance, settingsPanel, sessionFeatures,
  elements, contextMenu, confirmDialog, hostRuntime, getSession, getTimeSliderView, applySuggestedWind, legPicker, getTrackWindow,
  isTrackVisible, setStatus, debugLog }) {
  const $ = (id) => doc.getElementById(id);
  const removers = [];
  const on = (target, type, handler, options) => {
    if (!target) return;
    target.addEventListener(type, handler, options);
    removers.push(() => target.removeEventListener(type, handler, options));
  };
  on($('openWindowsMenuBtn'), 'click', () => popups.toggle('windowsPopup'));
  on($('openSettingsBtn'), 'click', () => popups.toggle('settingsPopup'));
  on($('openHelpBtn'), 'click', () => (help.isOpen() ? popups.close('helpPanel') : help.open('getting_started')));
  on($('windowsAppSettingsBtn'), 'click', () => popups.open('settingsPopup'));
  on($('windowsPopupCloseBtn'), 'click', () => popups.close('windowsPopup'));
  on($('windowsControlsBtn'), 'click', () => {
    const dock = $('analysisDock');
    if (dock) dock.style.zIndex = '3000';
  });
  on(doc, 'click', (event) => {
    const closer = event.target && event.target.closest ? event.target.closest('[data-popup-close]') : null;
    if (closer) popups.close(closer.getAttribute('data-popup-close'));
    if (contextMenu.isVisible() && !contextMenu.handleClick(event)) {
      const popup = $('contextMenuPopup');
      if (!popup || !popup.contains(event.target)) contextMenu.hide();
    }
  });
  // A right click on a window's header offers the window's own actions.
  on(elements.workspace, 'contextmenu', (event) => {
    const header = event.target && event.target.closest ? event.target.closest('.window-header') : null;
    const element = header ? header.closest('.window[id]') : null;
    if (!element) return;
    event.preventDefault();
    const box = elements.workspace.getBoundingClientRect();
    const title = element.getAttribute('data-window-title') || element.id;
    contextMenu.open(title, [
      { label: 'Bring to front', action: 'bring_to_front', onClick: () => windowShell.bringToFront(element.id) },
      { label: 'Close window', action: 'close_window', onClick: () => windowShell.setVisible(element.id, false, { reason: 'close' }) },
    ], event.clientX - box.left, event.clientY - box.top);
  });
  // A smaller page keeps the windows above the dock.
  let fitFrame = null;
  on(root, 'resize', () => {
    if (fitFrame !== null) return;
    fitFrame = root.requestAnimationFrame(() => {
      fitFrame = null;
      windowShell.fitVisibleWindows({ reason: 'viewport_resize' });
    });
  });
  on($('resetWindowLayoutBtn'), 'click', () => {
    resetLayout();
    windowShell.fitVisibleWindows({ reason: 'reset_layout' });
    setStatus('Window layout reset.');
  });
  on($('developerModeToggle'), 'change', (event) => sessionFeatures.setSessionFeatureEnabled('developerMode', event.target.checked === true));
  on($('sailgpFeatureToggle'), 'change', (event) => sessionFeatures.setSessionFeatureEnabled('sailgp', event.target.checked === true));
  on($('appLightModeToggle'), 'change', (event) => {
    const light = event.target.checked === true;
    if (!settingsPanel || !settingsPanel.stage(APPEARANCE_STORAGE_KEY, { v: 1, appLightMode: light })) appearance.setAppLightMode(light, true);
  });
  on($('hideRightBtn'), 'click', () => {
    elements.layout.classList.add('hide-right');
    doc.body.classList.add('sidebar-hidden');
  });
  on($('restoreRightBtn'), 'click', () => {
    elements.layout.classList.remove('hide-right');
    doc.body.classList.remove('sidebar-hidden');
  });
  // Keyboard shortcuts: Escape closes what is in front (a modal handles its own); F and L toggle
  // the filters panel and the leg picker, whose digits type a leg; C and R are planned by the host;
  // M, A and H act on the filters and the track window.
  const shortcuts = createKeyboardShortcutRuntime({
    documentRef: doc,
    isModalOpen: () => Boolean(doc.querySelector('.modal.visible')) || confirmDialog.isOpen(),
    debugLog,
    handleEscape: () => {
      if (confirmDialog.isOpen() || doc.querySelector('.modal.visible')) return false;
      if (contextMenu.isVisible()) {
        contextMenu.hide();
      } else if (popups.topmostOpen()) {
        popups.close(popups.topmostOpen());
      } else if (legPicker && legPicker.isOpen()) {
        legPicker.close();
      } else {
        return false;
      }
      return true;
    },
  });
  shortcuts.setOwner('f', () => {
    popups.toggle('filtersPanel');
    return true;
  });
  shortcuts.setOwner('l', () => {
    if (!legPicker) return false;
    legPicker.toggle();
    return true;
  });
  // 0-9: a leg number typed in the open picker.
  shortcuts.setOwner('digit', (shortcut) => Boolean(legPicker && legPicker.isOpen()) && legPicker.typeDigit(shortcut.key).status !== 'ignored');
  // M: roundings only, with the filters panel in front.
  shortcuts.setOwner('m', () => {
    if (popups.topmostOpen() !== 'filtersPanel') return false;
    const session = getSession();
    return session && session.hasOpenLogs() ? (session.applyAnalysisShortcutPlan({ handled: true, filterPatch: { roundings: 'only' } }), true) : false;
  });
  // H: the leg podium on the track map.
  shortcuts.setOwner('h', () => {
    const track = getTrackWindow();
    if (!track) return false;
    track.toggleLegPodium();
    return true;
  });
  const analysisShortcut = (key) => () => {
    const session = getSession();
    runAnalysisShortcut(key, {
      hostRuntime,
      facts: {
        hasOpenLogs: Boolean(session && typeof session.hasOpenLogs === 'function' && session.hasOpenLogs()),
        filtersForeground: popups.topmostOpen() === 'filtersPanel',
        trackVisible: isTrackVisible(),
        percentileColoringEnabled: Boolean(session && typeof session.isPercentileColoringEnabled === 'function' && session.isPercentileColoringEnabled()),
      },
      applyPlan: (plan) => {
        if (plan.dismissFilters) popups.close('filtersPanel');
        if (session && typeof session.applyAnalysisShortcutPlan === 'function') session.applyAnalysisShortcutPlan(plan);
      },
    }).catch((error) => debugLog(`[shortcuts] ${key} failed error=${error && error.message}`, 'WARN'));
    return true;
  };
  // Left / Right: the end of the time selection by 1 s, 15 s with Shift.
  shortcuts.setOwner('arrow', (shortcut) => {
    const view = getTimeSliderView();
    const session = getSession();
    const domain = session && typeof session.getOpenTimeDomain === 'function' ? session.getOpenTimeDomain() : null;
    if (!view) return false;
    const step = (shortcut.shift ? 15000 : 1000) * (shortcut.key === 'ArrowLeft' ? -1 : 1);
    const next = shiftSelectionEnd(view.getPercents(), domain, step, { locked: view.isLocked() });
    if (next) view.setPercents(next.start, next.end, 'time:keyboard');
    return next !== null;
  });
  // A: all legs while the leg picker is open, else the track map's automatic or fixed zoom.
  shortcuts.setOwner('a', () => {
    if (legPicker && legPicker.isOpen()) {
      legPicker.chooseAll();
      return true;
    }
    const session = getSession();
    const track = getTrackWindow();
    if (!track || !session || !session.hasOpenLogs() || !isTrackVisible()) return false;
    track.toggleAutoZoom();
    return true;
  });
  // X: the screenshot of the frontmost visible window that offers one.
  shortcuts.setOwner('x', () => {
    const ids = windowShell.getZOrder().reverse();
    for (const id of ids) {
      if (!windowShell.isVisible(id)) continue;
      const button = $(id) && $(id).querySelector('[data-window-screenshot]');
      if (button && !button.disabled) {
        button.click();
        return true;
      }
    }
    return false;
  });
  // S: apply the wind-direction suggestion.
  shortcuts.setOwner('s', () => applySuggestedWind());
  shortcuts.setOwner('c', analysisShortcut('c'));
  shortcuts.setOwner('r', analysisShortcut('r'));
  removers.push(() => shortcuts.dispose());
  return { shortcuts, runAnalysisShortcut: (key) => analysisShortcut(key)(), dispose: () => removers.splice(0).reverse().forEach((remove) => remove()) };
}
