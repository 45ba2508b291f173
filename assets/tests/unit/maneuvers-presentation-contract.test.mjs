import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { TillerwiseManeuversPresentationContract } from '../../js/windows/maneuvers/presentation-contract.js';

// The document the core embeds, read back from its C string literals.
function coreDocument() {
  const source = readFileSync(new URL('../../../tillerwise-core/maneuver/presentation_document.inc', import.meta.url), 'latin1');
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
  const size = Number(/Size = (\d+);/.exec(source)[1]);
  assert.equal(bytes.length, size);
  return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bytes)));
}

test('the page copy equals the core document in every key and value', () => {
  const core = coreDocument();
  const page = TillerwiseManeuversPresentationContract;
  assert.deepEqual(structuredClone(page), core);
  assert.deepEqual(page.types.map((t) => t.type), ['tack', 'gybe', 'h2h1', 'h1f', 'h2f', 'roundup', 'bearaway', 'reachtodw']);
  assert.equal(page.columns.length, 23);
  assert.equal(page.controls.length, 25);
  assert.equal(page.defaults.activeType, 'tack');
  assert.equal(page.visualTokens.alternateColor, '#FF8C42');
  assert.equal(page.dynamicTypeDefaults.prefix, 'moment:');
  assert.equal(page.copy.loading, 'Preparing maneuvers\u2026');
});

test('the page copy is frozen at every depth and published globally', () => {
  const contract = TillerwiseManeuversPresentationContract;
  assert.equal(globalThis.TillerwiseManeuversPresentationContract, contract);
  assert.ok(Object.isFrozen(contract.types[0].defaultWindowSec));
  assert.ok(Object.isFrozen(contract.help.optionEffects.viewModes));
  assert.throws(() => { 'use strict'; contract.types[0].label = 'x'; }, TypeError);
  assert.throws(() => { 'use strict'; contract.columns.push({}); }, TypeError);
  assert.equal(contract.types[0].label, 'Tacks');
});

test('controls name declared sections, options, capabilities and help entries', () => {
  const c = TillerwiseManeuversPresentationContract;
  const sections = new Set(c.settingsSections.map((s) => s.id));
  for (const control of c.controls) {
    assert.ok(sections.has(control.section), control.id);
    if (control.optionSource) assert.ok(c.options[control.optionSource], control.id);
    if (control.capability) assert.ok(c.capabilityPredicates[control.capability], control.id);
    if (control.documentationRef) {
      const key = control.documentationRef.replace('help.settings.', '');
      assert.ok(c.help.settings[key], control.id);
    }
  }
  assert.deepEqual(c.hostProfiles.mobile.hiddenControlIds, ['graph_clip_travel_span']);
  assert.ok(c.controls.some((control) => control.id === 'graph_clip_travel_span'));
});
