// The session host parity corpus: one run of calls that the browser tests send to the
// WebAssembly build (through CoreSessionWasmHost, a transport or the adapter) and replay on the
// native build. `call(method, ...args)` takes the host's "wasm" method names and may be async;
// `mark(name)` notes where a group of calls starts. Runs in the page.

const utf8 = new TextEncoder();

function assert(ok, what) {
  if (!ok) throw new Error(`page check failed: ${what}`);
}

// Portable binary value encoder (tags: 0 null, 1 false, 2 true, 3 f64, 5 u64, 6 string, 7 array, 8 object).
const packValue = (value, out = []) => {
  const u32 = (n) => out.push(n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff);
  const text = (s) => { const b = utf8.encode(s); u32(b.length); out.push(...b); };
  if (value === null) out.push(0);
  else if (value === false) out.push(1);
  else if (value === true) out.push(2);
  else if (typeof value === 'number' && Number.isInteger(value) && value >= 0) {
    out.push(5);
    const view = new DataView(new ArrayBuffer(8));
    view.setBigUint64(0, BigInt(value), true);
    out.push(...new Uint8Array(view.buffer));
  } else if (typeof value === 'number') {
    out.push(3);
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, value, true);
    out.push(...new Uint8Array(view.buffer));
  } else if (typeof value === 'string') { out.push(6); text(value); }
  else if (Array.isArray(value)) { out.push(7); u32(value.length); value.forEach((v) => packValue(v, out)); }
  else {
    const entries = Object.entries(value);
    out.push(8); u32(entries.length);
    for (const [k, v] of entries) { text(k); packValue(v, out); }
  }
  return out;
};
const packed = (value) => Uint8Array.from(packValue(value));

export { packed as packPortableValue };

export async function runSessionParityCorpus({ call, mark = () => {}, snapshot }) {
  await call('sessionInfoJson');
  await call('release');
  await call('loadSnapshotJson', '{"contractName":');
  const loaded = JSON.parse(await call('loadSnapshotJson', snapshot));
  await call('loadSnapshotJson', snapshot);
  await call('sessionInfoJson');
  const handle = await call('logHandleForId', ' log-b\u00a0');
  assert(handle === loaded.sessionInfo.openLogHandles[1], 'handle of log-b');
  assert(await call('logHandleForId', 'log-z') === null, 'unknown id');
  await call('readMetricsJson', JSON.stringify({
    contractName: 'TillerwiseMetricBatchReadRequest', contractVersion: 1,
    queries: [{ queryId: 'q1', logHandle: handle, requestedKey: 'v01', spans: [{ startRow: 1, endRowExclusive: 5 }] },
      { queryId: 'q2', logHandle: handle, requestedKey: 'vmg', spans: [{ startRow: 0, endRowExclusive: 6 }] }],
  }));
  await call('readMetricsJson', '{"contractName":"TillerwiseMetricBatchReadRequest","contractVersion":2,"queries":[]}');
  await call('readValueRegistryJson', JSON.stringify({
    contractName: 'TillerwiseValueRegistryBatchReadRequest', contractVersion: 1,
    queries: [{ queryId: 'r', key: 'twd' }, { queryId: 's', key: 'Unknown Key' }],
  }));
  await call('readSessionProjectionPacked');
  await call('readIncrementalProjectionPacked', packed({
    contractName: 'TillerwiseCoreSessionIncrementalReadProjectionRequest', contractVersion: 2,
    knownAuxiliary: [], includeSourceFingerprints: false,
  }));
  await call('readIncrementalProjectionPacked', utf8.encode('{}'));
  await call('readProjectionSourcesPacked', packed({
    contractName: 'TillerwiseCoreProjectionSourceBatchReadRequest', contractVersion: 1,
    queries: [{ queryId: 'p', logHandle: handle, sourceKind: 'value', key: 'v00' },
      { queryId: 'm', logHandle: handle, sourceKind: 'multiscale', key: 'v00', levelId: 'l2' }],
  }));
  await call('calculateLegsJson', '{}');
  await call('reducePolarFilterStateJson', '{}', '{}');
  await call('attachSw2V4BytesPacked', new Uint8Array([1, 2, 3]), '{"logId":"x","decodedCacheBudgetBytes":1024}');
  await call('prepareXyWindowPayloadPacked', '{}');
  await call('computeCrosslogDetachedPacked', Uint8Array.from([0x54, 0x57, 0x43, 0x4c, 0, 0, 0, 0]));
  const courseRequest = (action) => JSON.stringify({
    contractName: 'TillerwiseCourseEditorRequest', contractVersion: 1, action,
    expectedRevisions: loaded.sessionInfo.revisions,
  });
  await call('courseEditorJson', courseRequest('review'));
  await call('courseEditorJson', courseRequest('Apply'));
  await call('detectOffsetMarksJson', JSON.stringify({
    contractName: 'TillerwiseOffsetDetectionRequest', contractVersion: 1, windDeg: 200, windowMs: 60000,
    minDistanceM: 0, applied: false,
    queries: [{ logId: 'log-a', raceKey: 'r', pivots: [1, 99999] }, { logId: 'log-b', raceKey: 'r', pivots: [] }],
  }));
  await call('detectOffsetMarksJson', '{"contractName":"TillerwiseOffsetDetectionRequest","contractVersion":1,"windDeg":0,"windowMs":1,"minDistanceM":0,"applied":false,"queries":[]}');
  // Tuning runs: the inventory, a detection in both wind modes, the refusals and a preview.
  mark('tuning');
  const tuning = (members) => JSON.stringify({
    contractName: 'TillerwiseTuningRequest', contractVersion: 1, focusLogId: 'log-a', partnerLogIds: ['log-b', 'log-a'],
    rangeScope: 'whole-logs', windAngleDeg: 30, referenceLengthM: 8, ...members,
  });
  await call('detectTuningRunsJson', tuning({ sourceInventoryOnly: true, referenceLengthM: null }));
  await call('detectTuningRunsJson', tuning({ sensitivity: 1 }));
  await call('detectTuningRunsJson', tuning({ windMode: 'auto' }));
  await call('detectTuningRunsJson', tuning({ rangeScope: 'time-selection' }));
  await call('detectTuningRunsJson', tuning({ referenceLengthM: null }));
  await call('previewTuningRunJson', tuning({ preview: { partnerLogId: 'log-b', startMs: 0, endMs: 1 } }));
  await call('previewTuningRunJson', '{"contractName":');
  mark('lines');
  const linesRequest = (members) => JSON.stringify({ contractName: 'TillerwiseLinesRequest', contractVersion: 1, ...members });
  await call('applyLinesRequestJson', linesRequest({
    action: ' Project ', contextId: 'page', nowMs: 1000.5,
    observations: [{ contractName: 'TillerwiseLineObservation', contractVersion: 1, id: '00000000-0000-4000-8000-00000000000a',
      kind: 'start_line_end', side: 'P', tsMs: 1000.4, lat: 45.1, lon: -3.2 }],
  }));
  await call('applyLinesRequestJson', linesRequest({
    action: 'select', observationId: '00000000-0000-4000-8000-00000000000a', selectionSlot: 'startPort', nowMs: 2000.5,
  }));
  await call('applyLinesRequestJson', linesRequest({ action: 'race_snapshot', raceStartTime: 1500.5 }));
  await call('applyLinesRequestJson', linesRequest({ action: 'bogus' }));
  // Selection: stored, reused, detached, projected, and refused without a change.
  const logs = JSON.parse(snapshot).logs;
  const selection = (extra = {}) => JSON.stringify({
    contractName: 'TillerwiseSelectionRequest', contractVersion: 1, reason: 'parity', windAngleDeg: 10,
    timeRange: { fromTsMs: null, toTsMs: null, key: 'k' },
    filters: {
      selectedRace: 'all', selectedLeg: 'all', raceLegsOnly: false, focusLogId: '',
      advanced: { valueFilters: [{ key: 'v00', min: 1 }] },
      polar: { stateKey: 'off', angleSource: 'atw', speedFilter: null },
      maneuver: { datasetKey: '', tack: [0, 0, 5], gybe: [0, 0, 5] },
    },
    revisions: { pointsRevision: 1 },
    logs: logs.map((l) => ({
      logId: l.logId, length: l.length, derivedRevision: l.revisions.derivedRevision,
      activeLegKey: 'leg', activeLegKindKey: 'leg_kind', boatKey: '', maneuverWindows: [],
    })),
    openLogIds: logs.map((l) => l.logId), legTypeLabels: [],
    options: { skipFilterRefresh: false, allowFilterRebuild: true, intervalsOnly: true },
    ...extra,
  });
  mark('selection');
  await call('getSelectionResultJson', selection());
  await call('getSelectionResultJson', selection({ reason: 'again' }));
  await call('getSelectionResultJson', selection({ detached: true, filters: undefined }));
  await call('getSelectionResultJson', selection({ detached: true, windAngleDeg: 200 }));
  await call('prepareSelectionProjectionJson', selection({ detached: true, reason: '' }));
  await call('prepareSelectionProjectionJson', selection());
  await call('getSelectionResultJson', '{"contractName":');
  await call('prepareSelectionProjectionJson', selection({ openLogIds: [] }));
  // The values, boxplot, compass and segments windows over the selected rows.
  mark('summary');
  await call('buildValuesWindowPayloadJson', '["TillerwiseValuesWindowRequest",3,"kmh"]');
  await call('buildBoxplotWindowPayloadJson', '["TillerwiseBoxplotWindowRequest",1,["v00","heel_deg","vmg"]]');
  await call('prepareCompassWindowJson', '["TillerwiseCompassWindowRequest",1,"log-b","current-selection"]');
  await call('buildSegmentsWindowPayloadJson', '["TillerwiseSegmentsWindowRequest",1,"v01","min",[0,0.2],["boat",null,"desc"]]');
  // The video window over the media workspace with its playback.
  mark('video');
  // A text answer, an adapter's decoded value, or nothing for a refusal.
  const answerOf = (a) => (typeof a === 'string' ? JSON.parse(a) : a instanceof Error ? null : a);
  const video = (members) => JSON.stringify({ contractName: 'TillerwiseVideoWindowRequest', requestId: 41, windAngleDeg: 15, ...members });
  const projected = await call('buildVideoWindowPayloadJson', video({
    contractVersion: 2,
    associations: [],
    workspace: {
      contractVersion: 2, catalogRevision: 3, referenceLogId: 'log-b', eventBoatChoices: { 'log-a': false },
      groups: [{ id: 'bow', name: 'Bow', color: '#A1B2C3', offsetMs: 1500 }],
      associations: [
        { id: 'v1', kind: 'video', groupId: 'bow', recordedStartTsMs: 1699999999000, durationMs: 6000, individualOffsetMs: -250 },
        { id: 's1', kind: 'audio', groupId: 'gone', captureTimestampMs: 1700000004000, timestampReference: 'end', durationMs: 3000 },
        { id: 'u1', kind: 'photo', timingKnown: false, recordedStartTsMs: 1 },
      ],
      display: { textColor: '#ABCDEF' }, selectedMetricKeys: ['vmg', ' ', 'vmg', 'heel'],
    },
    playback: { cursorTsMs: 1700000001000, audioGroup: 'auto', preferredVideoId: 'v1' },
  }));
  assert(answerOf(projected)?.mediaWorkspace.media.length === 3, 'video payload of the media workspace');
  await call('buildVideoWindowPayloadJson', video({ contractVersion: 2 }));
  await call('buildVideoWindowPayloadJson', video({ contractVersion: 2, workspace: { associations: [{ id: 'e', kind: 'video', timestampReference: 'end' }] } }));
  await call('buildVideoWindowPayloadJson', '{"contractName":"TillerwiseVideoWindowRequest","contractVersion":2,"requestId":-1}');
}

// The video window's typed media (request version 1, which the page's adapter does not take):
// two lanes, a sync anchor and an end timestamp, and every request check failing at once.
export async function runVideoWindowParityCorpus({ call, mark = () => {} }) {
  mark('video-typed');
  const file = (name) => ({ relativePath: `clips/${name}`, name, size: 1024, lastModifiedMs: 1700000000000 });
  const video = (members) => JSON.stringify({ contractName: 'TillerwiseVideoWindowRequest', requestId: 41, windAngleDeg: 15, ...members });
  const typed = await call('buildVideoWindowPayloadJson', video({
    contractVersion: 1,
    associations: [
      { id: 'b', laneId: 'camera-2', kind: 'video', fileRef: file('b.mp4'), recordedStartTsMs: 1700000000500, durationMs: 4000 },
      { id: 'a', laneId: 'camera-1', kind: 'video', fileRef: file('a.mp4'), recordedStartTsMs: 0, durationMs: 3000.5,
        captureTimestampMs: 1700000003000, timestampReference: 'end', captureMetadataSource: 'quicktime-mvhd',
        syncAnchor: { mediaTimeMs: 250, sessionTsMs: 1700000001000 } },
      { id: 'p', laneId: 'camera-1', kind: 'photo', fileRef: file('p.jpg'), recordedStartTsMs: 1700000001000, durationMs: 0, offsetMs: -20 },
    ],
    analysisRange: { mode: 'fixed', fromTsMs: 1600000000000, toTsMs: 1700000002000 },
  }));
  assert(JSON.parse(typed).associations.length === 3, 'video payload of typed media');
  await call('buildVideoWindowPayloadJson', video({ contractVersion: 1, associations: [
    { id: ' ', laneId: 'camera-9', kind: 'audio', fileRef: file(''), recordedStartTsMs: 0, durationMs: -1 }] }));
}

// The analysis pipeline's three operations over the loaded session: reads, a plain and a
// committing apply, the applied suggestion, a settlement and their refusals.
export async function runAnalysisParityCorpus({ call, mark = () => {} }) {
  const intent = (members = {}) => JSON.stringify({
    contractName: 'TillerwiseAnalysisControlIntent', contractVersion: 1, reason: 'parity', windDeg: 10, ...members,
  });
  mark('analysis');
  await call('readAnalysisWindJson', intent({ windDeg: -30 }));
  await call('readAnalysisWindJson', intent({ useStoredWind: true }));
  await call('readAnalysisWindJson', '{"contractName":');
  await call('applyAnalysisControlIntentJson', intent());
  await call('applyAnalysisControlIntentJson', intent({ reason: ' ', fromTsMs: 1 }));
  await call('applyAnalysisControlIntentJson', intent({ commitWind: true, recommendSwd: true, autoDerivedScope: 'all' }));
  await call('applyAnalysisControlIntentJson', intent({ reason: 'wind:suggest', recommendSwd: true, applySwd: true }));
  // The leg calculation over the committed wind, its refusals, and the pipeline's legs step.
  const legs = (members = {}) => JSON.stringify({
    contractName: 'TillerwiseLegCalculationRequest', contractVersion: 1, reason: 'parity', windDeg: 10, ...members,
  });
  await call('calculateLegsJson', legs());
  await call('calculateLegsJson', legs({ offsetLegMode: ' GATE ', minLegDistM: 20, gateDetection: { minTurnDeg: 30 } }));
  await call('calculateLegsJson', legs({ contractName: 'x', reason: ' ', markSearchWindowMs: 14999, logHandles: [99, 99] }));
  await call('calculateLegsJson', legs({ offsetMarkOverrides: [1, 'x'] }));
  await call('applyAnalysisControlIntentJson', intent({ commitWind: true, legCalculation: { offsetLegMode: 'single' } }));
  await call('applyAnalysisControlIntentJson', intent({ detached: true, useStoredWind: true, fillSwdSettings: {} }));
  await call('settleAnalysisWindJson', JSON.stringify({
    contractName: 'TillerwiseAnalysisWindSettlementRequest', contractVersion: 1, intent: JSON.parse(intent({ commitWind: true, windDeg: 725 })),
  }));
  await call('settleAnalysisWindJson', JSON.stringify({
    contractName: 'Other', contractVersion: 1, intent: JSON.parse(intent({ focusLogId: 'log-a' })),
  }));
  await call('settleAnalysisWindJson', '[]');
  // The maneuver detection over the committed wind: a decode error, a refused stamp, a commit.
  const info = JSON.parse(await call('sessionInfoJson'));
  const maneuvers = (members = {}) => JSON.stringify({
    contractName: 'TillerwiseManeuverRecomputeRequest', contractVersion: 1, reason: 'parity', logHandles: info.openLogHandles,
    windDeg: 10, datasetKey: 'parity', windKey: '10.000', generation: 1, updatedAtMs: 1,
    expectedModelRevision: info.revisions.modelRevision, ...members,
  });
  await call('recomputeManeuversV1Json', maneuvers({ config: { tack: { minAngleDeg: 45 } } }));
  await call('recomputeManeuversV1Json', maneuvers({ windKey: ' ', expectedModelRevision: 0 }));
  await call('recomputeManeuversV1Json', maneuvers({ config: { gybeEnabled: false, specialMoments: [{ metricKey: 'v01', threshold: 1 }] } }));
  // The maneuver visual windows over the stored datasets: payloads and a refusal each.
  const visual = (kind, members) => JSON.stringify({
    contractName: `TillerwiseManeuver${kind}WindowRequest`, contractVersion: 1, activeType: 'tack', ...members,
  });
  await call('prepareManeuverGraphWindowPayloadPacked', visual('Graph', { metricEntries: ['v00', 'divider:x', 'heel_deg'] }));
  await call('prepareManeuverGraphWindowPayloadPacked', visual('Graph', { metricEntries: [], bearingReference: 'True' }));
  await call('prepareManeuverTrackWindowPayloadPacked', visual('Track', { sameSide: true, allowedTypeIds: ['tack'], allowedTypePrefixes: ['moment:'] }));
  await call('prepareManeuverTrackWindowPayloadPacked', visual('Track', { modelRevision: 0, selectedDrawMode: 'all' }));
}

// The maneuvers list over the detected maneuvers: payloads in both views, the selection
// reducer, paged detail reads and their refusals. Returns the call index of each group.
export async function runManeuversListParityCorpus({ call, mark = () => {} }) {
  const info = JSON.parse(await call('sessionInfoJson'));
  mark('maneuvers-list');
  const receipt = JSON.parse(await call('recomputeManeuversV1Json', JSON.stringify({
    contractName: 'TillerwiseManeuverRecomputeRequest', contractVersion: 1, reason: 'parity', logHandles: info.openLogHandles,
    windDeg: 190, datasetKey: 'parity-list', windKey: '190.000', generation: 3, updatedAtMs: 2,
    expectedModelRevision: info.revisions.modelRevision, config: { minTimeBetweenTacksSec: 1, tack: { minAngleDeg: 10,
      minLateralDistBL: 0, preSec: 2, postSec: 2, sailBeforeSec: 2, sailAfterSec: 2 } },
  })));
  // A stored dataset of every kind of event on the first log, in place of the detected one.
  const summary = receipt.summaries[0];
  const event = (type, i, extra = {}) => ({ type, family: type === 'roundup' ? 'rounding' : 'side_change', label: type,
    eventTs: 1000 * i + 0.5, htwTs: 1000 * i, maneuverStartTs: 1000 * i - 300, maneuverEndTs: 1000 * i + 300, sourceIndex: i,
    fromTack: i % 2 ? 'P' : 's', toTack: i % 2 ? 'S' : 'p', values: { lossm: i * 1.5 - 2, entrySpeed: 5 + i, zeta: i }, ...extra });
  const tacks = [event('tack', 1, { invertTimeSec: 0.25 }), event('tack', 2), event('tack', 3, { sourceIndex: 3.0 }), event('tack', 4)];
  const others = [event('gybe', 5), event('roundup', 6)];
  await call('applyMutationJson', JSON.stringify({
    contractName: 'TillerwiseCoreSessionMutationRequest', contractVersion: 1, command: 'setManeuverData', logHandle: summary.logHandle, key: '',
    maneuverData: { contractName: 'TillerwiseManeuverDataset', contractVersion: 1, key: 'parity-list', windKey: 'w', generation: 4,
      updatedAtMs: 3, events: [...tacks, ...others], eventsByType: { tack: tacks, gybe: [others[0]], roundup: [others[1]] },
      typeSpecs: {}, candidateDiagnostics: [{ type: 'tack', status: 'kept' }, { type: 'gybe', status: 'angle' }] },
  }));
  const list = (members = {}) => JSON.stringify({
    contractName: 'TillerwiseManeuversWindowRequest', contractVersion: 1, allowedTypeIds: ['tack', 'gybe', 'roundup'],
    allowedTypePrefixes: ['moment:'], ...members,
  });
  const payload = JSON.parse(await call('buildManeuversWindowPayloadJson', list({ speedUnit: 'kmh', sortDirection: 'DESC' })));
  const rows = payload.detailRows.map((r) => ({ eventId: r.eventId, logId: r.logId }));
  await call('buildManeuversWindowPayloadJson', list({ activeType: 'gybe', viewMode: 'overall', aggregateMode: 'average',
    selectedEventIds: rows.map((r) => r.eventId), sortKey: 'lossm', speedUnit: 'ms' }));
  await call('buildManeuversWindowPayloadJson', list({ contractVersion: 2, allowedTypeIds: [] }));
  await call('buildManeuversWindowPayloadJson', '{"contractName":"TillerwiseManeuversWindowRequest"}');
  const state = (members = {}) => JSON.stringify({ contractName: 'TillerwiseManeuverSelectionState', contractVersion: 1, ...members });
  const action = (actionId, members = {}) => JSON.stringify({
    contractName: 'TillerwiseManeuverSelectionAction', contractVersion: 1, actionId, orderedRows: rows, ...members,
  });
  await call('reduceManeuverSelectionJson', state({ selectedDrawMode: ' Selected ' }), action('select_all'));
  await call('reduceManeuverSelectionJson', state({ selectedEventIds: ['gone|1'] }), action('toggle_selected',
    { targetEventId: rows[0]?.eventId ?? 'x|1' }));
  await call('reduceManeuverSelectionJson', state({ contractVersion: 2 }), action('nope'));
  await call('reduceManeuverSelectionJson', '{', action('sync'));
  const revision = summary.maneuverRevision + 1;
  const detail = (members = {}) => packed({
    contractName: 'TillerwiseManeuverDetailReadRequest', contractVersion: 1, logHandle: summary.logHandle,
    residentIdentity: summary.residentIdentity, maneuverRevision: revision, kind: 'events', ...members,
  });
  await call('readManeuverDetailV1Packed', detail({ limit: 2 }));
  await call('readManeuverDetailV1Packed', detail({ kind: 'intervals', types: ['tack'], fromTsMs: 1800, toTsMs: 3100.5, offset: 1 }));
  await call('readManeuverDetailV1Packed', detail({ kind: 'diagnostics', limit: 50000 }));
  await call('readManeuverDetailV1Packed', detail({ maneuverRevision: summary.maneuverRevision }));
  await call('readManeuverDetailV1Packed', detail({ fromTsMs: 5, toTsMs: 4 }));
  await call('readManeuverDetailV1Packed', detail({ sailGpFilter: null }));
  await call('readManeuverDetailV1Packed', utf8.encode('{}'));
}

// The race window over the loaded session (after the analysis corpus's legs and maneuvers): the
// payload in both speed units and fleet scopes, a refusal and a decoding failure.
export async function runRaceWindowParityCorpus({ call, mark = () => {} }) {
  const race = (members = {}) => JSON.stringify({
    contractName: 'TillerwiseRaceWindowRequest', contractVersion: 2, metricKeys: ['v00', 'vmg', 'vmc'], windDegrees: 10, ...members,
  });
  mark('race');
  await call('buildRaceWindowPayloadJson', race());
  await call('buildRaceWindowPayloadJson', race({
    logs: [{ logId: ' log-b ' }, { logId: 'log-b', legKey: 'x' }, ['log-a', 'SailGP_Leg']], speedUnit: 'kmh',
    bearingReference: 'magnetic', raceFilter: ' ', progressRaceStartTs: 1700000000000,
    fleetRoleScope: { contractName: 'TillerwiseFleetRoleScope', contractVersion: 1, revision: 3,
      assignments: [{ logId: 'log-a', role: 'hidden' }], watchOrder: [], focusOrder: [] },
  }));
  await call('buildRaceWindowPayloadJson', race({ contractVersion: 1, speedUnit: 'mph', logs: [{ logId: 'log-z' }] }));
  await call('buildRaceWindowPayloadJson', '{"contractName":"TillerwiseRaceWindowRequest","contractVersion":2}');
  mark('export');
  const exportOf = (windowId, windowRequest, members = {}) => JSON.stringify({
    contractName: 'TillerwiseExportDocumentRequest', contractVersion: 1, windowId, windowRequest,
    headerLines: ['Race <1>', 'Boats: "A" & B'], options: { boatColorsByLogId: { 'log-a': '#d62728', 'log-b': 'red' } }, ...members,
  });
  await call('buildExportDocumentJson', exportOf('race', JSON.parse(race())));
  await call('buildExportDocumentJson', exportOf('race', { contractName: 'TillerwiseRaceWindowRequest', contractVersion: 2 }));
  await call('buildExportDocumentJson', exportOf('Race', {}));
  await call('buildExportDocumentJson', '{"contractName":"TillerwiseExportDocumentRequest","contractVersion":1}');
}
