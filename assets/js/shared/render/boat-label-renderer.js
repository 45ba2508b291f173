// The track window's boat labels: text in the boat colour, readable on the track's sea colour.
import {
  getBoatReadabilityRendererBootstrapSource, hasBoatReadability, paintBoatColorText, prepareBoatColorCanvas, resolveBoatPaintStyle,
} from './boat-readability-renderer.js';

const TRACK_SEA = '#9fd4e1';

export function trackBoatLabelHaloColor(color, rendering) {
  if (!hasBoatReadability()) return null;
  try {
    return resolveBoatPaintStyle(color, rendering?.background || TRACK_SEA, 'text')?.outline ?? null;
  } catch {
    return null;
  }
}

export function paintTrackBoatLabel(context, text, x, y, color, rendering, scale, value) {
  if (!context) return;
  if (rendering?.background) prepareBoatColorCanvas(context, { background: rendering.background });
  context.fillStyle = color;
  if (!hasBoatReadability()) {
    context.fillText(text, x, y);
    return;
  }
  try {
    paintBoatColorText(context, text, x, y, color, rendering?.background);
  } catch {
    context.fillText(text, x, y);
  }
}

export function getBoatLabelRendererBootstrapSource() {
  return [
    `export * from ${JSON.stringify(new URL('../boat-color-policy.js', import.meta.url).href)};`,
    getBoatReadabilityRendererBootstrapSource(),
    `export * from ${JSON.stringify(import.meta.url)};`,
  ].join('\n');
}

if (typeof globalThis === 'object' && globalThis) {
  Object.assign(globalThis, { trackBoatLabelHaloColor, paintTrackBoatLabel, getBoatLabelRendererBootstrapSource });
}
