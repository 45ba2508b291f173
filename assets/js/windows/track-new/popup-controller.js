// The Track window's context menu: a right click on the track canvas opens a small menu at the
// pointer that turns the clicked place and the nearest track point into course and event edits.
// The menu changes no data itself; each row hands the resolved click to its callback.
import { placeContextMenu } from '../../services/menus/context-menu-runtime.mjs';

export const TRACK_CONTEXT_MENU_ID = 'trackNewContextMenuPopup';
const PICK_RADIUS_PX = 20;
const MENU_LEVEL = 100000;

const finitePair = (a, b) => Number.isFinite(a) && Number.isFinite(b);
const oneDecimal = (value) => (Number.isFinite(value) ? value.toFixed(1) : '-');

// The menu's title for a resolved click.
export function trackContextMenuTitle(click, formatUiTimestamp) {
  let time = '-';
  if (Number.isFinite(click?.ts)) {
    try {
      const text = formatUiTimestamp ? formatUiTimestamp(click.ts) : new Date(click.ts).toISOString();
      time = text === undefined || text === null || text === '' ? '-' : String(text);
    } catch {
      time = '-';
    }
  }
  return `Track @ ${time} | X ${oneDecimal(click?.rotatedXY?.x)}m Y ${oneDecimal(click?.rotatedXY?.y)}m`;
}

// options: workspace, canvas, getWindow, bringWindowToFront, bringPopupToFront, formatUiTimestamp,
// getGeoFromClientPoint, getRotatedXYFromClientPoint, pickPointFromClientPoint, onOpenCourse,
// onOpenEventDetails, onNewEvent, onAddTrackMarkEvent, onAddOrMoveCourseMark, onClearCourseMark,
// getCourseMarkMenuState, onOpen (the menu opens: other menus close). A row whose callback is
// missing is shown disabled.
export function createTrackNewPopupController(options = {}) {
  const { workspace, canvas } = options;
  if (!workspace || !canvas) return null;
  const doc = workspace.ownerDocument;
  const view = doc.defaultView ?? globalThis;
  const call = (name, ...args) => (typeof options[name] === 'function' ? options[name](...args) : undefined);
  const safeCall = (name, fallback, ...args) => {
    try {
      const value = call(name, ...args);
      return value === undefined ? fallback : value;
    } catch {
      return fallback;
    }
  };

  const element = doc.createElement('div');
  element.id = TRACK_CONTEXT_MENU_ID;
  element.className = 'floating-popup context-menu-popup context-menu hidden';
  element.setAttribute('role', 'menu');
  workspace.append(element);
  let current = null;

  function resolveClick(clientX, clientY) {
    const pick = safeCall('pickPointFromClientPoint', null, clientX, clientY, PICK_RADIUS_PX) ?? null;
    const geo = safeCall('getGeoFromClientPoint', null, clientX, clientY);
    const rotated = safeCall('getRotatedXYFromClientPoint', null, clientX, clientY);
    const clickedGeo = geo && finitePair(geo.lat, geo.lon) ? { lat: geo.lat, lon: geo.lon } : null;
    const rotatedXY = rotated && finitePair(rotated.x, rotated.y) ? { x: rotated.x, y: rotated.y } : null;
    const pickTs = Number(pick?.timestampMs ?? pick?.ts);
    return {
      clientX, clientY, pick, clickedGeo, rotatedXY,
      lat: clickedGeo ? clickedGeo.lat : Number.isFinite(pick?.lat) ? pick.lat : null,
      lon: clickedGeo ? clickedGeo.lon : Number.isFinite(pick?.lon) ? pick.lon : null,
      ts: Number.isFinite(pickTs) ? Math.round(pickTs) : null,
    };
  }

  function rows(click) {
    const place = { lat: click.lat, lon: click.lon };
    const markClick = { clientX: click.clientX, clientY: click.clientY, pick: click.pick, clickedGeo: click.clickedGeo };
    const state = safeCall('getCourseMarkMenuState', {}) ?? {};
    const list = [
      { label: 'Course\u2026', hook: 'onOpenCourse', run: () => call('onOpenCourse') },
      { label: 'Event details', hook: 'onOpenEventDetails', run: () => call('onOpenEventDetails', { tsMs: click.ts, lat: click.lat, lon: click.lon }) },
      { label: 'New event', hook: 'onNewEvent', run: () => call('onNewEvent', { ...(click.pick ?? {}), tsMs: click.ts, lat: click.lat, lon: click.lon }) },
      { label: 'Add RC (stbd)', hook: 'onAddTrackMarkEvent', run: () => call('onAddTrackMarkEvent', 'stbd_end', place) },
      { label: 'Add Pin (port)', hook: 'onAddTrackMarkEvent', run: () => call('onAddTrackMarkEvent', 'port_end', place) },
      { label: 'Add Finish Port', hook: 'onAddTrackMarkEvent', run: () => call('onAddTrackMarkEvent', 'finish_port', place) },
      { label: 'Add Finish Starboard', hook: 'onAddTrackMarkEvent', run: () => call('onAddTrackMarkEvent', 'finish_stbd', place) },
      { label: 'Add/Move WW mark here', hook: 'onAddOrMoveCourseMark', run: () => call('onAddOrMoveCourseMark', 'W', markClick) },
      { label: 'Add/Move Offset mark here', hook: 'onAddOrMoveCourseMark', run: () => call('onAddOrMoveCourseMark', 'O', markClick) },
    ];
    if (state.showReachStartM1 === true) {
      list.push({ label: 'Set M1', hook: 'onAddOrMoveCourseMark', run: () => call('onAddOrMoveCourseMark', 'M1', markClick) });
    }
    if (state.canClearReachStartM1 === true) {
      list.push({ label: 'Clear manual M1', hook: 'onClearCourseMark', run: () => call('onClearCourseMark', 'M1', markClick) });
    }
    return list;
  }

  function hide() {
    current = null;
    element.classList.add('hidden');
    element.replaceChildren();
  }

  function open(clientX, clientY) {
    safeCall('onOpen', null);
    const click = resolveClick(clientX, clientY);
    current = { click, rows: rows(click) };
    const head = doc.createElement('div');
    head.className = 'title';
    head.textContent = trackContextMenuTitle(click, options.formatUiTimestamp);
    element.replaceChildren(head);
    current.rows.forEach((row, index) => {
      const button = doc.createElement('button');
      button.type = 'button';
      button.className = 'item';
      button.setAttribute('role', 'menuitem');
      button.dataset.trackMenuIdx = String(index);
      button.textContent = row.label;
      if (typeof options[row.hook] !== 'function') button.disabled = true;
      element.append(button);
    });
    element.classList.remove('hidden');
    const box = workspace.getBoundingClientRect();
    const size = element.getBoundingClientRect();
    const placed = placeContextMenu({ x: clientX - box.left, y: clientY - box.top, width: size.width, height: size.height,
      workspaceWidth: workspace.clientWidth, workspaceHeight: workspace.clientHeight });
    element.style.left = `${placed.left}px`;
    element.style.top = `${placed.top}px`;
    element.style.right = 'auto';
    element.style.zIndex = String(MENU_LEVEL);
    safeCall('bringPopupToFront', null, element, MENU_LEVEL);
    return click;
  }

  const listeners = [];
  const on = (target, type, handler, opts) => {
    target.addEventListener(type, handler, opts);
    listeners.push(() => target.removeEventListener(type, handler, opts));
  };
  on(canvas, 'contextmenu', (event) => {
    event.preventDefault();
    const win = safeCall('getWindow', null);
    if (win) safeCall('bringWindowToFront', null, win);
    open(event.clientX, event.clientY);
  });
  on(element, 'click', (event) => {
    const button = event.target?.closest?.('button[data-track-menu-idx]');
    if (!button || !current || button.disabled) return;
    event.preventDefault();
    event.stopPropagation();
    const row = current.rows[Number(button.dataset.trackMenuIdx)];
    hide();
    try {
      row?.run();
    } catch (error) {
      view.console?.warn?.(`track menu action failed: ${error && error.message}`);
    }
  });
  on(doc, 'pointerdown', (event) => {
    if (element.classList.contains('hidden')) return;
    if (element.contains(event.target) || canvas.contains(event.target)) return;
    hide();
  }, true);
  on(doc, 'keydown', (event) => {
    if (event.key === 'Escape' && !element.classList.contains('hidden')) hide();
  });

  return Object.freeze({
    hide,
    // For tests and the page: the menu at a client point, as a right click there opens it.
    openAt: (clientX, clientY) => open(clientX, clientY),
    isOpen: () => !element.classList.contains('hidden'),
    element,
    destroy() {
      for (const remove of listeners.splice(0)) remove();
      element.remove();
      current = null;
    },
  });
}
