import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  createSailingClassSpecs,
  fnv1a64HashText,
  loadSailingClassSpecs,
} from '../../js/shared/sailing-class-specs.js';

const documentUrl = new URL('../../data/sailing-class-registry.json', import.meta.url);
const documentText = readFileSync(documentUrl, 'utf8');
const specs = createSailingClassSpecs(documentText);

test('the registry document, its hash and the class order', () => {
  assert.equal(fnv1a64HashText(new TextEncoder().encode('a')), 'fnv1a64:af63dc4c8601ec8c');
  assert.equal(fnv1a64HashText([]), 'fnv1a64:cbf29ce484222325');
  assert.equal(fnv1a64HashText(new TextEncoder().encode('foobar')), 'fnv1a64:85944171f73967e8');
  // Every byte value, carries through both halves: as the 64-bit arithmetic gives it.
  const bytes = Uint8Array.from({ length: 4096 }, (_, i) => (i * 131 + (i >> 3)) & 0xff);
  let hash = 0xcbf29ce484222325n;
  for (const byte of bytes) hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
  assert.equal(fnv1a64HashText(bytes), `fnv1a64:${hash.toString(16).padStart(16, '0')}`);
  assert.equal(specs.registryHash, fnv1a64HashText(readFileSync(documentUrl)));
  assert.equal(specs.classIdsByDisplayOrder.length, 36);
  assert.equal(specs.classIdsByDisplayOrder[0], '420');
  assert.equal(specs.classIdsByDisplayOrder.at(-1), 'unknown');
  assert.equal(specs.aliases.swan50, 'Club Swan 50');
  assert.equal(specs.specs.Cape31.lengthM, 9.5);
  assert.ok(Object.isFrozen(specs.specs.Cape31.hullPolygonsMeters[0][0]));
});

test('class names resolve directly, through aliases and by inference', () => {
  const cases = [
    // text, registered, normalized, inferred
    ['  j70 ', 'J70', 'J70', 'J70'],
    ['J-70', 'J70', 'J70', 'J70'],
    ['swan 50', 'Club Swan 50', 'Club Swan 50', 'Club Swan 50'],
    ['49er FX', '49er', '49er', '49er'],
    ['Moth ', '', 'Moth', ''],
    ['', '', '', ''],
    ['Regatta Cape31 day 2', '', 'Regatta Cape31 day 2', 'Cape31'],
    ['Racesense Mark 3', '', 'Racesense Mark 3', 'Racesense Mark'],
    ['Other', 'Other', 'Other', ''],
    ['unknown', 'unknown', 'unknown', ''],
    ['team-swan28 practice', '', 'team-swan28 practice', 'Club Swan 28'],
  ];
  for (const [text, registered, normalized, inferred] of cases) {
    assert.equal(specs.resolveRegisteredSailingClassName(text), registered, text);
    assert.equal(specs.normalizeSailingClassName(text), normalized, text);
    assert.equal(specs.inferSailingClassFromText(text), inferred, text);
  }
});

test('the effective GPS position', () => {
  const cape = specs.specs.Cape31;
  const cases = [
    // offset, effective, source, invalid
    [null, 4.75, 'class-default', false],
    [3.004, 3, 'custom', false],
    [0, 0, 'custom', false],
    [10, 4.75, 'class-default', true],
    [-1, 4.75, 'class-default', true],
    [Number.NaN, 4.75, 'class-default', true],
  ];
  for (const [offset, effective, source, invalid] of cases) {
    const r = specs.resolveEffectiveSailingClassSpec('cape31', offset);
    assert.equal(r.gpsDeviceOffsetFromBowM, effective, String(offset));
    assert.equal(r.gpsSource, source);
    assert.equal(r.invalidOverride, invalid);
    assert.deepEqual(r.gpsDevicePoint, { x: 0, y: 0 });
    assert.equal(r.maxGpsDeviceOffsetFromBowM, 9.5);
    assert.ok(Math.abs(r.hullPolygonsMeters[0][2].y - (cape.hullPolygonsMeters[0][2].y + effective - 4.75)) < 1e-12);
  }
  const mid = specs.resolveEffectiveSailingClassSpec('Moth');
  assert.equal(mid.id, 'unknown');
  assert.equal(mid.known, false);
  assert.equal(mid.gpsSource, 'midpoint-default');
  assert.equal(mid.gpsDevicePoint, null);
  assert.equal(mid.gpsDeviceOffsetFromBowM, 3.5);
});

test('loading fetches the document beside the scripts', async () => {
  const loaded = await loadSailingClassSpecs({
    fetchImpl: async (url) => {
      assert.equal(url.href, documentUrl.href);
      return { ok: true, text: async () => documentText };
    },
  });
  assert.equal(loaded.registryHash, specs.registryHash);
  await assert.rejects(
    loadSailingClassSpecs({ fetchImpl: async () => ({ ok: false, status: 404 }) }),
    /Sailing class registry could not be loaded \(404\)/,
  );
});

test("the page's own loads share one fetch, and a failed one is tried again", async () => {
  const realFetch = globalThis.fetch;
  const fetched = [];
  try {
    globalThis.fetch = async (url) => {
      fetched.push(url.href);
      return fetched.length === 1 ? { ok: false, status: 503 } : { ok: true, text: async () => documentText };
    };
    await assert.rejects(loadSailingClassSpecs(), /\(503\)/);
    const [first, second] = await Promise.all([loadSailingClassSpecs(), loadSailingClassSpecs()]);
    assert.equal(first, second);
    assert.equal(first.registryHash, specs.registryHash);
    assert.equal(await loadSailingClassSpecs(), first);
    assert.deepEqual(fetched, [documentUrl.href, documentUrl.href]);
  } finally {
    globalThis.fetch = realFetch;
  }
});
