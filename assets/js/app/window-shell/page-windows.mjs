// The page's window table at work: each row is a window folder's descriptor, and what the page does
// with its windows (mounting them in order, their export menus, settings buttons, restore owners and
// flush steps, the capabilities they offer the page and each other) is read from the rows.
//
// A descriptor: {key, windowId, switchId, timeRefresh, mount(page), and optionally title,
// settingsOnly (a title-bar settings button that consumes no fleet roles), exports (the export
// menus' rows: {windowId, menuId, title, own?, documentWindowId?, requestOf?, ...}), mountAfter
// ("library": mounts once the library is up), canvasEntries(window, page), provides(window, page)
// (named capabilities; the window is null when it did not mount), persistence ({ownerId: {migrate?,
// restore?}}, each given the window), flush ({name, run(window)}), connect(window, page) (wiring
// once every window is up; answers {name, dispose} or nothing), publishAs (its name on the page's
// test surface, else key + "Window")}.

const UNAVAILABLE = Object.freeze({ status: 'unavailable', reason: 'owner_not_mounted' });

// Named capabilities of the page: what a window offers the page and the other windows, under a
// name ("previewWind", "segmentHighlights" ...). A name may have several providers.
export function createPageCapabilities() {
  const providers = new Map();
  const provide = (name, value) => {
    if (value === undefined || value === null) return;
    if (!providers.has(name)) providers.set(name, []);
    providers.get(name).push(value);
  };
  return Object.freeze({
    provide,
    // The first provider's value, or null when no window offers it.
    capability: (name) => providers.get(name)?.[0] ?? null,
    // Every provider's value, in table order.
    each: (name) => (providers.get(name) ?? []).slice(),
  });
}

// Mounts each row of `table` (those of `stage`: the first stage, or "library") in order into
// `windows` (key -> window) and registers its capabilities; a window that cannot mount is left out
// and the page goes on.
export async function mountPageWindows(table, page, { windows, capabilities, debugLog, stage = null }) {
  for (const entry of table) {
    if ((entry.mountAfter ?? null) !== stage) continue;
    try {
      const mounted = await entry.mount(page);
      if (mounted) windows.set(entry.key, mounted);
    } catch (error) {
      debugLog(`[${entry.key}] window unavailable error=${error && error.message}`, 'WARN');
    }
    const offered = typeof entry.provides === 'function' ? entry.provides(windows.get(entry.key) ?? null, page) : null;
    for (const [name, value] of Object.entries(offered ?? {})) capabilities.provide(name, value);
  }
}

// The export menu and screenshot button of every row's export rows. A row's export is the table's
// own actions (`own`) or the core's document of its window (`documentWindowId`), its tables and
// scene canvas read by selector.
export function mountWindowExports(table, page, { windows, installWindowExportMenu, documentExportActions, headerLines, debugLog }) {
  for (const entry of table) {
    for (const row of entry.exports ?? []) {
      try {
        const mounted = () => windows.get(entry.key) || null;
        const actions = row.own ? mounted()?.exportActions
          : documentExportActions({ ...row, key: entry.key, getRequestKey: row.requestOf }, {
            documentRef: page.documentRef, getSession: page.getSession, services: page.exportServices, domExport: page.domExport,
            headerLines, debugLog,
            getWindow: () => {
              const own = mounted();
              if (!own || !row.requestOf) return own;
              // One of the window's several exports: each call names it.
              return {
                getExportRequest: () => own.getExportRequest?.(row.requestOf),
                getExportSnapshot: () => own.getExportSnapshot?.(row.requestOf) ?? null,
                getExportOptions: () => own.getExportOptions?.(row.requestOf),
                ...(typeof own.adaptExportDocument === 'function' ? { adaptExportDocument: (document) => own.adaptExportDocument(document, row.requestOf) } : {}),
              };
            },
          });
        installWindowExportMenu({ documentRef: page.documentRef, windowId: row.windowId, menuId: row.menuId, title: row.title, actions,
          services: page.exportServices, popups: page.popups, setStatus: page.setStatus, debugLog });
      } catch (error) {
        debugLog(`[export] ${row.menuId} unavailable error=${error && error.message}`, 'WARN');
      }
    }
  }
}

// The settings-button descriptors of the rows that consume no fleet roles.
export function settingsOnlyWindows(table) {
  return table.filter((entry) => entry.settingsOnly).map((entry) => ({ id: entry.key, title: entry.title, web: { windowId: entry.windowId } }));
}

// The restore owners of the rows' persistence: each answers "owner_not_mounted" without its window.
export function windowRestoreOwners(table, windows, context = {}) {
  const owners = {};
  for (const entry of table) {
    for (const [id, owner] of Object.entries(entry.persistence ?? {})) {
      const call = (fn) => () => (windows.get(entry.key) ? fn(windows.get(entry.key), context) : undefined) ?? UNAVAILABLE;
      owners[id] = {
        ...(owner.migrate ? { migrate: call(owner.migrate) } : {}),
        ...(owner.restore ? { restore: call(owner.restore) } : {}),
      };
    }
  }
  return owners;
}

// The rows' steps of the page's flush phase.
export function windowFlushSteps(table, windows) {
  return table.filter((entry) => entry.flush).map((entry) => ({
    name: entry.flush.name,
    run: () => (windows.get(entry.key) ? entry.flush.run(windows.get(entry.key)) : undefined),
  }));
}

// Each mounted row's wiring once the page is up: the {name, dispose} records of those that made one.
export function connectPageWindows(table, page, { windows, debugLog }) {
  const connections = [];
  for (const entry of table) {
    if (typeof entry.connect !== 'function' || !windows.get(entry.key)) continue;
    try {
      const connection = entry.connect(windows.get(entry.key), page);
      if (connection) connections.push(connection);
    } catch (error) {
      debugLog(`[${entry.key}] window wiring unavailable error=${error && error.message}`, 'WARN');
    }
  }
  return connections;
}

// The page's test surface of the windows: each row's window under its name.
export function publishedWindows(table, windows) {
  return Object.fromEntries(table.map((entry) => [entry.publishAs ?? `${entry.key}Window`, windows.get(entry.key) || null]));
}
