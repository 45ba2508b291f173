import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CoreSessionHostError } from '../../js/services/session/core-session-host-adapter.js';
import {
  createVideoSessionProvider,
  inspectVideoGraphCursor,
  videoAlignmentTimes,
  videoMetricKeys,
} from '../../js/services/session/video-session-provider.js';

const DOC = { contractName: 'TillerwiseVideoMediaAssociations', contractVersion: 2, catalogRevision: 0, groups: [], associations: [],
  selectedMetricKeys: ['sog', 'vmg', 'heel'], display: { textColor: '#f3e6a0' } };

function payloadFor(request, extra = {}) {
  return {
    contractName: 'TillerwiseVideoWindowPayload', contractVersion: 2, requestId: request.requestId,
    timeline: { fromTsMs: 1000, toTsMs: 9000 },
    mediaWorkspace: { settings: request.workspace, logs: [{ logId: 'a', selected: true }], intervals: [{ logId: 'a', fromTsMs: 1000, toTsMs: 9000 }],
      selectedLogIds: ['a'], referenceLogId: 'a', media: [] },
    ...extra,
  };
}

// A provider over fake reads, store and core; every call is recorded.
function harness(overrides = {}) {
  const calls = [];
  let stored = overrides.stored ?? null;
  const reads = {
    'video-media': (request) => {
      if (request.action === 'normalize') return { ...DOC, ...(request.current ?? {}) };
      if (request.action === 'install-sample-video') {
        return { changed: true, value: { ...request.current, bundledSampleVideoVersion: 1 }, expectedRevision: 0 };
      }
      if (request.action === 'data') return { changed: true, value: { ...request.current, ...request }, expectedRevision: 0 };
      return { changed: false, value: request.current, expectedRevision: 0 };
    },
    'video-playback': () => ({ media: [{ id: 'm' }] }),
    'video-range-history': (request) => ({ range: request.range, history: [] }),
    ...overrides.reads,
  };
  const core = {
    buildVideoWindowPayload: async (request) => {
      calls.push(['payload', request]);
      return (overrides.payload ?? payloadFor)(request);
    },
    inspectGraphTimes: async (request) => {
      calls.push(['inspect', request]);
      return (overrides.inspect ?? ((r) => ({ contractName: 'TillerwiseGraphInspectionResult', contractVersion: 1, requestId: r.requestId,
        timestamps: [{ timestampMs: r.timestampsMs[0], logs: [{ logId: 'a', position: { x: 1, y: 2, latitude: 52, longitude: 4 },
          values: [{ metricKey: 'sog', label: 'SOG', value: 6.2, formattedValue: '6.2', unit: 'kn' }] }] }] })))(request);
    },
  };
  const timelines = [];
  const provider = createVideoSessionProvider({
    coreClient: core,
    applicationRead: async (request) => {
      calls.push(['read', request.operation, request.action]);
      const answer = reads[request.operation](request);
      return JSON.stringify({ contractName: 'TillerwiseApplicationReadResult', contractVersion: 1, operation: request.operation, result: answer });
    },
    settingsStore: {
      readFeatureSettings: (id) => (id === 'video' ? stored : null),
      commitFeatureSettings: async (id, name, version, value) => {
        calls.push(['commit', id, name, version, value]);
        stored = value;
      },
    },
    onTimelineChange: (timeline) => timelines.push(timeline),
    getWindAngleDeg: () => Number.NaN,
    getSelectedTimeRange: () => ({ fromTsMs: 2000, toTsMs: 3000 }),
    getLogPresentation: (logId) => ({ label: `Boat ${logId}`, color: '#123456' }),
    getMetricLabel: (key) => key.toUpperCase(),
    ...overrides.options,
  });
  return { provider, calls, timelines, stored: () => stored };
}

test('a load asks for the version 2 payload over the normalised workspace and keeps the context with the logs presented', async () => {
  const { provider, calls, timelines } = harness();
  const context = await provider.loadContext(7);
  const [, request] = calls.find(([kind]) => kind === 'payload');
  assert.deepEqual(request, { contractName: 'TillerwiseVideoWindowRequest', contractVersion: 2, requestId: 7, associations: [],
    workspace: DOC, windAngleDeg: 0, analysisRange: { mode: 'fixed', fromTsMs: 2000, toTsMs: 3000 } });
  assert.deepEqual(context.logs, [{ logId: 'a', selected: true, label: 'Boat a', color: '#123456' }]);
  assert.deepEqual(context.selectedMetricKeys, ['sog', 'vmg', 'heel']);
  assert.deepEqual(timelines.map((t) => t.media), [[{ id: 'm' }]]);
  assert.equal(provider.snapshot().context, context);
});

test('a load overtaken by a second load answers null; a refused payload passes through with its code', async () => {
  let release;
  const late = new Promise((r) => { release = r; });
  let first = true;
  const { provider } = harness({ payload: (request) => {
    if (first) {
      first = false;
      return late.then(() => payloadFor(request));
    }
    return payloadFor(request);
  } });
  const overtaken = provider.loadContext(1);
  await new Promise((r) => setTimeout(r, 0));
  const newer = await provider.loadContext(2);
  release();
  assert.equal(await overtaken, null);
  assert.equal(newer.requestId, 2);

  const refusal = new CoreSessionHostError({ operation: 'buildVideoWindowPayload', code: 'session_unavailable',
    detail: 'Tillerwise Core analysis for buildVideoWindowPayload is not available yet' });
  const { provider: unavailable } = harness({ payload: () => Promise.reject(refusal) });
  await assert.rejects(unavailable.loadContext(3), (error) => error === refusal && error.code === 'session_unavailable');
});

test('the sample video is installed once for concurrent loads while the sample race is open', async () => {
  const { provider, calls, stored } = harness({ options: { isSampleRaceOpen: () => true } });
  await Promise.all([provider.loadContext(1), provider.loadContext(2)]);
  await provider.loadContext(3);
  const commits = calls.filter(([kind]) => kind === 'commit');
  assert.equal(commits.length, 1);
  assert.deepEqual(commits[0].slice(1, 4), ['video', 'TillerwiseVideoMediaAssociations', 2]);
  assert.equal(commits[0][4].expectedRevision, 0);
  assert.equal(stored().bundledSampleVideoVersion, 1);
});

test('edits run one at a time; a display-only edit is stored without a new payload, a failure after the commit says so', async () => {
  const { provider, calls } = harness();
  await provider.loadContext(1);
  const payloads = () => calls.filter(([kind]) => kind === 'payload').length;
  const display = await provider.edit('data', { display: { textColor: '#ffffff' } });
  assert.equal(payloads(), 1);
  assert.equal(display.settings.display.textColor, '#ffffff');
  await provider.edit('data', { selectedMetricKeys: ['sog'] });
  assert.equal(payloads(), 2);
  assert.equal(await provider.edit('reset', { ids: [] }), provider.snapshot().context);

  const refusal = new Error('payload failed');
  let count = 0;
  const { provider: failing } = harness({ payload: (request) => {
    count += 1;
    if (count > 1) throw refusal;
    return payloadFor(request);
  } });
  await failing.loadContext(1);
  await assert.rejects(failing.edit('data', { selectedMetricKeys: ['sog'] }), (error) => error === refusal && error.catalogCommitted === true);
});

test('a foreign application read answer is refused', async () => {
  const provider = createVideoSessionProvider({
    coreClient: { buildVideoWindowPayload: async () => ({}) },
    applicationRead: () => ({ contractName: 'TillerwiseApplicationReadResult', contractVersion: 1, operation: 'other', result: {} }),
  });
  await assert.rejects(provider.loadContext(1), { message: 'Incompatible shared application read' });
  assert.throws(() => createVideoSessionProvider({ coreClient: {}, applicationRead: () => null }),
    { message: 'Video requires shared Core and application reads' });
});

test('cursor and alignment inspections: the request, values in key order with an en dash when missing', async () => {
  const { provider, calls } = harness({ options: { getDisplayPreferences: () => ({ speedUnit: 'kmh' }) } });
  await provider.loadContext(1);
  const cursor = await provider.inspectCursor({ requestId: 5, cursorTsMs: 2500 });
  const [, request] = calls.filter(([kind]) => kind === 'inspect').at(-1);
  assert.deepEqual(request, { contractName: 'TillerwiseGraphInspectionRequest', contractVersion: 1, requestId: 5, timestampsMs: [2500],
    metricKeys: ['sog', 'vmg', 'heel'], metricDisplayScales: {}, smoothing: { windowSeconds: 0 }, speedUnit: 'kmh',
    bearingReference: 'true', focusLogId: 'a', videoLogIds: ['a'] });
  assert.deepEqual(cursor.logs[0].values.map((v) => [v.key, v.label, v.displayValue, v.unit]),
    [['sog', 'SOG', '6.2', 'kn'], ['vmg', 'VMG', '\u2013', ''], ['heel', 'HEEL', '\u2013', '']]);
  assert.deepEqual(cursor.trackSamples, [{ logId: 'a', latitude: 52, longitude: 4, x: 1, y: 2 }]);

  await provider.inspectAlignment({ requestId: 6, cursorTsMs: 100000, logId: 'a' });
  const [, alignment] = calls.filter(([kind]) => kind === 'inspect').at(-1);
  assert.equal(alignment.timestampsMs.length, 64);
  assert.deepEqual([alignment.timestampsMs[0], alignment.timestampsMs[1], alignment.timestampsMs[63]], [100000, 40000, 160000]);

  const { provider: foreign } = harness({ inspect: (r) => ({ contractName: 'TillerwiseGraphInspectionResult', contractVersion: 1,
    requestId: r.requestId + 1 }) });
  await assert.rejects(foreign.inspectCursor({ requestId: 1, cursorTsMs: 0 }), { message: 'Unsupported Graph inspection result contract' });
  await assert.rejects(foreign.inspectAlignment({ requestId: 1, cursorTsMs: 0 }), { message: 'Unsupported alignment inspection result' });
  await assert.rejects(inspectVideoGraphCursor({}, {}), { message: 'Video requires shared Core and application reads' });
});

test('analysis ranges go through the shared time selection and stay inside the logs', async () => {
  const committed = [];
  const { provider } = harness({ options: { selectionActions: { commitTimeRange: async (range, options) => committed.push([range, options]) } } });
  await provider.loadContext(1);
  await assert.rejects(provider.setAnalysisRange({ fromTsMs: 500, toTsMs: 2000 }), { message: 'Video time range is outside the open log bounds' });
  await provider.setAnalysisRange({ fromTsMs: 4000, toTsMs: 2000 });
  assert.deepEqual(committed, [[{ fromTsMs: 2000, toTsMs: 4000 }, { reason: 'time:video_drag_select' }]]);
  const { provider: noTime } = harness();
  await assert.rejects(noTime.setAnalysisRange({ fromTsMs: 1, toTsMs: 2 }), { message: 'Shared Time is unavailable' });
});

test('metric keys and alignment times', () => {
  assert.deepEqual(videoMetricKeys({ selectedMetricKeys: ['sog', ' ', 'sog', 'a', 'b', 'c', 'd', 'e', 'f'] }), ['sog', 'a', 'b', 'c', 'd', 'e']);
  assert.deepEqual(videoMetricKeys(null), ['sog', 'vmg', 'heel']);
  const times = videoAlignmentTimes(0);
  assert.equal(times[32], -60000 + 31 * (120000 / 62));
});
