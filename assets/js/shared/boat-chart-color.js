// The colour of a boat's colour slot on a chart surface, shared by the chart windows.
import { TillerwiseBoatColorPolicy } from './boat-color-policy.js';

const FALLBACK_COLOR = '#2196F3';

function luminance(hex) {
  const m = /^#?([0-9a-f]{6})/i.exec(String(hex || ''));
  if (!m) return 0;
  const channel = (i) => {
    const c = parseInt(m[1].slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
}
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
};

// The colour of a boat's colour slot on a surface ("dark" or "light"); the neutral colours take
// whichever of the two contrasts more with the surface.
export function graphBoatColor(colorSlot, surface = 'dark') {
  const policy = TillerwiseBoatColorPolicy;
  const palette = policy.palette;
  const slot = Number(colorSlot);
  if (!Number.isInteger(slot) || slot < 0) return FALLBACK_COLOR;
  const color = palette[slot % palette.length];
  if (!color) return FALLBACK_COLOR;
  const background = policy.backgrounds[surface === 'light' ? 'light' : 'dark'];
  const upper = color.toUpperCase();
  if (upper === policy.neutralDark.toUpperCase() || upper === policy.neutralLight.toUpperCase()) {
    return contrast(policy.neutralDark, background) >= contrast(policy.neutralLight, background) ? policy.neutralDark : policy.neutralLight;
  }
  return upper;
}
