// The shared boat drawing modules: top-view shapes from class specs, the readability decoration
// of canvases and the track boat label painter.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildBoatTopViewShapePolygonsMeters, drawBoatShapeFromClassSpec } from '../../js/shared/render/boat-shape-registry.js';
import {
  boatColorStrokePasses, compositeBackgroundColor, paintBoatColorText, prepareBoatColorCanvas, resolveBoatPaintStyle,
} from '../../js/shared/render/boat-readability-renderer.js';
import { paintTrackBoatLabel, trackBoatLabelHaloColor } from '../../js/shared/render/boat-label-renderer.js';
import { createRecordingCanvas } from './support/fake-canvas-2d.mjs';

const square = [{ x: -1, y: -1 }, { x: 1, y: -1 }, { x: 1, y: 1 }, { x: -1, y: 1 }];

function withRegistry(registry, run) {
  const before = globalThis.TILLERWISE_CORE_SAILING_CLASS_REGISTRY;
  globalThis.TILLERWISE_CORE_SAILING_CLASS_REGISTRY = registry;
  try {
    return run();
  } finally {
    globalThis.TILLERWISE_CORE_SAILING_CLASS_REGISTRY = before;
  }
}

// A readability interface: dark text on light backgrounds gets a white outline below contrast.
let styleCalls = 0;
function withReadability(run) {
  const before = globalThis.TillerwiseBoatReadability;
  globalThis.TillerwiseBoatReadability = {
    palette: [{ brand: '#0000FF', dark: '#000080' }, { brand: '#FF2222', dark: '#AA0000' }],
    style({ color, background, kind }) {
      styleCalls += 1;
      const dark = String(background).toUpperCase() === '#101010';
      return { fill: String(color).toUpperCase(), outline: dark ? '#FFFFFF' : null, outlineWidth: 0.8, outlineOpacity: 0.65, kind };
    },
  };
  try {
    return run();
  } finally {
    globalThis.TillerwiseBoatReadability = before;
  }
}

test('shape polygons: hulls then appendages, short polygons dropped, shifted by the GPS position', () => {
  const spec = { lengthM: 10, hullPolygonsMeters: [square, [{ x: 0, y: 0 }, { x: 1, y: 1 }]], appendagePolygonsMeters: [square],
    defaultGpsDeviceLocation: { x: 0.5, y: 0.5 }, gpsDeviceLocation: { x: 0.25, y: 0.75 } };
  const polygons = buildBoatTopViewShapePolygonsMeters(spec);
  assert.equal(polygons.length, 2);
  // ((0.5 − 0.25) × 10, (0.75 − 0.5) × 10) = (2.5, 2.5)
  assert.deepEqual(polygons[0][0], { x: 1.5, y: 1.5 });
  assert.equal(buildBoatTopViewShapePolygonsMeters(spec, { includeAppendages: false }).length, 1);
});

test('a boat is drawn at least 6 px long, turned by its heading; missing specs fall back to the unknown class', () => {
  const spec = { lengthM: 7, hullPolygonsMeters: [[{ x: 0, y: 3.5 }, { x: 1, y: -3.5 }, { x: -1, y: -3.5 }]] };
  const { context, calls } = createRecordingCanvas();
  drawBoatShapeFromClassSpec(context, 100, 100, 90, 0.5, spec, '#ff0000');
  const hull = calls.find((c) => c.op === 'fill');
  // Bow 3.5 m ahead at 6/7 px per metre, turned to the east: 3 px right of the anchor.
  assert.ok(Math.abs(hull.path[0].x - 103) < 1e-9 && Math.abs(hull.path[0].y - 100) < 1e-9, JSON.stringify(hull.path[0]));
  assert.equal(hull.fillStyle, '#ff0000');

  const unknown = { id: 'unknown', lengthM: 7, hullPolygonsMeters: [square] };
  const drawn = withRegistry({ unknownClassId: 'unknown', specs: { unknown } }, () => {
    const recording = createRecordingCanvas();
    drawBoatShapeFromClassSpec(recording.context, 10, 10, 0, 2, { lengthM: 5 }, '#00ff00');
    return recording.calls.filter((c) => c.op === 'fill').length;
  });
  assert.equal(drawn, 1);
  const none = withRegistry(null, () => {
    const recording = createRecordingCanvas();
    const stern = drawBoatShapeFromClassSpec(recording.context, 10, 20, 0, 2, { lengthM: 5 }, '#00ff00');
    return { stern, count: recording.calls.length };
  });
  assert.deepEqual(none, { stern: { x: 10, y: 20 }, count: 0 });
  assert.deepEqual(drawBoatShapeFromClassSpec(context, Number.NaN, 1, 0, 1, spec, '#f00'), { x: Number.NaN, y: 1 });
});

test('boat-coloured text is judged against the rectangle under it; full-canvas fills set the background', () => withReadability(() => {
  const { context, calls } = createRecordingCanvas(100, 100);
  prepareBoatColorCanvas(context, { background: '#FFFFFF' });
  context.fillStyle = '#101010';
  context.fillRect(10, 10, 30, 30);
  context.fillStyle = '#0000FF';
  context.fillText('AB', 20, 20);
  context.fillText('CD', 80, 80);
  const outlines = calls.filter((c) => c.op === 'strokeText').map((c) => c.text);
  assert.deepEqual(outlines, ['AB']);
  // A non-boat colour is drawn unchanged.
  context.fillStyle = '#123456';
  context.fillText('EF', 20, 20);
  assert.equal(calls.filter((c) => c.op === 'strokeText').length, 1);

  // A full-canvas fill at opacity below 1 leaves the background; a half-transparent colour blends into it.
  context.globalAlpha = 0.5;
  context.fillStyle = '#101010';
  context.fillRect(0, 0, 100, 100);
  context.globalAlpha = 1;
  context.fillStyle = '#0000FF';
  context.fillText('GH', 80, 80);
  assert.equal(calls.filter((c) => c.op === 'strokeText').length, 1);
  context.fillStyle = 'rgba(0,0,0,0.5)';
  context.fillRect(0, 0, 100, 100);
  assert.equal(compositeBackgroundColor('rgba(0,0,0,0.5)', '#FFFFFF'), '#808080');
  assert.equal(compositeBackgroundColor('transparent', '#abcdef'), '#abcdef');
  assert.equal(compositeBackgroundColor('#123', '#FFFFFF'), '#123');
}));

test('the stroke passes of a decorated context are the strokes its stroke() draws', () => withReadability(() => {
  const { context, calls } = createRecordingCanvas(100, 100);
  assert.equal(boatColorStrokePasses(context, '#0000FF'), null);
  prepareBoatColorCanvas(context, { background: '#FFFFFF' });
  context.lineWidth = 2;
  // Outlined over the dark background alone; a colour not a boat's is drawn as it is.
  for (const [background, color, count] of [['#FFFFFF', '#0000FF', 1], ['#101010', '#0000FF', 2], ['#101010', '#123456', 1]]) {
    context.globalAlpha = 1;
    context.fillStyle = background;
    context.fillRect(0, 0, 100, 100);
    calls.length = 0;
    context.globalAlpha = 0.5;
    context.strokeStyle = color;
    context.stroke();
    const drawn = calls.filter((c) => c.op === 'stroke').map((c) => ({ color: c.strokeStyle, width: c.lineWidth, alpha: c.globalAlpha }));
    const passes = boatColorStrokePasses(context, color).map((p) => ({ color: p.color, width: 2 + p.widthAdd, alpha: 0.5 * p.alpha }));
    assert.equal(drawn.length, count);
    assert.deepEqual(passes, drawn, `${color} over ${background}`);
  }
}));

test('styles are cached up to 512 entries; the 513th distinct request empties the cache', async () => {
  // A module instance of its own, with empty caches.
  const { resolveBoatPaintStyle } = await import('../../js/shared/render/boat-readability-renderer.js?fresh-cache');
  withReadability(() => {
  for (let i = 0; i < 512; i += 1) resolveBoatPaintStyle(`#${i.toString(16).padStart(6, '0')}`, '#FFFFFF', 'line');
  const before = styleCalls;
  resolveBoatPaintStyle('#000001', '#FFFFFF', 'line');
  assert.equal(styleCalls, before);
  resolveBoatPaintStyle('#ABCDEF', '#FFFFFF', 'line');
  resolveBoatPaintStyle('#000001', '#FFFFFF', 'line');
  assert.equal(styleCalls, before + 2);
  });
});

test('without the readability interface styles fail and labels are drawn plainly', () => {
  assert.throws(() => resolveBoatPaintStyle('#0000FF', '#FFFFFF', 'text'), /^Error: Core boat readability projection is unavailable$/);
  assert.equal(trackBoatLabelHaloColor('#0000FF', {}), null);
  const { context, calls } = createRecordingCanvas();
  paintTrackBoatLabel(context, 'IRN', 5, 6, '#0000FF', {}, 1);
  assert.deepEqual(calls.filter((c) => c.op === 'fillText').map((c) => [c.text, c.fillStyle]), [['IRN', '#0000FF']]);
  withReadability(() => {
    assert.equal(trackBoatLabelHaloColor('#0000FF', { background: '#101010' }), '#FFFFFF');
    const recording = createRecordingCanvas();
    const state = (c) => [c.strokeStyle, c.lineWidth, c.globalAlpha, c.lineJoin, c.fillStyle];
    Object.assign(recording.context, { strokeStyle: '#123456', lineWidth: 3, globalAlpha: 0.75, lineJoin: 'bevel', fillStyle: '#abcdef' });
    paintBoatColorText(recording.context, 'X', 1, 2, '#0000FF', '#101010');
    assert.deepEqual(recording.calls.map((c) => c.op), ['strokeText', 'fillText']);
    // The outline and the fill leave the caller's state as it was; the fill is drawn at its alpha.
    assert.deepEqual(state(recording.context), ['#123456', 3, 0.75, 'bevel', '#abcdef']);
    assert.equal(recording.calls[1].globalAlpha, 0.75);
    // So does a decorated stroke's outline.
    prepareBoatColorCanvas(recording.context, { background: '#101010' });
    recording.context.strokeStyle = '#0000FF';
    recording.context.beginPath();
    recording.context.moveTo(0, 0);
    recording.context.lineTo(5, 5);
    recording.context.stroke();
    assert.deepEqual(state(recording.context), ['#0000FF', 3, 0.75, 'bevel', '#abcdef']);
  });
});

test('the page\'s readability interface: the palette by boat number with the neutral slot\'s dark colour, the core\'s style or its fault', async () => {
  const { createBoatReadability } = await import('../../js/shared/boat-readability.js');
  const requests = [];
  const readability = createBoatReadability({
    computeStyle: (request) => {
      requests.push(request);
      if (!request.background) throw new Error('boat style requires a background');
      return request.color === '#123456' ? null : { fill: '#F5FBFF', outline: null, outlineWidth: 0, outlineOpacity: 0 };
    },
  });
  assert.equal(readability.palette.length, 20);
  assert.deepEqual(readability.palette[0], { boatNumber: 1, brand: '#FF2222', dark: '#FF2222' });
  assert.deepEqual(readability.palette[3], { boatNumber: 4, brand: '#202020', dark: '#F5FBFF' });
  assert.equal(readability.style({ boatNumber: 4, background: '#0F1720' }).fill, '#F5FBFF');
  assert.deepEqual(requests, [{ boatNumber: 4, background: '#0F1720' }]);
  assert.throws(() => readability.style({ color: '#000000' }), { message: 'boat style requires a background' });
  assert.throws(() => readability.style({ color: '#123456', background: '#FFFFFF' }), { message: 'Core boat readability projection is unavailable' });
  assert.throws(() => createBoatReadability({}), { message: 'Boat readability requires the core boat colour style' });
});
