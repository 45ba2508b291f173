// The stand-alone polar comparison and coverage pages in Chromium, served from their own folder
// beside the packaged assets: the comparison of the local manifest's sources is prepared by the
// in-page core and drawn by the asset store's plotly.js; a manifest with one source whose file
// does not match its hash prepares the other and names the refused one; the coverage page draws
// the verified derived models' surfaces.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';
import { keepRequestsOnLoopback } from './support/harness.mjs';

const REPO = resolve(ASSETS_ROOT, '..');
const SHOTS = resolve(REPO, 'test-results/e2e/polar-compare-pages');
const MANIFEST_PATH = '/polar-pages/polar-compare/polar-compare-data/manifest.json';
const manifest = JSON.parse(readFileSync(join(REPO, MANIFEST_PATH), 'utf8'));

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

async function open(overrides, path, { withoutPlotly = false } = {}) {
  const server = await startStaticServer(REPO, overrides);
  const context = await browser.newContext({ viewport: { width: 1300, height: 1000 } });
  const foreign = [];
  await keepRequestsOnLoopback(context, foreign);
  if (withoutPlotly) await context.route('**/plotly.min.js', (route) => route.fulfill({ status: 404, body: '' }));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.origin}${path}`);
  return { page, errors, foreign, close: async () => { await context.close(); await server.close(); } };
}

test('the comparison page prepares the local sources in the in-page core', async () => {
  const { page, errors, foreign, close } = await open(new Map(), '/polar-pages/polar-compare/');
  try {
    const result = await page.evaluate(() => globalThis.TillerwisePolarCompare.whenReady({ timeoutMs: 60000 }));
    assert.equal(result.contractName, 'TillerwisePolarComparisonResult');
    assert.deepEqual(result.errors, []);
    // Foiling at 16.25 kph: two official curves and the derived foiling band.
    assert.deepEqual(result.series.map((s) => s.sourceId).sort(), ['derived-foiling', 'official-2511', 'official-v3']);
    assert.equal(await page.locator('#status').textContent(), 'Prepared 3 comparison layers locally.');
    const derived = result.series.find((s) => s.sourceId === 'derived-foiling');
    assert.equal(derived.nativeBand, true);
    assert.equal(derived.windSpeedKph, 16.25);
    assert.ok(result.deltas.some((d) => d.sourceId === 'derived-foiling' && d.baselineSourceId === 'official-2511'));
    assert.ok(result.ownTargets.some((t) => t.sourceId === 'official-v3' && t.kind === 'supplied-official' && t.course === 'upwind'));
    assert.match(await page.locator('#comparisons').textContent(), /Derived foiling vs Official 25\.11: \d+\/\d+ matched, \d+ missing; mean absolute difference/);
    assert.equal(await page.locator('#diagnostics').textContent(), 'No Core diagnostics.');
    await page.screenshot({ path: join(SHOTS, 'polar-compare.png'), fullPage: true });
    // Below 12.5 kph foiling is left out unless asked for.
    await page.fill('#windSpeedKph', '10');
    await page.dispatchEvent('#windSpeedKph', 'change');
    await page.waitForFunction(() => globalThis.TillerwisePolarCompare.getResult()?.windSpeedKph === 10);
    const low = await page.evaluate(() => globalThis.TillerwisePolarCompare.getResult());
    assert.equal(low.policy.foilingExcluded, true);
    assert.deepEqual(low.series, []);
    assert.match(await page.locator('#policy').textContent(), /^Below 12\.5 kph, Expected compares H1\/H2/);
    assert.equal(await page.locator('#lowWindFoilingRow').isHidden(), false);
    await page.screenshot({ path: join(SHOTS, 'polar-compare-low-wind.png'), fullPage: true });
    assert.deepEqual(errors, []);
    assert.deepEqual(foreign, []);
  } finally {
    await close();
  }
});

test('an imported CSV is checked by the core alone, then added for this page session', async () => {
  const { page, errors, close } = await open(new Map(), '/polar-pages/polar-compare/');
  try {
    await page.evaluate(() => globalThis.TillerwisePolarCompare.whenReady({ timeoutMs: 60000 }));
    await page.setInputFiles('#importCsv', { name: 'broken.csv', mimeType: 'text/csv', buffer: Buffer.from('wind,angle\r\n10,40\r\n') });
    await page.waitForSelector('#importDialog[open]');
    assert.match(await page.locator('#importFile').textContent(), /^broken\.csv · 19 bytes · SHA-256 [0-9a-f]{64}$/);
    await page.click('#importValidate');
    assert.equal(await page.locator('#importMessage').textContent(), 'Preview rejected: Curve CSV needs twsKph, twaDeg and boatSpeedKph columns');
    assert.equal(await page.locator('#importAdd').isDisabled(), true);
    await page.click('#importCancel');
    const curve = readFileSync(join(REPO, 'polar-pages/polar-compare/polar-compare-data/official-v3-curve.csv'), 'utf8').replace(/,(\d+\.\d+),Foiling/g, (_, v) => `,${(Number(v) * 1.02).toFixed(2)},Foiling`);
    await page.setInputFiles('#importCsv', { name: 'tuned-v4.csv', mimeType: 'text/csv', buffer: Buffer.from(curve) });
    await page.waitForSelector('#importDialog[open]');
    await page.fill('#importRevision', 'v4');
    await page.click('#importValidate');
    assert.equal(await page.locator('#importMessage').textContent(), 'Core accepted this M21 preview. Add it as an immutable session source?');
    await page.click('#importAdd');
    await page.waitForFunction(() => (globalThis.TillerwisePolarCompare.getResult()?.series ?? []).some((s) => s.sourceId.startsWith('imported-')));
    assert.equal(await page.locator('#status').textContent(), 'Prepared 4 comparison layers locally.');
    assert.equal(await page.locator('#sources label', { hasText: 'tuned-v4' }).locator('input').isChecked(), true);
    assert.match(await page.locator('#sourceDetails').textContent(), /tuned-v4 · v4 · \d{4}-\d{2}-\d{2} · [0-9a-f]{64} · session-only immutable raw CSV/);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the charts are drawn by the plotly.js of the asset store: a curve and a polar chart per series, three target trend charts', async () => {
  const { page, errors, foreign, close } = await open(new Map(), '/polar-pages/polar-compare/');
  try {
    await page.evaluate(() => globalThis.TillerwisePolarCompare.whenReady({ timeoutMs: 60000 }));
    await page.waitForFunction(() => document.querySelectorAll('#charts .js-plotly-plot .main-svg').length >= 5);
    const library = await page.evaluate(() => ({ version: globalThis.Plotly?.version,
      scripts: performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => /plotly/.test(p)) }));
    assert.match(library.version, /^\d+\.\d+\.\d+$/);
    assert.deepEqual(library.scripts, ['/assets/js/vendor/third-party/plotly/plotly.min.js']);
    const plots = await page.evaluate(() => [...document.querySelectorAll('#charts .js-plotly-plot')].map((gd) => ({
      trend: gd.getAttribute('data-trend'),
      traces: gd.data.map((t) => ({ type: t.type, mode: t.mode, width: t.line?.width, color: t.line?.color, dash: t.line?.dash, name: t.name, x: t.x })),
      drawn: gd.querySelectorAll('.scatterlayer .trace').length,
      xTitle: gd._fullLayout.xaxis?.title?.text, yTitle: gd._fullLayout.yaxis?.title?.text,
      direction: gd._fullLayout.polar?.angularaxis?.direction, rotation: gd._fullLayout.polar?.angularaxis?.rotation })));
    assert.equal(plots.length, 5);
    const [cartesian, polar, speed, angle, vmg] = plots;
    assert.deepEqual(cartesian.traces.map((t) => [t.type, t.mode, t.width]).sort(), [['scatter', 'lines+markers', 2.4], ['scatter', 'lines+markers', 2.4], ['scatter', 'markers', 2.4]]);
    assert.ok(cartesian.traces.some((t) => t.name === 'Derived foiling · Foiling · 16.3 kph native band' && t.color === '#43d8dd'));
    assert.deepEqual([cartesian.xTitle, cartesian.yTitle], ['Absolute TWA (°)', 'Boat speed (kph)']);
    assert.deepEqual([polar.traces[0].type, polar.direction, polar.rotation], ['scatterpolar', 'clockwise', 90]);
    for (const plot of plots) assert.equal(plot.drawn, plot.traces.length, `every trace is drawn: ${plot.trend ?? plot.traces[0]?.type}`);
    assert.deepEqual([speed.trend, angle.trend, vmg.trend], ['boatSpeedKph', 'twaDeg', 'vmgKph']);
    assert.deepEqual([speed.yTitle, angle.yTitle, vmg.yTitle, speed.xTitle], ['Boat speed (kph)', 'Target TWA (°)', 'Absolute VMG (kph)', 'TWS (kph)']);
    const downwind = speed.traces.find((t) => t.name === 'Official v3 · Foiling · downwind · official');
    assert.equal(downwind.dash, 'dot');
    assert.deepEqual(downwind.x, [...downwind.x].sort((a, b) => a - b));
    assert.equal(speed.traces.find((t) => t.name.startsWith('Derived foiling · Foiling · upwind')).mode, 'markers');
    await page.locator('#charts').screenshot({ path: join(SHOTS, 'polar-compare-charts.png') });
    // The measure switch draws the curves again in VMG.
    await page.selectOption('#measure', 'vmgKph');
    await page.dispatchEvent('#measure', 'change');
    await page.waitForFunction(() => document.querySelector('#charts .js-plotly-plot')?._fullLayout?.yaxis?.title?.text === 'Absolute VMG (kph)');
    assert.deepEqual(errors, []);
    assert.deepEqual(foreign, []);
  } finally {
    await close();
  }
});

test('a source whose file does not match its hash is refused; the other is compared', async () => {
  const two = {
    ...manifest,
    sources: manifest.sources.filter((s) => s.id === 'official-v3' || s.id === 'official-2511').map((s) => (s.id === 'official-2511'
      ? { ...s, provenance: { ...s.provenance, csvSha256: '0'.repeat(64) } } : s)),
  };
  // A checkout whose asset store lacks the plotting library: the tables stand, the charts say so.
  const { page, errors, close } = await open(new Map([[MANIFEST_PATH, ['application/json', JSON.stringify(two)]]]), '/polar-pages/polar-compare/',
    { withoutPlotly: true });
  try {
    const result = await page.evaluate(() => globalThis.TillerwisePolarCompare.whenReady({ timeoutMs: 60000 }));
    assert.deepEqual(result.series.map((s) => s.sourceId), ['official-v3']);
    assert.deepEqual(await page.evaluate(() => globalThis.TillerwisePolarCompare.diagnostics),
      [{ sourceId: 'official-2511', message: 'Official 25.11 hash does not match its immutable manifest snapshot' }]);
    assert.equal(await page.locator('#status').textContent(), 'Prepared 1 comparison layer locally.');
    assert.match(await page.locator('#status').getAttribute('class'), /warning/);
    assert.equal(await page.locator('#diagnostics').textContent(), 'official-2511: Official 25.11 hash does not match its immutable manifest snapshot');
    assert.equal(await page.locator('#charts').textContent(), 'Plotly is unavailable in this local build.');
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the coverage page draws the verified derived surfaces', async () => {
  const { page, errors, foreign, close } = await open(new Map(), '/polar-pages/polar-coverage/');
  try {
    await page.evaluate(() => globalThis.TillerwisePolarCoverage.whenReady({ timeoutMs: 60000 }));
    assert.equal(await page.locator('#status').textContent(), 'Loaded verified M21 derived snapshots. Operational Live polars are unchanged.');
    assert.match(await page.locator('[data-summary="h2"]').textContent(), /^\d+ native surface cells · \d+ supported · \d+ provisional\. Green is evidence support/);
    assert.ok(await page.locator('[data-surface="foiling-upwind"] .mark.supported').count() > 0);
    await page.locator('[data-surface="h1-downwind"] .mark').first().click();
    assert.match(await page.locator('#evidence').textContent(), /^H1 · baseline · top 10% · downwind · /);
    await page.screenshot({ path: join(SHOTS, 'polar-coverage.png'), fullPage: false });
    assert.deepEqual(errors, []);
    assert.deepEqual(foreign, []);
  } finally {
    await close();
  }
});
