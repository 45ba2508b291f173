// DOM helpers that the windows share.

// Adopts a window's style sheet once per document; `flag` marks the document as done.
export function adoptWindowStyles(doc, flag, css) {
  if (!doc || doc[flag]) return;
  try {
    const sheet = new doc.defaultView.CSSStyleSheet();
    sheet.replaceSync(css);
    doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
    doc[flag] = true;
  } catch {
    // styles are cosmetic
  }
}

// An element maker: tag, attributes set as text, optional text content.
export function createElementFactory(doc) {
  return (tag, attrs = {}, text) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  };
}

// What every window's mount reads from its options first: the document, the window element and
// its body (null when one is missing), the view, the debug log, the session (an empty object
// when none), the surface ("light" or "dark") and whether the window is shown.
export function windowMountContext(options) {
  const doc = options.documentRef;
  const windowElement = options.windowElement;
  const body = options.body;
  if (!doc || !windowElement || !body) return null;
  return {
    doc, windowElement, body,
    view: doc.defaultView,
    debugLog: options.debugLog || (() => {}),
    session: () => (typeof options.getSession === 'function' ? options.getSession() : null) || {},
    getSurface: options.getSurface || (() => (doc.body && doc.body.classList.contains('app-light') ? 'light' : 'dark')),
    isVisible: () => (options.windowShell ? options.windowShell.isVisible(windowElement.id) : true),
  };
}

// A window descriptor's mount options from the page: the window element and its body (named
// `bodyId` when it has no id), its settings popup when named, and the page services.
export function pageWindowOptions(page, windowId, bodyId, settingsPopupId = null) {
  const doc = page.documentRef;
  const windowElement = doc.getElementById(windowId);
  const body = windowElement ? windowElement.querySelector('.window-body') : null;
  if (body && !body.id) body.id = bodyId;
  return {
    documentRef: doc, windowElement, body, storage: page.storage, hostRuntime: page.hostRuntime, getSession: page.getSession,
    windowShell: page.windowShell, drawPipeline: page.drawPipeline, popups: page.popups, fleetRoles: page.fleetRoles, debugLog: page.debugLog,
    settingsPopup: settingsPopupId ? doc.getElementById(settingsPopupId) : null,
    ...pageDisplayPreferences(page),
  };
}

// The page's display preferences (speed unit, bearing reference) as a window's options read them.
export function pageDisplayPreferences(page) {
  return {
    getSpeedUnit: () => page.displayPreferences?.getSpeedUnit?.() ?? 'kn',
    getBearingReference: () => page.displayPreferences?.getBearingReference?.() ?? 'true',
  };
}

// The display preferences a window's requests follow, read through its options.
export function displayPreferencesOf(options) {
  return { speedUnit: options.getSpeedUnit?.() ?? 'kn', bearingReference: options.getBearingReference?.() ?? 'true' };
}
