// The place of a popup in the workspace: moved back in past the right and bottom edges, capped to
// the room left.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fitPopupBox } from '../../js/app/shell/floating-popups.mjs';

test('a popup is moved into its area and capped to the room below and beside it', () => {
  const area = { areaWidth: 1000, areaHeight: 700 };
  const cases = [
    // fits where it is: unchanged, capped to the room left
    [{ left: 100, top: 50, width: 300, height: 400 }, { left: 100, top: 50, maxWidth: 896, maxHeight: 646 }],
    // runs off the bottom: moved up just enough
    [{ left: 100, top: 450, width: 300, height: 400 }, { left: 100, top: 296, maxWidth: 896, maxHeight: 400 }],
    // taller than the area: at the top edge, scrolled in the whole height
    [{ left: 100, top: 430, width: 300, height: 1600 }, { left: 100, top: 4, maxWidth: 896, maxHeight: 692 }],
    // runs off the right: moved left
    [{ left: 900, top: 50, width: 300, height: 100 }, { left: 696, top: 50, maxWidth: 300, maxHeight: 646 }],
    // placed above or left of the area: brought to its edge
    [{ left: -20, top: -10, width: 100, height: 100 }, { left: 4, top: 4, maxWidth: 992, maxHeight: 692 }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(fitPopupBox({ ...input, ...area }), expected, JSON.stringify(input));
});

test('a popup opened from a button never covers it: under it, or above it where there is more room', () => {
  const area = { areaWidth: 1000, areaHeight: 700, left: 100, width: 300 };
  const cases = [
    // fits under the button
    [{ anchor: { top: 40, bottom: 60 }, top: 64, height: 300 }, { top: 64, maxHeight: 632 }],
    // too tall for either side, more room below: scrolls under the button
    [{ anchor: { top: 40, bottom: 60 }, top: 64, height: 1600 }, { top: 64, maxHeight: 632 }],
    // a low button: above it, its bottom just over the button
    [{ anchor: { top: 420, bottom: 440 }, top: 444, height: 300 }, { top: 116, maxHeight: 300 }],
    // a low button and a long list: above it from the top edge, scrolled; the place it was fitted to last changes nothing
    [{ anchor: { top: 420, bottom: 440 }, top: 4, height: 1600 }, { top: 4, maxHeight: 412 }],
    // under a low button it fits: stays
    [{ anchor: { top: 420, bottom: 440 }, top: 444, height: 200 }, { top: 444, maxHeight: 252 }],
  ];
  for (const [input, expected] of cases) {
    const box = fitPopupBox({ ...area, ...input });
    assert.deepEqual({ top: box.top, maxHeight: box.maxHeight }, expected, JSON.stringify(input));
  }
});
