// The host's static functions of the WebAssembly build, called in Chromium through the module's
// named exports, answer exactly as the native build; the module exports every static method of
// the page's operation registry and the manifest carries that registry's fingerprint.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { nativeHostAnswers } from './support/native-probe.mjs';

const MODULE_PATH = '/js/wasm/tillerwise/tillerwise_wasm.js';
const REGISTRY_PATH = '/js/services/transport/generated/core-operation-registry-v1.mjs';

const env = useBrowserAndServer();

test('static functions answer as the native host', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await page.evaluate(async ({ modulePath, registryPath }) => {
    const core = await import(modulePath);
    const registry = await import(registryPath);
    await core.default();
    const utf8 = new TextEncoder();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const calls = [];
    const call = (method, ...args) => {
      const wire = args.map((a) => hex(typeof a === 'string' ? utf8.encode(a) : a));
      const record = { method, first: wire[0] ?? '', second: wire[1] ?? '' };
      try {
        const answer = core[method](...args);
        calls.push({ ...record, status: 0, answer: hex(typeof answer === 'string' ? utf8.encode(answer) : answer) });
        return answer;
      } catch (error) {
        if (!(error instanceof core.CoreSessionWasmHostError)) throw error;
        calls.push({ ...record, status: 1, answer: hex(utf8.encode(error.message)), code: error.code, operation: error.operation });
        return error;
      }
    };
    const manifest = JSON.parse(call('core_session_host_manifest_json'));
    call('sailingClassRegistryJson');
    call('resolveSailingClassesJson', JSON.stringify({
      contractName: 'TillerwiseSailingClassResolveBatchRequest', contractVersion: 1,
      rows: [{ requestId: 'a', sailingClass: 'J/70' }, { requestId: 'b', sailingClass: 'Foiling 49er FX', inferFromText: true }],
    }));
    call('resolveSailingClassesJson', 'not json');
    const read = (operation, fields = {}) => JSON.stringify({
      contractName: 'TillerwiseApplicationReadRequest', contractVersion: 1, operation, ...fields,
    });
    for (const value of ['', '90', '1:30', '-0:05', '1:90', 'abc']) call('applicationReadJson', read('log-time-offset', { value }));
    call('applicationReadJson', read('library-management-plan', {
      action: 'archive', itemIds: ['a', 'b'], records: [{ logId: 'a', isOpen: true }, { logId: 'b', archived: false }],
    }));
    call('applicationReadJson', read('refresh-policy'));
    call('applicationReadJson', read('refresh-policy', { keys: ['track', 'graph', 'table'] }));
    call('applicationReadJson', read('library-query'));
    call('applicationReadJson', read('library-query', { query: 'régate', filters: { facets: { class: ['J70'] } }, records: [
      { id: 'a', title: 'Regate d\u2019\u00e9t\u00e9', sailingClass: 'J70', startTs: 1718100000000 }, { id: 'b', title: 'Other', startTs: 1 }] }));
    call('applicationReadJson', read('library-selection', { ids: ['a', 'b'], selectedIds: ['b'] }));
    call('applicationReadJson', read('settings-edit-policy'));
    for (const featureId of ['graph', 'picker', 'track', 'nope']) call('applicationReadJson', read('settings-policy', { featureId, action: 'restore' }));
    const media = {
      contractVersion: 1, catalogRevision: 2, selectedMetricKeys: ['sog'],
      associations: [{ id: 'a', kind: 'video', laneId: 'camera-2', recordedStartTsMs: 1700000000000, durationMs: 60000,
        syncAnchor: { mediaTimeMs: 500, sessionTsMs: 1700000002000 } }, { id: 'p', kind: 'photo', captureTimestampMs: 1700000030000 }],
    };
    call('applicationReadJson', read('video-media', { action: 'normalize', current: media }));
    for (const fields of [{ action: 'adjust', ids: ['a'], deltaMs: -1500.5 }, { action: 'group-remove', groupId: 'camera-2', removeMedia: false },
      { action: 'import', items: [{ id: 'n', kind: 'audio', recordedStartTsMs: 1700000001000, durationMs: 9000 }] },
      { action: 'data', display: { textColor: '#ABCDEF' } }, { action: 'alignment', mediaId: 'a', offsetText: '-0:01.5', localTimeMs: 2000 },
      { action: 'reference', ids: ['a'], timestampReference: 'middle' }]) {
      call('applicationReadJson', read('video-media', { ...fields, current: media }));
    }
    const intervals = [{ logId: 'l', fromTsMs: 1700000001000, toTsMs: 1700000090000 }];
    call('applicationReadJson', read('video-playback', { current: media, intervals, cursorTsMs: 1700000010000, openMediaId: 'a' }));
    call('applicationReadJson', read('video-range-history', { action: 'push', range: { fromTsMs: 0, toTsMs: 10 }, target: { fromTsMs: 2, toTsMs: 3 }, history: [] }));
    call('applicationReadJson', read('video-range-history', { action: 'fit', intervals }));
    call('applicationReadJson', '[1]');
    call('applicationReadJson', JSON.stringify({ contractName: 'Other', contractVersion: 1, operation: 'refresh-policy' }));
    call('cutSw2V4', new Uint8Array([1, 2]), '{}');
    call('liveTimingsJson', '{}');
    const definition = { key: 'sog', showName: 'SOG', abbreviation: '', units: 'kn', pointMode: 'normal', compareMode: 'auto', digitsShow: 1,
      addGain: 1, changeMinPeak: 0.5, changeMinTimeMs: 1000, calcTravel: false, calcChanges: false, calcRate: false, windRecalc: false,
      is360Degrees: false, absolute: false, changeOnly: false, windward: false, legwise: false, fastTreeBase: false, extensionFields: [] };
    call('applicationReadJson', read('value-editor', { action: 'migrate', overrides: { SOG: { showname: 'Speed', calctravel: 'TRUE' } } }));
    call('applicationReadJson', read('value-editor', { action: 'read', definition }));
    call('applicationReadJson', read('value-editor', { action: 'commit', definition, draft: { showname: 'Speed', chgmintime: '250' }, overrides: {} }));
    call('applicationReadJson', read('value-editor', { action: 'outcome', kind: 'travel', result: { outputs: [{ pointCountsByKey: { sogtravel: 12 } }] } }));
    call('applicationReadJson', read('value-editor', { action: 'commit', definition, draft: { showname: '' } }));
    call('applicationReadJson', read('log-alignment', { sources: ['AAAA'] }));
    call('applicationReadJson', read('log-alignment', { sources: ['AAAA', '%%'] }));
    call('applicationReadJson', read('log-field-merge', { sources: ['AAAA'] }));
    call('applicationReadJson', read('log-field-merge', { sources: ['AAAA', ''] }));
    call('applicationReadJson', read('log-field-merge', { sources: ['AAAA', '%%%%'], options: { twoWay: true } }));
    const search = { scope: { fromTsMs: 0, toTsMs: 9 }, sources: [{ logId: 'a', sourceFingerprint: 'fa' }] };
    call('applicationReadJson', read('guided-race-workspace', { workspace: { drafts: [{ id: 'r' }, { id: 'r' }, 5] }, action: { type: 'normalize' } }));
    call('applicationReadJson', read('guided-race-workspace', { workspace: { search, drafts: [] }, action: { type: 'add', draft: { id: 'r', logIds: ['a'], title: 'Régate <b>' } } }));
    call('applicationReadJson', read('guided-race-workspace', { workspace: { search, drafts: [{ id: 'r', logIds: ['a'], sources: search.sources }] },
      action: { type: 'resolve', sources: [{ logId: 'a2', sourceFingerprint: 'fa' }] } }));
    call('applicationReadJson', read('guided-race-workspace', { workspace: null, action: { type: 'edit', draftId: 'r', patch: {} } }));
    call('editLogSource', new Uint8Array([1, 2]), JSON.stringify({ contractName: 'TillerwiseLogEditRequest', contractVersion: 1, metadataPatch: {} }));
    call('editLogSource', new Uint8Array([1, 2]), '{}');
    return {
      calls,
      manifest: {
        contractName: manifest.contractName,
        contractVersion: manifest.contractVersion,
        fingerprint: manifest.operationRegistryFingerprint,
        operations: manifest.operations.length,
      },
      pageFingerprint: registry.CORE_OPERATION_REGISTRY_FINGERPRINT,
      missing: registry.CORE_SESSION_WASM_STATIC_EXPORT_METHODS.filter((m) => typeof core[m] !== 'function'),
    };
  }, { modulePath: MODULE_PATH, registryPath: REGISTRY_PATH });
  assert.deepEqual(errors, []);

  assert.deepEqual(recorded.missing, []);
  assert.deepEqual(recorded.manifest, {
    contractName: 'TillerwiseCoreHostSessionBinding',
    contractVersion: 43,
    fingerprint: recorded.pageFingerprint,
    operations: 78,
  });
  const refused = recorded.calls.find((c) => c.method === 'resolveSailingClassesJson' && c.status === 1);
  assert.equal(refused.code, 'invalid_json');
  assert.equal(refused.operation, 'resolveSailingClasses');
  const reads = recorded.calls.filter((c) => c.method === 'applicationReadJson');
  assert.deepEqual(reads.map((c) => c.status), [0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1]);
  assert.ok(reads.filter((c) => c.status === 1).every((c) => c.code === 'invalid_json' && c.operation === 'applicationRead'));
  const cut = recorded.calls.find((c) => c.method === 'cutSw2V4');
  assert.deepEqual([cut.status, cut.code, cut.operation], [1, 'invalid_json', 'cutSw2V4']);

  const expected = nativeHostAnswers('static', recorded.calls);
  assert.equal(expected.length, recorded.calls.length);
  recorded.calls.forEach((c, i) => {
    assert.deepEqual([c.status, c.answer], expected[i], `${c.method} answers as the native host`);
  });
});
