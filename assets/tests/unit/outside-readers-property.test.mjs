// The page's readers of outside bytes under a seeded mutation loop (a few thousand inputs each,
// bounded in time): course XML, the online services' answers, media metadata and TrueType fonts.
// Each input must end in a value or a one-sentence error within the time bound.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { checkReader } from './support/mutation-loop.mjs';

const MODULE = new URL('./support/outside-readers.mjs', import.meta.url).href;

for (const [name, seed] of [['courseXml', 124001], ['onlineAnswers', 124002], ['mediaMetadata', 124003], ['trueType', 124004]]) {
  test(`${name}: every mutated input ends in a value or a one-sentence error`, async (t) => {
    const summary = await checkReader({ module: MODULE, name, seed });
    t.diagnostic(`${summary.inputs} inputs: ${summary.values} values, ${summary.errors} errors, slowest ${summary.slowestMs.toFixed(0)} ms`);
    assert.deepEqual(summary.failures, []);
    assert.ok(summary.inputs > 0);
  });
}
