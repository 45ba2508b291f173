// The Start & Finish window in headless Chromium over the static asset server: the table of
// 10,000 rows redrawn against the table of 240 rows (the rows a redraw builds are counted too),
// and one archive query of a day range over 10,000 stored observations in the page's database
// against reading all of them with one cursor.
// node bench/lines-window/run.mjs [--rounds=N]
import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=15').split('=')[1]);
const server = await startStaticServer();
const browser = await launchBrowser();
let failed = false;
try {
  const { page } = await openPage(browser, server.origin ?? server.url);
  const result = await page.evaluate(async (n) => {
    const { mountLinesWindow } = await import('/js/windows/lines/lines-window.js');
    const { openLinesArchive } = await import('/js/windows/lines/lines-archive.js');
    const T0 = Date.UTC(2024, 5, 18, 12);
    const observation = (i) => ({
      contractName: 'TillerwiseLineObservation', contractVersion: 1, id: `obs-${String(i).padStart(6, '0')}`, kind: 'start_line_end',
      side: i % 2 ? 'port' : 'starboard', tsMs: T0 - i * 1000, lat: 60 + i * 1e-5, lon: 25, note: `note ${i}`, sourceIdentity: `s${i}`,
      provider: 'manual', sourceLogId: '', sourceAssetId: '', sourceMode: 'editor', participantName: '', imported: false,
      createdAtMs: 1, updatedAtMs: 1, revision: 1, tombstone: false,
    });
    const row = (i) => ({ rowId: `line_row_${i}`, kind: 'start_line_end', side: i % 2 ? 'port' : 'starboard', tsMs: T0 - i * 1000, lat: 60 + i * 1e-5, lon: 25,
      note: `note ${i}`, observationIds: [`obs-${i}`], provenanceCount: 1, providers: ['manual'], participantNames: [], usingSlots: [], pinned: false });
    const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

    async function tableCost(count) {
      const rows = Array.from({ length: count }, (_, i) => row(i));
      const windowElement = document.createElement('div');
      windowElement.id = `linesBench${count}`;
      windowElement.style.cssText = 'position:absolute;left:0;top:0;width:900px;height:520px;display:flex;flex-direction:column';
      const body = document.createElement('div');
      body.className = 'window-body';
      body.style.cssText = 'flex:1;min-height:0';
      windowElement.append(body);
      document.body.append(windowElement);
      const mounted = await mountLinesWindow({
        documentRef: document, windowElement, body, editorModal: null, storage: { getItem: () => null },
        applyLinesRequest: async (request) => ({ action: request.action, upserts: [], persistedSelection: request.persistedSelection,
          projection: { contractName: 'TillerwiseLinesProjection', contractVersion: 1, rows, effectiveSelection: null, statuses: [], warnings: [] } }),
      });
      await mounted.restore();
      await mounted.whenIdle();
      const times = [];
      for (let r = 0; r < n; r += 1) {
        const t0 = performance.now();
        mounted.redraw();
        body.getBoundingClientRect();
        times.push(performance.now() - t0);
      }
      const built = mounted.getBuiltRowCount();
      mounted.dispose();
      windowElement.remove();
      return { ms: median(times), built, rows: mounted.getRows().length };
    }

    const small = await tableCost(240);
    const large = await tableCost(10000);

    const archive = await openLinesArchive();
    await archive.upsertObservations(Array.from({ length: 10000 }, (_, i) => observation(i)));
    const db = await new Promise((resolve, reject) => {
      const open = indexedDB.open('tillerwise-lines-v1', 1);
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(new Error('open failed'));
    });
    const readAll = () => new Promise((resolve) => {
      const out = [];
      const cursor = db.transaction(['observations'], 'readonly').objectStore('observations').openCursor();
      cursor.onsuccess = () => {
        const c = cursor.result;
        if (!c) return resolve(out);
        out.push(c.value);
        c.continue();
        return undefined;
      };
    });
    const query = { contractName: 'TillerwiseLinesQuery', contractVersion: 1, utcRanges: [{ fromTsMs: T0 - 86400000, toTsMs: T0 }],
      kinds: [], sides: [], pageSize: 200, pageToken: null, allHistory: false, pinnedObservationIds: ['obs-009999'] };
    const cursorTimes = [];
    const queryTimes = [];
    let got = 0;
    for (let r = 0; r < n; r += 1) {
      let t0 = performance.now();
      await readAll();
      cursorTimes.push(performance.now() - t0);
      t0 = performance.now();
      got = (await archive.queryObservations(query, 10000)).length;
      queryTimes.push(performance.now() - t0);
    }
    db.close();
    archive.close();
    return { small, large, cursorMs: median(cursorTimes), queryMs: median(queryTimes), got };
  }, rounds);
  const visible = Math.max(12, Math.ceil(520 / 26));
  const allowed = visible + 2 * Math.max(8, Math.round(0.75 * visible));
  const tableRatio = result.large.ms / result.small.ms;
  const archiveRatio = result.queryMs / result.cursorMs;
  console.log(`lines window, ${rounds} rounds (median)`);
  console.log(`  redraw of 240 rows:    ${result.small.ms.toFixed(2)} ms (${result.small.built} rows built)`);
  console.log(`  redraw of 10,000 rows: ${result.large.ms.toFixed(2)} ms (${result.large.built} rows built, at most ${allowed})`);
  console.log(`  ratio 10,000 / 240: ${tableRatio.toFixed(2)} (target <= 2) ${tableRatio <= 2 && result.large.built <= allowed ? 'PASS' : 'FAIL'}`);
  console.log(`  archive query, one day of 10,000 (${result.got} read): ${result.queryMs.toFixed(2)} ms`);
  console.log(`  one cursor over all 10,000:               ${result.cursorMs.toFixed(2)} ms`);
  console.log(`  ratio query / cursor: ${archiveRatio.toFixed(2)} (target <= 3) ${archiveRatio <= 3 ? 'PASS' : 'FAIL'}`);
  failed = !(tableRatio <= 2 && result.large.built <= allowed && archiveRatio <= 3);
} finally {
  await browser.close();
  await server.close();
}
process.exitCode = failed ? 1 : 0;
