// Keeps boat colours readable: canvas contexts and HTML decorated so that text, lines and shapes
// in a boat colour take the page's boat readability style (fill and optional outline) for the
// colour under them.

const STYLE_CACHE_LIMIT = 512;
const RECTANGLE_LIMIT = 128;
const DEFAULT_BACKGROUND = '#FFFFFF';
const UNAVAILABLE = 'Core boat readability projection is unavailable';

// Styles by colour, background and kind (nested maps: a key text a call would be garbage of every
// stroke and label drawn), and whether a colour is a boat's.
const styleCache = new Map();
let styleCount = 0;
const boatColorCache = new Map();
const canvasStates = new WeakMap();

const readability = () => {
  const api = globalThis.TillerwiseBoatReadability;
  return api && typeof api.style === 'function' ? api : null;
};

function remember(cache, key, compute) {
  if (cache.has(key)) return cache.get(key);
  if (cache.size >= STYLE_CACHE_LIMIT) cache.clear();
  const value = compute();
  cache.set(key, value);
  return value;
}

export function hasBoatReadability() {
  return readability() !== null;
}

export function resolveBoatPaintStyle(color, background, kind) {
  const api = readability();
  if (!api) throw new Error(UNAVAILABLE);
  const colorKey = String(color);
  const backgroundKey = String(background);
  const key = String(kind);
  const byKind = styleCache.get(colorKey)?.get(backgroundKey);
  if (byKind?.has(key)) return byKind.get(key);
  if (styleCount >= STYLE_CACHE_LIMIT) {
    styleCache.clear();
    styleCount = 0;
  }
  const value = api.style({ color, background, kind });
  let byBackground = styleCache.get(colorKey);
  if (!byBackground) styleCache.set(colorKey, (byBackground = new Map()));
  let kinds = byBackground.get(backgroundKey);
  if (!kinds) byBackground.set(backgroundKey, (kinds = new Map()));
  kinds.set(key, value);
  styleCount += 1;
  return value;
}

function paletteColors(api) {
  const palette = typeof api.palette === 'function' ? api.palette() : api.palette;
  const colors = new Set();
  for (const entry of Array.isArray(palette) ? palette : Object.values(palette ?? {})) {
    for (const value of [entry?.brand, entry?.dark]) if (typeof value === 'string') colors.add(value.toUpperCase());
  }
  return colors;
}

export function isBoatColor(color) {
  if (typeof color !== 'string' || color === '') return false;
  // A hit is looked up before remember's closure is made: it makes no garbage.
  if (boatColorCache.has(color)) return boatColorCache.get(color);
  return remember(boatColorCache, color, () => {
    try {
      const api = readability();
      if (!api) return false;
      const fill = String(api.style({ color, background: DEFAULT_BACKGROUND, kind: 'text' })?.fill ?? '').toUpperCase();
      return fill !== '' && paletteColors(api).has(fill);
    } catch {
      return false;
    }
  });
}

// Colour parsing for the composite of a half-transparent colour over the one under it.
function parseColor(text) {
  const value = String(text ?? '').trim().toLowerCase();
  if (value === 'transparent') return { r: 0, g: 0, b: 0, a: 0 };
  let m = /^#([0-9a-f]{3})$/.exec(value);
  if (m) return { r: parseInt(m[1][0] + m[1][0], 16), g: parseInt(m[1][1] + m[1][1], 16), b: parseInt(m[1][2] + m[1][2], 16), a: 1 };
  m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/.exec(value);
  if (m) {
    return { r: parseInt(m[1].slice(0, 2), 16), g: parseInt(m[1].slice(2, 4), 16), b: parseInt(m[1].slice(4, 6), 16),
      a: m[2] ? parseInt(m[2], 16) / 255 : 1 };
  }
  m = /^rgba?\(([^)]*)\)$/.exec(value);
  if (m) {
    const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    if (parts.length >= 3 && parts.slice(0, 3).every(Number.isFinite)) {
      return { r: parts[0], g: parts[1], b: parts[2], a: Number.isFinite(parts[3]) ? parts[3] : 1 };
    }
  }
  return null;
}

// The outline's width beside the line and the alpha it is drawn at, as a paint style gives them.
const outlineWidth = (style) => Number(style.outlineWidth) || 0;
const outlineAlpha = (style) => (Number.isFinite(Number(style.outlineOpacity)) ? Number(style.outlineOpacity) : 1);
const hex2 = (n) => Math.max(0, Math.min(255, Math.round(n))).toString(16).padStart(2, '0');

// The colour text `color` as seen over `under`: an rgb/rgba colour blended by its alpha and written
// as hex, the colour underneath when fully transparent, any other text as is.
export function compositeBackgroundColor(color, under) {
  const text = String(color ?? '').trim();
  if (text.toLowerCase() === 'transparent') return under;
  const isRgb = /^rgba?\(/i.test(text);
  const parsed = parseColor(text);
  if (!isRgb || !parsed) return text;
  // Opaque rgb() texts (as computed styles give them) are written as hex, which the style needs.
  if (parsed.a >= 1) return `#${hex2(parsed.r)}${hex2(parsed.g)}${hex2(parsed.b)}`;
  if (parsed.a <= 0) return under;
  const base = parseColor(under) ?? { r: 255, g: 255, b: 255, a: 1 };
  const mix = (c, b) => c * parsed.a + b * (1 - parsed.a);
  return `#${hex2(mix(parsed.r, base.r))}${hex2(mix(parsed.g, base.g))}${hex2(mix(parsed.b, base.b))}`;
}

function backgroundAt(state, x, y) {
  for (let i = state.rectangles.length - 1; i >= 0; i -= 1) {
    const r = state.rectangles[i];
    if (x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h) return r.color;
  }
  return state.background;
}

export function paintBoatColorText(context, text, x, y, color, background) {
  const state = canvasStates.get(context);
  const fillText = state?.originals.fillText ?? context.fillText;
  const under = background ?? (state ? backgroundAt(state, x, y) : DEFAULT_BACKGROUND);
  const style = resolveBoatPaintStyle(color, under, 'text');
  // The state a label changes is put back by hand: a save() a label leaves a state object to the
  // collector, and a fleet's dragged frame draws hundreds of labels.
  const { fillStyle } = context;
  if (style?.outline) {
    const { strokeStyle, lineWidth, globalAlpha, lineJoin } = context;
    context.strokeStyle = style.outline;
    context.lineWidth = outlineWidth(style);
    context.globalAlpha = globalAlpha * outlineAlpha(style);
    context.lineJoin = 'round';
    context.strokeText(text, x, y);
    context.strokeStyle = strokeStyle;
    context.lineWidth = lineWidth;
    context.globalAlpha = globalAlpha;
    context.lineJoin = lineJoin;
  }
  context.fillStyle = style?.fill ?? color;
  fillText.call(context, text, x, y);
  context.fillStyle = fillStyle;
}

function outlineAround(context, state, style, draw) {
  if (!style?.outline) return;
  const { strokeStyle, lineWidth, globalAlpha } = context;
  context.strokeStyle = style.outline;
  context.lineWidth = (Number(lineWidth) || 1) + outlineWidth(style);
  context.globalAlpha = globalAlpha * outlineAlpha(style);
  draw();
  context.strokeStyle = strokeStyle;
  context.lineWidth = lineWidth;
  context.globalAlpha = globalAlpha;
}

function decoratedFillText(original) {
  return function fillTextDecorated(text, x, y, ...rest) {
    if (isBoatColor(this.fillStyle)) {
      try {
        paintBoatColorText(this, text, x, y, this.fillStyle);
        return;
      } catch {
        // drawn plain below
      }
    }
    original.call(this, text, x, y, ...rest);
  };
}

export function prepareBoatColorCanvas(context, options = {}) {
  if (!context) return context;
  const known = canvasStates.get(context);
  if (known) {
    if (options.background) known.background = options.background;
    return context;
  }
  const originals = {
    fillText: context.fillText, stroke: context.stroke, strokeRect: context.strokeRect,
    fill: context.fill, fillRect: context.fillRect, clearRect: context.clearRect,
  };
  const state = { background: options.background || DEFAULT_BACKGROUND, rectangles: [], originals };
  canvasStates.set(context, state);
  const styleFor = (color, kind) => {
    try {
      return resolveBoatPaintStyle(color, state.background, kind);
    } catch {
      return null;
    }
  };
  context.fillText = decoratedFillText(originals.fillText);
  context.stroke = function strokeDecorated(...args) {
    const color = this.strokeStyle;
    const style = isBoatColor(color) ? styleFor(color, 'line') : null;
    if (!style) return originals.stroke.apply(this, args);
    outlineAround(this, state, style, () => originals.stroke.apply(this, args));
    const previous = this.strokeStyle;
    this.strokeStyle = style.fill ?? color;
    originals.stroke.apply(this, args);
    this.strokeStyle = previous;
    return undefined;
  };
  context.strokeRect = function strokeRectDecorated(...args) {
    const color = this.strokeStyle;
    const style = isBoatColor(color) ? styleFor(color, 'line') : null;
    if (!style) return originals.strokeRect.apply(this, args);
    outlineAround(this, state, style, () => originals.strokeRect.apply(this, args));
    const previous = this.strokeStyle;
    this.strokeStyle = style.fill ?? color;
    originals.strokeRect.apply(this, args);
    this.strokeStyle = previous;
    return undefined;
  };
  context.fill = function fillDecorated(...args) {
    const color = this.fillStyle;
    const style = isBoatColor(color) ? styleFor(color, 'shape') : null;
    if (!style) return originals.fill.apply(this, args);
    const path = args[0] && typeof args[0] === 'object' ? [args[0]] : [];
    outlineAround(this, state, style, () => originals.stroke.apply(this, path));
    const previous = this.fillStyle;
    this.fillStyle = style.fill ?? color;
    originals.fill.apply(this, args);
    this.fillStyle = previous;
    return undefined;
  };
  context.fillRect = function fillRectDecorated(x, y, w, h) {
    const color = this.fillStyle;
    if (typeof color === 'string' && this.globalAlpha === 1) {
      const transform = typeof this.getTransform === 'function' ? this.getTransform() : null;
      const sx = transform ? Math.hypot(transform.a, transform.b) : 1;
      const sy = transform ? Math.hypot(transform.c, transform.d) : 1;
      const ox = transform ? transform.e + x * sx : x;
      const oy = transform ? transform.f + y * sy : y;
      const canvas = this.canvas;
      const covers = canvas && ox <= 0 && oy <= 0 && w * sx >= canvas.width && h * sy >= canvas.height;
      if (covers) {
        state.background = compositeBackgroundColor(color, state.background);
        state.rectangles = [];
      } else {
        const under = backgroundAt(state, x + w / 2, y + h / 2);
        state.rectangles.push({ x, y, w, h, color: compositeBackgroundColor(color, under) });
        if (state.rectangles.length > RECTANGLE_LIMIT) state.rectangles.shift();
      }
    }
    return originals.fillRect.call(this, x, y, w, h);
  };
  context.clearRect = function clearRectDecorated(...args) {
    state.rectangles = [];
    return originals.clearRect.apply(this, args);
  };
  return context;
}

// Draws boat-colour text on `target` (a layer composited onto `source`) as on `source`: in the
// readability style for the colour under it on `source`. False when `source` is not decorated.
export function shareBoatColorCanvas(source, target) {
  const state = canvasStates.get(source);
  if (!state || !target) return false;
  const known = canvasStates.get(target);
  if (known?.source === state) return true;
  if (known && !known.source) return false;
  const original = known?.originals.fillText ?? target.fillText;
  // The colours under the text are read from the source's state as it is at each draw.
  canvasStates.set(target, {
    source: state, originals: { fillText: original },
    get background() { return state.background; },
    get rectangles() { return state.rectangles; },
  });
  target.fillText = decoratedFillText(original);
  return true;
}

// The strokes a decorated context's stroke() draws for a stroke colour, in order: [{color, widthAdd,
// alpha}] (the width added to the line width, the alpha the context's own is multiplied by); null for
// a context that is not decorated.
export function boatColorStrokePasses(context, color) {
  const state = canvasStates.get(context);
  if (!state || state.source) return null;
  let style = null;
  try {
    style = isBoatColor(color) ? resolveBoatPaintStyle(color, state.background, 'line') : null;
  } catch {
    style = null;
  }
  if (!style) return [{ color, widthAdd: 0, alpha: 1 }];
  const passes = [];
  if (style.outline) {
    passes.push({ color: style.outline, widthAdd: outlineWidth(style), alpha: outlineAlpha(style) });
  }
  passes.push({ color: style.fill ?? color, widthAdd: 0, alpha: 1 });
  return passes;
}

// What the readability style of a decorated context's boat colours depends on (the colours under
// them), as text; '' for a context that is not decorated.
export function boatColorCanvasBackdrop(context) {
  const state = canvasStates.get(context);
  if (!state) return '';
  let text = state.background;
  for (const r of state.rectangles) text += `|${r.x},${r.y},${r.w},${r.h},${r.color}`;
  return text;
}

// ---- HTML ----------------------------------------------------------------------------------------

function outlineText(style) {
  if (!style?.outline) return null;
  const alpha = hex2(255 * outlineAlpha(style));
  return { color: `${style.outline}${alpha}`, width: outlineWidth(style), opacity: Number(style.outlineOpacity) };
}

function compositeOfAncestors(element) {
  const chain = [];
  for (let node = element; node && node.nodeType === 1; node = node.parentElement) chain.push(node);
  let under = DEFAULT_BACKGROUND;
  const view = element?.ownerDocument?.defaultView;
  for (const node of chain.reverse()) {
    const color = view?.getComputedStyle ? view.getComputedStyle(node).backgroundColor : node.style?.backgroundColor;
    if (color) under = compositeBackgroundColor(color, under);
  }
  return under;
}

function rgbToHex(text) {
  const parsed = parseColor(text);
  return parsed ? `#${hex2(parsed.r)}${hex2(parsed.g)}${hex2(parsed.b)}`.toUpperCase() : String(text ?? '');
}

export function applyBoatColorHtml(root) {
  if (!root || typeof root.querySelectorAll !== 'function') return root;
  const view = root.ownerDocument?.defaultView ?? globalThis;
  const computed = (node) => (view.getComputedStyle ? view.getComputedStyle(node) : node.style);
  const nodes = [root, ...root.querySelectorAll('*')];
  for (const node of nodes) {
    if (node.hasAttribute?.('data-boat-readability-edge')) continue;
    if (node.namespaceURI === 'http://www.w3.org/2000/svg') {
      decorateSvgNode(node);
      continue;
    }
    const style = computed(node);
    const textual = /^(TD|TH)$/.test(node.tagName) || node.style?.color || node.classList?.contains('table-col-team-btn') ||
      node.hasAttribute?.('data-boat-number');
    const text = rgbToHex(style.color);
    if (textual && isBoatColor(text)) {
      try {
        // Text is painted over the element's own background (a tinted cell) and what shows through it.
        const paint = resolveBoatPaintStyle(text, compositeOfAncestors(node), 'text');
        const outline = outlineText(paint);
        node.style.color = paint.fill;
        node.style.webkitTextStroke = outline ? `${outline.width}px ${outline.color}` : '0px';
        node.style.paintOrder = 'stroke fill';
      } catch {
        // left as drawn
      }
    }
    const swatch = rgbToHex(style.backgroundColor);
    if (node.childNodes.length === 0 && isBoatColor(swatch)) {
      try {
        const paint = resolveBoatPaintStyle(swatch, compositeOfAncestors(node.parentElement), 'shape');
        const outline = outlineText(paint);
        node.style.backgroundColor = paint.fill;
        node.style.outline = outline ? `${outline.width / 2}px solid ${outline.color}` : 'none';
      } catch {
        // left as drawn
      }
    }
  }
  return root;
}

function decorateSvgNode(node) {
  const background = compositeOfAncestors(node.parentElement);
  const fill = node.getAttribute('fill');
  if (fill && isBoatColor(fill)) {
    try {
      const paint = resolveBoatPaintStyle(fill, background, node.tagName.toLowerCase() === 'text' ? 'text' : 'shape');
      node.setAttribute('fill', paint.fill);
      node.setAttribute('stroke', paint.outline ?? 'none');
      if (paint.outline) {
        node.setAttribute('stroke-width', String(paint.outlineWidth));
        node.setAttribute('stroke-opacity', String(paint.outlineOpacity));
        node.setAttribute('paint-order', 'stroke');
      }
    } catch {
      // left as drawn
    }
  }
  const stroke = node.getAttribute('stroke');
  if (stroke && isBoatColor(stroke)) {
    try {
      const paint = resolveBoatPaintStyle(stroke, background, 'line');
      node.setAttribute('stroke', paint.fill);
      const previous = node.previousSibling;
      if (previous?.hasAttribute?.('data-boat-readability-edge')) previous.remove();
      if (paint.outline) {
        const edge = node.cloneNode(false);
        edge.removeAttribute('id');
        edge.setAttribute('data-boat-readability-edge', '');
        edge.setAttribute('pointer-events', 'none');
        edge.setAttribute('stroke', paint.outline);
        edge.setAttribute('stroke-opacity', String(paint.outlineOpacity));
        edge.setAttribute('stroke-width', String((Number(node.getAttribute('stroke-width')) || 1) + Number(paint.outlineWidth)));
        node.parentNode?.insertBefore(edge, node);
      }
    } catch {
      // left as drawn
    }
  }
}

export function commitBoatColorHtml(element, html) {
  if (element) {
    element.innerHTML = html;
    applyBoatColorHtml(element);
  }
  return html;
}

export function getBoatReadabilityRendererBootstrapSource() {
  return `export * from ${JSON.stringify(import.meta.url)};`;
}

if (typeof globalThis === 'object' && globalThis) {
  Object.assign(globalThis, {
    resolveBoatPaintStyle, prepareBoatColorCanvas, paintBoatColorText, applyBoatColorHtml, commitBoatColorHtml, shareBoatColorCanvas,
    boatColorCanvasBackdrop, boatColorStrokePasses,
    getBoatReadabilityRendererBootstrapSource,
  });
}
