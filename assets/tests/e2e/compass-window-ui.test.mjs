// The Compass Analytics UI in Chromium over a check with runs (the real logs of the other browser
// test give none): points and sector medians drawn in their colours, a sector narrows the runs
// table, more than 100 runs carry the note, and a transparency change restyles the drawn polar
// in place.
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from './support/browser.mjs';
import { decodePng } from './support/png-colours.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/compass-window-ui');
let server;
let browser;
before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test('a compass check with runs: charts, sectors, runs table and in-place restyling', async () => {
  const { page, errors } = await openPage(browser, server.origin);
  await page.setViewportSize({ width: 1100, height: 1000 });
  await page.evaluate(async () => {
    const { createCompassWindowRuntime } = await import('/js/windows/compass/compass-window-runtime.js');
    const { createCompassWindowUi } = await import('/js/windows/compass/compass-ui.js');
    const body = document.createElement('div');
    body.className = 'window-body';
    body.style.cssText = 'background:#0f1720;width:1060px';
    document.body.append(body);
    let seed = 5;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const runs = Array.from({ length: 130 }, (_, id) => ({ id, startMs: 1.7e12 + id * 60000, endMs: 1.7e12 + id * 60000 + 45000, speedKn: 6 + rnd(), tack: id % 2 ? 'port' : 'starboard',
      absoluteWindAngleDeg: 40 + rnd() * 100, differenceDeg: 2 + rnd(), sectorIndex: id % 12, sectorIndices: [id % 12] }));
    const points = Array.from({ length: 600 }, (_, i) => {
      const twa = (i % 2 ? 1 : -1) * (40 + rnd() * 120);
      return { timestampMs: 0, cogDeg: 0, headingDeg: 0, speedKn: 4 + rnd() * 6, cogWindAngleDeg: twa, headingWindAngleDeg: twa + 3, runId: i % 130, sectorIndex: i % 12 };
    });
    const sectors = Array.from({ length: 12 }, (_, index) => ({ index, startDeg: index * 30, endDeg: index * 30 + 30, medianDifferenceDeg: index === 5 ? null : 2.5,
      spreadDeg: 1.5, acceptedMinutes: index === 5 ? 0 : 8.2, runCount: index === 5 ? 0 : 11 }));
    const payload = { contractName: 'TillerwiseCompassWindowPayload', contractVersion: 1, logId: 'a', title: 'Test <b>log</b>', assessment: 'repeated_asymmetry',
      assessmentText: 'Repeated asymmetry', reasons: ['A <i>reason</i>'], acceptedMinutes: 97.5, runCount: 130, matchedPairCount: 5, directionalCoverageDeg: 330,
      sectors, runs, points, symmetry: { commonComponentDeg: 2.4, signAgreement: 0.8, pairCount: 5 }, chartPreparation: { topScaleKn: 12, ringStepKn: 4, ringValuesKn: [4, 8, 12] },
      minimumSpeedKn: 4, windSource: 'configured' };
    const runtime = createCompassWindowRuntime({
      getLogs: () => [{ logId: 'a', title: 'Test <b>log</b>' }],
      getContext: () => ({ revisionKey: '1', requestContext: { windSource: 'configured' }, settings: {}, speedUnit: 'kn', speedScale: 1 }),
      prepare: async () => payload,
      createUi: (api) => createCompassWindowUi({ documentRef: document, body, runtime: api }),
    });
    globalThis.__compass = runtime;
    runtime.show();
  });
  await page.waitForFunction(() => globalThis.__compass.getSnapshot().payload !== null);
  const texts = await page.evaluate(() => ({
    heading: document.querySelector('[data-compass="assessment"] h3').textContent,
    notes: [...document.querySelectorAll('[data-compass="assessment"] p')].map((p) => p.textContent),
    reason: document.querySelector('[data-compass="reasons"] li').innerHTML,
    option: document.querySelector('[data-compass="log"] option').innerHTML,
    rows: document.querySelectorAll('tr[data-compass-run]').length,
    note: document.querySelector('[data-compass="runLimit"]')?.textContent,
    disabled: [...document.querySelectorAll('[data-compass-sector]')].filter((b) => b.disabled).map((b) => b.getAttribute('data-compass-sector')),
  }));
  assert.equal(texts.heading, 'HDG − COG across sailed directions');
  assert.equal(texts.notes[1], 'Repeated asymmetry');
  assert.equal(texts.notes[3], 'Matched tacks share +2.4° of difference · 80% of pairs agree in sign');
  // Texts of the result are set as text.
  assert.equal(texts.reason, 'A &lt;i&gt;reason&lt;/i&gt;');
  assert.equal(texts.option, 'Test &lt;b&gt;log&lt;/b&gt;');
  assert.equal(texts.rows, 100);
  assert.equal(texts.note, 'Showing the first 100 runs. Select a sector to narrow the list.');
  assert.deepEqual(texts.disabled, ['5']);
  const polarShot = decodePng(await page.locator('[data-compass="polar"]').screenshot({ path: join(SHOTS, 'compass-polar-points.png') }));
  // The points are small and seen through their transparency: their hues are looked for.
  const has = (png, test) => {
    for (let y = 0; y < png.height; y += 1) for (let x = 0; x < png.width; x += 1) if (test(png.pixel(x, y))) return true;
    return false;
  };
  assert.ok(has(polarShot, ([r, g, b]) => b - r > 70 && g - r > 40), 'COG points in blue');
  assert.ok(has(polarShot, ([r, g, b]) => r - b > 70 && r > g && g > b), 'heading points in orange');

  // A sector narrows the runs to its own and opens the table; the note goes.
  await page.click('[data-compass-sector="3"]');
  assert.deepEqual(await page.evaluate(() => ({ rows: document.querySelectorAll('tr[data-compass-run]').length, open: document.querySelector('[data-compass="runs"]').open,
    note: document.querySelector('[data-compass="runLimit"]') === null })), { rows: 11, open: true, note: true });
  await page.screenshot({ path: join(SHOTS, 'compass-window-runs.png'), fullPage: true });

  // Transparency restyles the drawn polar in place; HDG on top off puts the heading layer under.
  const before = await page.evaluate(() => { globalThis.__polarNode = document.querySelector('[data-compass="polar"] svg'); return true; });
  assert.ok(before);
  await page.fill('[data-compass="transparency"]', '60');
  await page.dispatchEvent('[data-compass="transparency"]', 'input');
  await page.uncheck('[data-compass="headingOnTop"]');
  assert.deepEqual(await page.evaluate(() => {
    const svg = document.querySelector('[data-compass="polar"] svg');
    const layers = [...svg.querySelectorAll('[data-layer]')];
    return { same: svg === globalThis.__polarNode, opacity: layers.map((g) => g.getAttribute('opacity')), order: layers.map((g) => g.getAttribute('data-layer')) };
  }), { same: true, opacity: ['0.4', '0.4'], order: ['heading', 'cog'] });
  assert.deepEqual(errors, []);
});
