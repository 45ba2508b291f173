import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { TillerwiseTrackPresentationContract } from '../../js/services/track-scene/presentation-contract.js';

// The document the core embeds, read back from its C string literals.
function coreDocument() {
  const source = readFileSync(new URL('../../../tillerwise-core/track/presentation/contract_document.inc', import.meta.url), 'latin1');
  const start = source.indexOf('[] =\n') + 5;
  const body = source.slice(start, source.indexOf(';\ninline constexpr std::size_t'));
  const bytes = [];
  for (const [, literal] of body.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
    for (let i = 0; i < literal.length; i += 1) {
      const c = literal[i];
      if (c !== '\\') {
        bytes.push(c.charCodeAt(0));
        continue;
      }
      const next = literal[i + 1];
      if (next === 'n') { bytes.push(10); i += 1; }
      else if (next === '\\' || next === '"') { bytes.push(next.charCodeAt(0)); i += 1; }
      else { bytes.push(parseInt(literal.slice(i + 1, i + 4), 8)); i += 3; }
    }
  }
  return JSON.parse(new TextDecoder('utf-8').decode(Uint8Array.from(bytes)));
}

test('the page and the core carry the same presentation contract but for the line-end hull', () => {
  const core = coreDocument();
  const page = structuredClone(TillerwiseTrackPresentationContract);
  assert.equal(page.contractName, 'TillerwiseTrackPresentationContract');
  assert.equal(page.contractVersion, 7);
  const coreHull = core.rendering.lineEndHull;
  const pageHull = page.rendering.lineEndHull;
  assert.deepEqual(coreHull, { classId: 'Melges24', targetLength: 18, maximumPointCount: 18 });
  assert.equal(pageHull.classId, 'Melges24');
  assert.equal(pageHull.targetLength, 18);
  assert.equal(pageHull.points.length, 17);
  assert.ok(pageHull.points.length <= coreHull.maximumPointCount);
  delete core.rendering.lineEndHull;
  delete page.rendering.lineEndHull;
  assert.deepEqual(page, core);
});

test('the page copy is frozen all the way down and published globally', () => {
  const contract = TillerwiseTrackPresentationContract;
  assert.ok(Object.isFrozen(contract));
  assert.ok(Object.isFrozen(contract.options.boatRotationModes[0]));
  assert.ok(Object.isFrozen(contract.rendering.lineEndHull.points[3]));
  assert.equal(globalThis.TillerwiseTrackPresentationContract, contract);
  assert.throws(() => { 'use strict'; contract.defaults.showMap = false; }, TypeError);
});

test('controls cover the panel sections and segment winners ask the core for a new payload', () => {
  const { controls, settingsSections } = TillerwiseTrackPresentationContract;
  assert.equal(controls.length, 35);
  const ids = new Set(controls.map((c) => c.id));
  for (const section of settingsSections) for (const id of section.controlIds) assert.ok(ids.has(id), id);
  assert.equal(controls.find((c) => c.id === 'showSegmentWinners').updateMode, 'core');
  assert.equal(controls.find((c) => c.id === 'percentileColoringEnabled').updateMode, 'painter');
  assert.equal(Object.keys(TillerwiseTrackPresentationContract.defaults).length, 36);
});
