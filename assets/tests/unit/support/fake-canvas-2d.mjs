// A 2D canvas context for node tests that records what is drawn: strokes and fills with their
// style and path points, texts with their font and position.

export function createRecordingCanvas(width = 300, height = 150) {
  const calls = [];
  let path = [];
  const stack = [];
  const state = {
    fillStyle: '#000000', strokeStyle: '#000000', lineWidth: 1, globalAlpha: 1, font: '10px sans-serif', textAlign: 'start',
    textBaseline: 'alphabetic', lineJoin: 'miter', lineCap: 'butt', dash: [], transform: [1, 0, 0, 1, 0, 0],
  };
  const snapshot = () => ({ fillStyle: state.fillStyle, strokeStyle: state.strokeStyle, lineWidth: state.lineWidth,
    globalAlpha: state.globalAlpha, font: state.font, textAlign: state.textAlign, dash: [...state.dash] });
  const context = {
    canvas: null,
    save() { stack.push({ ...state, dash: [...state.dash] }); },
    restore() { if (stack.length) Object.assign(state, stack.pop()); },
    setTransform(a, b, c, d, e, f) { state.transform = [a, b, c, d, e, f]; },
    getTransform() { const [a, b, c, d, e, f] = state.transform; return { a, b, c, d, e, f }; },
    clearRect(x, y, w, h) { calls.push({ op: 'clearRect', x, y, w, h }); },
    fillRect(x, y, w, h) { calls.push({ op: 'fillRect', x, y, w, h, ...snapshot() }); },
    strokeRect(x, y, w, h) { calls.push({ op: 'strokeRect', x, y, w, h, ...snapshot() }); },
    beginPath() { path = []; },
    moveTo(x, y) { path.push({ move: true, x, y }); },
    lineTo(x, y) { path.push({ x, y }); },
    closePath() { path.push({ close: true }); },
    arc(x, y, r) { path.push({ arc: true, x, y, r }); },
    rect(x, y, w, h) { path.push({ rect: true, x, y, w, h }); },
    stroke() { calls.push({ op: 'stroke', path: [...path], ...snapshot() }); },
    fill() { calls.push({ op: 'fill', path: [...path], ...snapshot() }); },
    fillText(text, x, y) { calls.push({ op: 'fillText', text: String(text), x, y, ...snapshot() }); },
    strokeText(text, x, y) { calls.push({ op: 'strokeText', text: String(text), x, y, ...snapshot() }); },
    measureText(text) {
      const size = parseFloat(/(\d+(?:\.\d+)?)px/.exec(state.font)?.[1] ?? '10');
      return { width: String(text).length * size * 0.6, actualBoundingBoxAscent: size * 0.75, actualBoundingBoxDescent: size * 0.2 };
    },
    setLineDash(dash) { state.dash = [...dash]; },
    getLineDash() { return [...state.dash]; },
    createLinearGradient(x0, y0, x1, y1) {
      const gradient = { gradient: true, x0, y0, x1, y1, stops: [], addColorStop(offset, color) { this.stops.push([offset, color]); } };
      return gradient;
    },
    drawImage(image, ...args) { calls.push({ op: 'drawImage', image, args }); },
  };
  for (const key of Object.keys(state)) {
    if (key === 'dash' || key === 'transform') continue;
    Object.defineProperty(context, key, { get: () => state[key], set: (value) => { state[key] = value; }, enumerable: true });
  }
  const canvas = { width, height, getContext: () => context };
  context.canvas = canvas;
  return { canvas, context, calls };
}
