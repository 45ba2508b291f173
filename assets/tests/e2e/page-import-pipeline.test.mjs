// The page's import road in Chromium against `tillerwise-beta --serve`: the real logs are
// dropped through `importFiles`, the import details and review dialogs answer as a user would,
// each accepted log is parsed natively, staged and committed into the log cache, and each
// refused one shows its message and leaves the cache unchanged.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { deflateRawSync } from 'node:zlib';

import { launchPersistentBrowser } from './support/browser.mjs';
import { startServe } from './support/program.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { zipOf } from '../unit/support/import-fakes.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { ipc } from './support/library-page.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/page-import-pipeline');
const REAL_LOGS = process.env.TW_REAL_LOGS ?? resolve(ASSETS_ROOT, '../test-data/real-logs');

let home;
let profile;

before(() => {
  home = mkdtempSync(join(tmpdir(), 'tw-import-home-'));
  profile = mkdtempSync(join(tmpdir(), 'tw-import-profile-'));
  mkdirSync(SHOTS, { recursive: true });
});

after(() => {
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

const realLogs = () => ['gpx', 'kml', 'nmea', 'sailing-nmea', 'fit'].flatMap((folder) => readdirSync(join(REAL_LOGS, folder))
  .map((name) => ({ name, base64: readFileSync(join(REAL_LOGS, folder, name)).toString('base64') })));

test('dropped real logs reach the library through the native road; refused ones change nothing', async () => {
  const server = await startServe({ home, port: 0 });
  const context = await launchPersistentBrowser(profile);
  try {
    const page = context.pages()[0] || await context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    await page.goto(server.url);
    await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready' && globalThis.__TW_APP__, null, { timeout: 60000 });

    // The page's pipeline over the real bridge and the host application of the page, with the
    // page's own dialogs.
    await page.evaluate(async () => {
      const app = performance.getEntriesByType('resource').map((e) => e.name).find((n) => /\/js\/app\.js(\?|$)/.test(n));
      const base = new URL('./imports/', app);
      const { createPageImportPipeline } = await import(new URL('core/page-import-pipeline.js', base).href);
      const statuses = [];
      const failures = [];
      globalThis.__importTest = {
        statuses, failures,
        pipeline: createPageImportPipeline({
          bridge: globalThis.TillerwiseDesktopBridge,
          hostApplication: globalThis.__TW_APP__.hostRuntime,
          setStatus: (line) => statuses.push(line),
          reportFileFailure: (label, message) => failures.push({ label, message }),
        }),
      };
    });

    const files = realLogs();
    const running = page.evaluate(async (list) => {
      const toFile = ({ name, base64 }) => new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name, { lastModified: 1700000000000 });
      const result = await globalThis.__importTest.pipeline.importFiles(list.map(toFile), { reason: 'file_drop' });
      return { result, statuses: globalThis.__importTest.statuses, failures: globalThis.__importTest.failures };
    }, files);

    // The import details dialog, as a user sees it; then the review of team names and boats.
    await page.waitForSelector('.import-dialog #importMetaTitle', { timeout: 60000 });
    await page.fill('#importMetaEvent', 'Lake Geneva Week');
    assert.ok(await page.$$eval('#importMetaClass option', (list) => list.length) > 10, 'the class list holds the registry\'s classes');
    const metaShot = await page.screenshot({ path: join(SHOTS, 'import-details-dialog.png') });
    assert.ok(distinctColours(metaShot) > 50, 'the import details dialog shows too few colours');
    await page.click('.import-dialog .import-apply');
    await page.waitForSelector('.import-dialog .import-review-row', { timeout: 120000 });
    const rows = await page.$$eval('.import-dialog .import-review-row', (list) => list.length);
    assert.ok(rows >= 5, `the review lists the parsed logs (${rows})`);
    const reviewShot = await page.screenshot({ path: join(SHOTS, 'identity-review-dialog.png') });
    assert.ok(distinctColours(reviewShot) > 50, 'the review dialog shows too few colours');
    await page.click('.import-dialog .import-apply');
    const { result, statuses, failures } = await running;

    assert.equal(result.ok, true, JSON.stringify(result));
    const listing = await ipc(server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 });
    assert.equal(listing.entries.length, result.added, 'the cache holds exactly the accepted logs');
    assert.equal(result.added + result.failed, files.length, JSON.stringify({ result, failures }));
    assert.ok(result.added >= 8, `most real logs are accepted (${result.added})`);
    const refused = new Map(failures.map((f) => [f.label, f.message]));
    assert.match(refused.get('adddate.nmea') || '', /^NMEA import failed for adddate\.nmea: NMEA has no valid rows/);
    for (const [label, message] of refused) assert.ok(message.includes(label), `${label}: ${message}`);
    assert.match(statuses.at(-1), new RegExp(`^Imported ${result.added} new logs\\. ${result.failed} logs? could not be imported\\.( \\d+ logs? needs? review\\.)?$`));
    console.log(JSON.stringify({ added: result.added, failed: result.failed, status: statuses.at(-1), refused: [...refused] }));

    const logs = await page.evaluate(() => globalThis.__importTest.pipeline.catalog.listLogs());
    assert.equal(logs.length, result.added);
    for (const log of logs) {
      assert.ok(log.logName && log.logName !== 'No Title', JSON.stringify(log.logName));
      assert.ok(Number.isFinite(log.startTs), `${log.logName} has a date`);
      assert.ok(log.thumbnail && log.thumbnail.contractName === 'TillerwiseLibraryThumbnailPayload', `${log.logName} has a thumbnail`);
      assert.equal(log.eventName, 'Lake Geneva Week');
    }
    const entryNames = new Set(listing.entries.map((e) => e.entry_name));
    assert.ok(logs.every((log) => entryNames.has(log.cacheEntryName)));
    const irene = logs.find((log) => log.originalFileName === 'irene-2014-06-11.nmea');
    assert.equal(irene.teamName, 'Irene');
    // The zone comes from the track's first position.
    assert.equal(irene.timeZone, 'Europe/Zurich');
    assert.equal(logs.find((log) => log.originalFileName === '24173415.gpx').timeZone, 'America/Vancouver');
    assert.ok(logs.every((log) => log.timeZone && log.timeZone !== 'UTC'), JSON.stringify(logs.map((log) => [log.originalFileName, log.timeZone])));

    // Logs whose integrity check found issues are shown after the batch.
    const needReview = Number((statuses.at(-1).match(/(\d+) logs? needs? review/) || [0, 0])[1]);
    if (needReview > 0) {
      await page.waitForSelector('.tw-integrity-dialog', { timeout: 30000 });
      assert.equal(await page.textContent('.tw-integrity-title'), 'Imported Log Integrity');
      assert.equal(await page.textContent('.tw-integrity-summary'),
        `${needReview} of ${result.added} imported logs need review. Import completed and no data was changed.`);
      assert.equal(await page.$$eval('.tw-integrity-card', (list) => list.length), needReview);
      const integrityShot = await page.screenshot({ path: join(SHOTS, 'imported-log-integrity-dialog.png') });
      assert.ok(distinctColours(integrityShot) > 50, 'the integrity dialog shows too few colours');
      await page.click('.tw-integrity-close');
      await page.waitForSelector('.tw-integrity-dialog', { state: 'detached' });
    }

    // The same files again are found, not imported twice.
    const again = page.evaluate(async (list) => {
      const toFile = ({ name, base64 }) => new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name, { lastModified: 1700000000000 });
      return globalThis.__importTest.pipeline.importFiles(list.map(toFile), { reason: 'file_drop' });
    }, files.filter((f) => f.name.endsWith('.gpx')));
    await page.waitForSelector('.import-dialog #importMetaTitle');
    await page.fill('#importMetaEvent', 'Lake Geneva Week');
    await page.click('.import-dialog .import-apply');
    await page.waitForSelector('.import-dialog .import-review-row');
    await page.click('.import-dialog .import-apply');
    const second = await again;
    assert.equal(second.added, 0, JSON.stringify(second));
    assert.equal(second.existing, 3);
    assert.equal((await ipc(server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 })).entries.length, result.added);

    // A ZIP with a CSV track and a PDF: the CSV is imported, the PDF reported as skipped.
    const csv = Buffer.from('Time,Lat,Lon,SOG\n2024-06-01T10:00:00Z,46.40,6.50,5.1\n2024-06-01T10:00:01Z,46.4001,6.5001,5.2\n2024-06-01T10:00:02Z,46.4002,6.5002,5.3\n');
    const zip = Buffer.from(zipOf([['day/track.csv', csv], ['day/notes.pdf', Buffer.from('%PDF-1.4 x')]], deflateRawSync)).toString('base64');
    const zipped = page.evaluate(async (base64) => {
      const file = new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], 'day.zip');
      const answer = await globalThis.__importTest.pipeline.importFiles([file], { reason: 'file_drop' });
      return { answer, status: globalThis.__importTest.statuses.at(-1), failures: globalThis.__importTest.failures.slice(-1) };
    }, zip);
    await page.waitForSelector('.import-dialog #importMetaTitle');
    await page.click('.import-dialog .import-apply');
    await page.waitForSelector('.import-dialog .import-review-row');
    await page.click('.import-dialog .import-apply');
    const { answer, status, failures: zipFailures } = await zipped;
    assert.equal(answer.added, 1, JSON.stringify({ answer, zipFailures }));
    assert.equal(status, 'Imported 1 new log. 1 unsupported or empty item was skipped.');

    // A VKX log has no native provider: the page's worker parses it and the native encoder
    // writes its SW2 file from the worker's columnar form.
    const golden = JSON.parse(readFileSync(resolve(ASSETS_ROOT, 'tests/unit/fixtures/vkx-native-golden.json'), 'utf8'));
    const vkx = golden.find((c) => c.name === 'racesense');
    const vkxRun = page.evaluate(async (hex) => {
      const file = new File([Uint8Array.from(hex.match(/../g), (h) => parseInt(h, 16))], 'Pin-7.vkx');
      const answer = await globalThis.__importTest.pipeline.importFiles([file], { reason: 'file_drop' });
      return { answer, logs: globalThis.__importTest.pipeline.catalog.listLogs().filter((l) => l.originalFileName === 'Pin-7.vkx') };
    }, vkx.bytes);
    await page.waitForSelector('.import-dialog #importMetaTitle');
    await page.click('.import-dialog .import-apply');
    await page.waitForSelector('.import-dialog .import-review-row');
    await page.click('.import-dialog .import-apply');
    const vkxResult = await vkxRun;
    // Its RaceSense feed gives the PIN and RC mark logs beside the boat log.
    assert.equal(vkxResult.answer.added, 3, JSON.stringify(vkxResult.answer));
    const boatLog = vkxResult.logs.find((l) => l.teamName === 'Pin');
    assert.equal(boatLog.points, vkx.rows.length);
    assert.equal(boatLog.boatNumber, 7);
    assert.deepEqual(vkxResult.logs.map((l) => l.teamName).sort(), ['PIN', 'Pin', 'RC']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
  }
});
