// The track picture's colours: the sea behind the tracks and each log's track colour.
import { TillerwiseBoatColorPolicy } from '../../shared/boat-color-policy.js';

export const TRACK_DEFAULT_SEA_COLOR = '#0b2536';

export function trackLogColor(identity, index = 0) {
  const palette = TillerwiseBoatColorPolicy.palette;
  const slot = Number(identity?.colorSlot);
  const at = Number.isInteger(slot) && slot >= 0 ? slot : index;
  return palette[at % palette.length] || '#49b7ff';
}
