// tillerwise-beta --serve in Chromium: the page carries the frozen maneuver presentation
// contract, and the desktop bridge's packed maneuver commands answer with their reply records.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { startServe } from './support/program.mjs';

let home;
let server;
let browser;
let page;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tw-maneuver-'));
  server = await startServe({ home, port: 0 });
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status), null, {
    timeout: 60000,
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(home, { recursive: true, force: true });
});

test('the booted page publishes the frozen presentation contract', async () => {
  const seen = await page.evaluate(() => {
    const c = globalThis.TillerwiseManeuversPresentationContract;
    let refused = false;
    try {
      (() => { 'use strict'; c.types[0].label = 'x'; })();
    } catch (error) {
      refused = error instanceof TypeError;
    }
    return {
      ids: c.types.map((t) => t.type),
      prefix: c.dynamicTypeDefaults.prefix,
      alternate: c.visualTokens.alternateColor,
      label: c.types[0].label,
      refused,
    };
  });
  assert.deepEqual(seen.ids, ['tack', 'gybe', 'h2h1', 'h1f', 'h2f', 'roundup', 'bearaway', 'reachtodw']);
  assert.equal(seen.prefix, 'moment:');
  assert.equal(seen.alternate, '#FF8C42');
  assert.equal(seen.label, 'Tacks');
  assert.equal(seen.refused, true);
});

test('the bridge runs the packed maneuver kernels on columns the page packs', async () => {
  const replies = await page.evaluate(async () => {
    const calc = globalThis.TillerwiseDesktopBridge.nativeCalculations;
    // Columns one after another as little-endian float64, each referenced by its slice.
    const pack = (columns) => {
      const rows = columns[0].length;
      const bytes = new Uint8Array(new Float64Array(columns.flat()).buffer);
      const refs = columns.map((_, k) => ({ key: `c${k}`, type: 'float64', bytes: { offset: k * rows * 8, byteLength: rows * 8 }, length: rows }));
      return { packedBytes: Array.from(bytes), refs };
    };
    const ts = [0, 1000, 2000];
    const rounding = pack([ts, [5, 6, 7]]);
    const roundings = await calc.computeManeuverRoundingsPacked({
      rowCount: 3,
      legs: [{ legNo: 1, kind: 'Upwind 1', startIndex: 0 }, { legNo: 2, kind: 'Downwind 1', startIndex: 1 }],
      packedBytes: rounding.packedBytes,
      columns: { ts: rounding.refs[0], sog: rounding.refs[1] },
    });
    const side = pack([[0, 1000], [0, 0], [0, 0], [0, 0], [30, -30], [1, 0]]);
    const [t, x, y, rotatedX, atw, starboard] = side.refs;
    const candidates = await calc.computeManeuverSideChangeCandidatesPacked({
      rowCount: 2, windDeg: 0, packedBytes: side.packedBytes, columns: { ts: t, x, y, rotatedX, atw, starboard },
    });
    const refused = await calc.computeManeuverSideChangeCandidatesPacked({
      rowCount: 2, windDeg: 0, columns: { ts: t, x, y, rotatedX, atw, starboard },
    }).then(() => 'resolved', (error) => String(error?.message ?? error));
    return { roundings, candidates, refused };
  });
  const event = replies.roundings.events[0];
  assert.equal(replies.roundings.transportMode, 'packed_maneuver_roundings');
  assert.equal(event.type, 'bearaway');
  assert.equal(event.transitionLabel, 'UPWIND->DOWNWIND');
  assert.equal(event.values.sog, 6);
  assert.equal(event.values.preupdistm, null);
  assert.deepEqual(Object.keys(replies.candidates), ['transportMode', 'parseMode', 'rowCount', 'windCrosses', 'kept', 'diagnostics', 'profile']);
  assert.equal(replies.candidates.windCrosses.length, 1);
  assert.equal(replies.candidates.windCrosses[0].eventTs, 500);
  assert.match(replies.refused, /Maneuver packed byte range 0\.\.16 exceeds payload length 0\./);
});
