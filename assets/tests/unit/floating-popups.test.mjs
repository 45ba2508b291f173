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
