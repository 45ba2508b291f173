// The WebAssembly module's host application object and SW2 v4 attach, driven through the page's
// in-page transport at the default module address, answer as the native program does: the
// host application against tillerwise-beta's IPC commands, the attach against the native host.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { encodePortableBinaryValue } from '../../js/shared/portable-binary-value.js';
import { launchBrowser, openPage } from './support/browser.mjs';
import { nativeHostAnswers } from './support/native-probe.mjs';
import { startServe } from './support/program.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';

const REGISTRY = readFileSync(resolve(ASSETS_ROOT, 'js/app/window-shell/workspace-host-projection-v7.json'), 'utf8');
const GPX = readFileSync(resolve(ASSETS_ROOT, '../test-data/real-logs/gpx/garmin-forerunner-10.gpx'));
const SNAPSHOT = JSON.parse(readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8'));
const command = (type, members = {}) => JSON.stringify({ contractName: 'TillerwiseHostCommand', contractVersion: 4, type, ...members });

let home;
let program;
let server;
let browser;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tw-wasm-host-'));
  program = await startServe({ home, port: 0 });
  server = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await program?.stop();
  rmSync(home, { recursive: true, force: true });
});

// One IPC command of the native program: {ok, text} (the reply's text, or its refusal).
function ipc(name, args) {
  const { hostname, port } = new URL(program.origin);
  const body = JSON.stringify(args);
  return new Promise((done, fail) => {
    const req = request({ hostname, port, method: 'POST', path: `/ipc/${encodeURIComponent(name)}`, headers: {
      'content-type': 'application/json', 'x-tillerwise-ipc': '1', authorization: `Bearer ${program.token}`,
    } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks).toString('utf8');
        let value = raw;
        try { value = JSON.parse(raw); } catch { /* plain text */ }
        done({ ok: res.statusCode === 200, text: typeof value === 'string' ? value : JSON.stringify(value), raw });
      });
    });
    req.on('error', fail);
    req.end(body);
  });
}

// The SW2 v4 bytes (a list of numbers) of the real GPX log, imported by the native program.
async function importedGpx() {
  const imported = await ipc('parse_import_source_native', { request: { providerId: 'gpx', fileName: 'garmin-forerunner-10.gpx',
    bytes: [...GPX] } });
  assert.ok(imported.ok, imported.raw.slice(0, 300));
  return JSON.parse(imported.text).bytes;
}

test('the host application object answers a load, three dispatches and a snapshot as the native commands', { timeout: 90000 }, async () => {
  const dispatches = [
    command('set-visible', { surfaceId: 'track', visible: true }),
    command('activate-profile', { profile: 'tablet-landscape' }),
    command('activate-profile', { profile: 'watch' }),
  ];
  const { page, errors } = await openPage(browser, server.origin);
  const answers = await page.evaluate(async ({ registry, dispatches }) => {
    const route = await import('/js/services/transport/core-session-route.js');
    const runtime = route.createWasmCoreSessionRuntime({ route: route.resolveCoreSessionRoute({}) });
    const app = runtime.transport.hostApplication;
    const settle = (promise) => promise.then((text) => ({ ok: true, text }), (error) => ({ ok: false, text: error.message }));
    const out = [await settle(app.snapshot()), await settle(app.load(registry, null))];
    for (const c of dispatches) out.push(await settle(app.dispatch(c)));
    out.push(await settle(app.snapshot()), await settle(app.runtimeState()));
    await runtime.dispose();
    return out;
  }, { registry: REGISTRY, dispatches });
  assert.deepEqual(errors, []);

  const native = [await ipc('host_application_snapshot', {}), await ipc('host_application_load', { registryJson: REGISTRY, snapshotJson: null })];
  for (const c of dispatches) native.push(await ipc('host_application_dispatch', { commandJson: c }));
  native.push(await ipc('host_application_snapshot', {}), await ipc('host_application_runtime_state', {}));
  assert.deepEqual(answers.map((a) => a.ok), [false, true, true, true, false, true, true]);
  answers.forEach((a, i) => {
    assert.equal(a.ok, native[i].ok, `answer ${i}`);
    if (a.ok) {
      assert.equal(a.text, native[i].text, `answer ${i}`);
    } else {
      assert.deepEqual(JSON.parse(a.text), JSON.parse(native[i].text), `answer ${i}`);
    }
  });
  assert.equal(JSON.parse(answers[0].text).detail, 'The host application is not loaded');
  assert.match(answers[4].text, /unknown workspace profile watch/);
  await page.close();
});

test('attaching an SW2 v4 file of a real GPX log gives the native session info and projection bytes', { timeout: 90000 }, async () => {
  const sw2 = Uint8Array.from(await importedGpx());
  const snapshot = JSON.stringify({ ...SNAPSHOT, logs: [] });
  const options = { logId: ' forerunner ', keepKeys: [' SOG', 'sog'] };
  const incremental = encodePortableBinaryValue({ contractName: 'TillerwiseCoreSessionIncrementalReadProjectionRequest',
    contractVersion: 2, knownAuxiliary: [], includeSourceFingerprints: false });

  const { page, errors } = await openPage(browser, server.origin);
  const recorded = await page.evaluate(async ({ snapshot, sw2, options, incremental }) => {
    const route = await import('/js/services/transport/core-session-route.js');
    const { normalizeAttachOptions } = await import('/js/services/transport/wasm-core-session-transport.js');
    const runtime = route.createWasmCoreSessionRuntime({ route: route.resolveCoreSessionRoute({}) });
    const t = runtime.transport;
    const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    const text = (s) => hex(new TextEncoder().encode(s));
    const bytes = Uint8Array.from(sw2);
    const calls = [];
    calls.push({ method: 'loadSnapshotJson', first: text(snapshot), answer: text(await t.loadSnapshotJson(snapshot)) });
    const attached = await t.attachSw2V4({ bytes, ...options });
    calls.push({ method: 'attachSw2V4BytesPacked', first: hex(bytes), second: text(JSON.stringify(normalizeAttachOptions(options))),
      answer: hex(attached) });
    calls.push({ method: 'sessionInfoJson', answer: text(await t.sessionInfoJson()) });
    calls.push({ method: 'readSessionProjectionPacked', answer: hex(await t.readSessionProjectionPacked()) });
    calls.push({ method: 'readIncrementalProjectionPacked', first: hex(Uint8Array.from(incremental)),
      answer: hex(await t.readIncrementalProjectionPacked(Uint8Array.from(incremental))) });
    const memory = await t.memoryFigures();
    await runtime.dispose();
    return { calls, memory };
  }, { snapshot, sw2: [...sw2], options, incremental: [...incremental] });
  assert.deepEqual(errors, []);
  const expected = nativeHostAnswers('session', recorded.calls);
  recorded.calls.forEach((c, i) => assert.deepEqual([0, c.answer], expected[i], `call ${i}: ${c.method}`));
  const info = JSON.parse(Buffer.from(recorded.calls[2].answer, 'hex').toString('utf8'));
  assert.equal(info.openLogIds?.[0] ?? info.logIds?.[0] ?? 'forerunner', 'forerunner');
  assert.ok(recorded.memory.peakWasmAllocatedBytes >= recorded.memory.wasmAllocatedBytes);
  assert.ok(recorded.memory.wasmAllocatedBytes > sw2.length / 2);
  await page.close();
});

test('the production stack attaches the log, refreshes its read projection and commits an edit', { timeout: 90000 }, async () => {
  const sw2 = await importedGpx();
  const { page, errors } = await openPage(browser, server.origin);
  const outcome = await page.evaluate(async ({ sw2, valueRegistry }) => {
    const route = await import('/js/services/transport/core-session-route.js');
    const { createPlatformCoreProductionModel } = await import('/js/services/session/core-session-production-model.js');
    const r = route.resolveCoreSessionRoute({});
    const runtime = route.createWasmCoreSessionRuntime({ route: r });
    const effects = [];
    const model = createPlatformCoreProductionModel({ route: r, wasmCoreSession: runtime, snapshotValueRegistry: () => valueRegistry,
      applyMutationEffects: (e) => effects.push(e.effects?.length ?? 0), applySelectionEffects: () => {},
      queueLatestAfterLateCommit: () => ({ queued: true }) });
    const attached = await model.mutationRuntime.attachSw2V4({ bytes: Uint8Array.from(sw2), logId: 'forerunner', keepKeys: [] });
    const store = model.logStore;
    const log = store.get('forerunner');
    const before = store.getProjectionRevision();
    const edited = await model.mutationRuntime.dispatch('updateMeta', { logId: 'forerunner', metadataPatch: { teamName: 'Edited' } });
    const out = {
      rowCount: attached.rowCount,
      length: log?.length ?? null,
      columns: log ? Object.keys(log.columns).sort() : [],
      tsIsF64: log?.columns.ts instanceof Float64Array,
      openLogIds: [...store.getOpenLogIds()],
      before,
      after: store.getProjectionRevision(),
      teamName: store.getMeta('forerunner')?.teamName ?? null,
      delivery: edited.delivery,
      phase: model.coordinator.snapshotState().phase,
      effects,
    };
    await model.release();
    out.released = model.coordinator.snapshotState().phase;
    await runtime.dispose();
    return out;
  }, { sw2, valueRegistry: SNAPSHOT.valueRegistry });
  assert.deepEqual(errors, []);
  assert.ok(outcome.rowCount > 100, JSON.stringify(outcome));
  assert.equal(outcome.length, outcome.rowCount);
  assert.deepEqual(outcome.columns, ['lat', 'lon', 'seq', 'ts', 'x', 'y']);
  assert.equal(outcome.tsIsF64, true);
  assert.deepEqual(outcome.openLogIds, ['forerunner']);
  assert.ok(outcome.after > outcome.before);
  assert.equal(outcome.teamName, 'Edited');
  assert.deepEqual(outcome.delivery, { acceptedForUi: true, lateCommit: false, canceledBeforeDispatch: false });
  assert.equal(outcome.phase, 'ready');
  assert.equal(outcome.released, 'released');
  await page.close();
});

test('the video session provider over the page session: the payload of the open log and the media workspace',
  { timeout: 90000 }, async () => {
    const sw2 = await importedGpx();
    const { page, errors } = await openPage(browser, server.origin);
    const outcome = await page.evaluate(async ({ sw2, valueRegistry }) => {
      const core = await import('/js/wasm/tillerwise/tillerwise_wasm.js');
      await core.default();
      const { createPageSession } = await import('/js/services/session/page-session-layer.js');
      const session = createPageSession({ loadModule: () => core, snapshotValueRegistry: () => valueRegistry });
      await session.attachSavedLog({ logId: 'forerunner', bytes: Uint8Array.from(sw2), title: 'Forerunner' });
      const provider = session.createVideoSessionProvider({
        settingsStore: { readFeatureSettings: () => null, commitFeatureSettings: async () => { throw new Error('no commit expected'); } },
        getWindAngleDeg: () => 0,
      });
      const context = await provider.loadContext(1);
      const loaded = { contract: context.contractName, version: context.contractVersion, requestId: context.requestId,
        selected: context.selectedLogIds, reference: context.referenceLogId, intervals: context.intervals.length,
        timeline: context.timeline.fromTsMs !== null && context.timeline.fromTsMs < context.timeline.toTsMs,
        media: context.media.length, choices: context.timelineEventChoices.map((c) => c.key) };
      const { fromTs, toTs } = session.getOpenTimeDomain();
      const alignment = await provider.inspectAlignment({ requestId: 9, cursorTsMs: (fromTs + toTs) / 2, logId: 'forerunner' });
      const out = {
        loaded,
        settings: provider.snapshot().settings?.contractName ?? null,
        alignment: { requestId: alignment.requestId, times: alignment.timestamps.length,
          logs: [...new Set(alignment.timestamps.flatMap((t) => t.logs.map((l) => l.logId)))],
          sog: alignment.timestamps[0].logs[0]?.values.find((v) => v.metricKey === 'sog')?.formattedValue ?? null },
      };
      await session.dispose();
      return out;
    }, { sw2, valueRegistry: SNAPSHOT.valueRegistry });
    assert.deepEqual(errors, []);
    assert.deepEqual(outcome.loaded, { contract: 'TillerwiseVideoWindowPayload', version: 2, requestId: 1, selected: ['forerunner'],
      reference: 'forerunner', intervals: 1, timeline: true, media: 0, choices: ['tacks', 'gybes', 'starts', 'legs'] });
    assert.equal(outcome.settings, 'TillerwiseVideoMediaAssociations');
    assert.equal(outcome.alignment.requestId, 9);
    assert.equal(outcome.alignment.times, 64);
    assert.deepEqual(outcome.alignment.logs, ['forerunner']);
    assert.match(outcome.alignment.sog ?? '', /^\d/);
    await page.close();
  });
