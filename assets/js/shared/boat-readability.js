// The page's boat readability interface, `TillerwiseBoatReadability`: `style` answers the core's
// boat colour style ({fill, outline, outlineWidth, outlineOpacity}) of {color or boatNumber,
// background, kind}; `palette` lists each palette slot's boat number, brand colour and the colour
// it takes on dark surfaces. The readability decorators read it from the page's global object.
import { TillerwiseBoatColorPolicy } from './boat-color-policy.js';

// computeStyle(request) answers the style or throws the request's fault.
export function createBoatReadability({ computeStyle, policy = TillerwiseBoatColorPolicy } = {}) {
  if (typeof computeStyle !== 'function') throw new Error('Boat readability requires the core boat colour style');
  const palette = Object.freeze(policy.palette.map((brand, index) => Object.freeze({
    boatNumber: index + 1,
    brand,
    dark: index + 1 === policy.neutralSlot ? policy.neutralLight : brand,
  })));
  return Object.freeze({
    style: (request) => {
      const style = computeStyle(request);
      if (!style || typeof style.fill !== 'string') throw new Error('Core boat readability projection is unavailable');
      return style;
    },
    palette,
  });
}

// Installs the interface on `root` (the page's global object) and answers it.
export function installBoatReadability(options = {}, root = globalThis) {
  const readability = createBoatReadability(options);
  root.TillerwiseBoatReadability = readability;
  return readability;
}
