// The "Fit" / "Scroll" choice of a window's table area, kept per window in the table feature
// settings' `surfaceAutoFit`. With Fit the table is scaled into its area (at most 1.4 times), or
// only to the area's width by zooming, keeping the vertical scroll position; with Scroll it keeps
// its natural size and the area scrolls. The fit is applied again when the area is resized or the
// table changes, at most once per animation frame.
import { adoptWindowStyles } from './window-dom.js';

export const SURFACE_FIT_DEFAULTS = Object.freeze({
  race: true, 'maneuvers-list': true, 'maneuvers-summary': true, segments: true, values: false, lines: false, xy: false,
});
const FEATURE_ID = 'table';
const FEATURE_CONTRACT = 'TillerwiseTableWindowFeatureSettings';
const FEATURE_VERSION = 1;
const MAX_SCALE = 1.4;

const STYLE_ID = '__twSurfaceFitStyles';
const STYLES = `
.surface-fit-choice{display:inline-flex;border:1px solid var(--ui-panel-border,#445);border-radius:4px;overflow:hidden;vertical-align:middle}
.surface-fit-choice button{font:inherit;font-size:11px;padding:1px 6px;margin:0;border:0;border-radius:0;background:transparent;color:inherit;cursor:pointer}
.surface-fit-choice button[aria-pressed="true"]{background:#2B4A63;color:#FFFFFF}
body.app-light .surface-fit-choice button[aria-pressed="true"]{background:#BFD6EA;color:#0F1216}
.surface-fit-area.surface-fit-on{overflow:hidden}
.surface-fit-area.surface-fit-on.surface-fit-width{overflow-x:hidden;overflow-y:auto}
`;

// The stored choice of a window, else its default.
export function readSurfaceAutoFit(hostRuntime, id) {
  let stored = null;
  try {
    stored = hostRuntime?.readFeatureSettings?.(FEATURE_ID)?.surfaceAutoFit;
  } catch {
    stored = null;
  }
  const value = stored && typeof stored === 'object' ? stored[id] : undefined;
  return typeof value === 'boolean' ? value : SURFACE_FIT_DEFAULTS[id] === true;
}

// Stores a window's choice beside the other windows' choices.
export function writeSurfaceAutoFit(hostRuntime, id, fit) {
  if (typeof hostRuntime?.updateFeatureSettings !== 'function') return Promise.resolve(false);
  return Promise.resolve(hostRuntime.updateFeatureSettings(FEATURE_ID, FEATURE_CONTRACT, FEATURE_VERSION, (current) => {
    const base = current && typeof current === 'object' ? current : {};
    const kept = base.surfaceAutoFit && typeof base.surfaceAutoFit === 'object' ? base.surfaceAutoFit : {};
    return { ...base, surfaceAutoFit: { ...SURFACE_FIT_DEFAULTS, ...kept, [id]: fit === true } };
  })).then(() => true);
}

// The fit scale of content of a natural size in an available size: at most 1.4, by the width
// alone or by both sides; 1 when a size is unknown.
export function surfaceFitScale({ naturalWidth, naturalHeight, availableWidth, availableHeight, widthOnly = false }) {
  const ok = (v) => Number.isFinite(v) && v > 0;
  if (!ok(naturalWidth) || !ok(availableWidth)) return 1;
  let scale = Math.min(MAX_SCALE, availableWidth / naturalWidth);
  if (!widthOnly) {
    if (!ok(naturalHeight) || !ok(availableHeight)) return 1;
    scale = Math.min(scale, availableHeight / naturalHeight);
  }
  return Number.isFinite(scale) && scale > 0 ? scale : 1;
}

// Installs the choice on a window's table area. options: id (the `surfaceAutoFit` entry),
// hostRuntime, documentRef, area (the element that scrolls), content (the element scaled, or a
// function giving it), place(choiceElement) (puts the choice into the window's toolbar),
// widthOnly, method ("transform" or "zoom"; zoom also resizes what holds the content),
// available() ({width, height}; the area's inner size by default), onChange(fit), debugLog.
export function installSurfaceFit(options) {
  const { id, hostRuntime = null, documentRef: doc, area, widthOnly = false, method = widthOnly ? 'zoom' : 'transform', debugLog = () => {} } = options;
  if (!doc || !area) return null;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const view = doc.defaultView;
  const contentOf = () => (typeof options.content === 'function' ? options.content() : options.content) || null;
  let fit = readSurfaceAutoFit(hostRuntime, id);
  let queued = false;
  let disposed = false;
  let scale = 1;

  const choice = doc.createElement('div');
  choice.className = 'surface-fit-choice';
  choice.setAttribute('role', 'group');
  choice.setAttribute('aria-label', 'Table layout');
  choice.dataset.surfaceFitChoice = id;
  const button = (value, text, title) => {
    const b = doc.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.title = title;
    b.dataset.surfaceFit = value;
    b.addEventListener('click', () => set(value === 'fit'));
    choice.append(b);
    return b;
  };
  const fitButton = button('fit', 'Fit', 'Fit the table into the window');
  const scrollButton = button('scroll', 'Scroll', 'Keep the table at its size and scroll');
  area.classList.add('surface-fit-area');
  if (widthOnly) area.classList.add('surface-fit-width');

  function clear(target) {
    target.style.transform = '';
    target.style.transformOrigin = '';
    target.style.zoom = '';
    target.style.width = '';
  }

  function apply() {
    if (disposed) return;
    fitButton.setAttribute('aria-pressed', String(fit));
    scrollButton.setAttribute('aria-pressed', String(!fit));
    area.classList.toggle('surface-fit-on', fit);
    area.dataset.surfaceFit = fit ? 'fit' : 'scroll';
    const target = contentOf();
    if (!target) return;
    if (!fit) {
      clear(target);
      scale = 1;
      return;
    }
    const before = scale;
    const top = area.scrollTop;
    clear(target);
    target.style.width = 'max-content';
    const room = typeof options.available === 'function' ? options.available() : { width: area.clientWidth, height: area.clientHeight };
    const next = surfaceFitScale({
      naturalWidth: target.offsetWidth, naturalHeight: target.offsetHeight, availableWidth: room?.width, availableHeight: room?.height, widthOnly,
    });
    if (method === 'zoom') target.style.zoom = String(next);
    else {
      target.style.transformOrigin = '0 0';
      target.style.transform = `scale(${next})`;
    }
    scale = next;
    // The same rows stay in view as the zoom changes.
    if (widthOnly && top > 0) area.scrollTop = (top / before) * next;
  }

  function schedule() {
    if (queued || disposed) return;
    queued = true;
    const run = () => {
      queued = false;
      apply();
    };
    if (typeof view?.requestAnimationFrame === 'function') view.requestAnimationFrame(run);
    else run();
  }

  function set(next) {
    if (next === fit) return;
    fit = next;
    options.onChange?.(fit);
    apply();
    writeSurfaceAutoFit(hostRuntime, id, fit).catch((error) => debugLog(`[surface-fit] ${id} store failed error=${error?.message ?? error}`, 'WARN'));
  }

  const resize = typeof view?.ResizeObserver === 'function' ? new view.ResizeObserver(schedule) : null;
  resize?.observe(area);
  const mutations = typeof view?.MutationObserver === 'function' ? new view.MutationObserver(schedule) : null;
  mutations?.observe(area, { childList: true, subtree: true, characterData: true });
  if (typeof options.place === 'function') options.place(choice);
  options.onChange?.(fit);
  apply();

  return Object.freeze({
    element: choice,
    isFit: () => fit,
    set,
    refresh: schedule,
    getScale: () => scale,
    dispose() {
      disposed = true;
      resize?.disconnect();
      mutations?.disconnect();
      const target = contentOf();
      if (target) clear(target);
      choice.remove();
    },
  });
}
