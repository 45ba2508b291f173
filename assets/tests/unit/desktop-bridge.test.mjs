// The desktop bridge over a fake shell: every method's command and keys, the binary conversions,
// the one error shape, the media selection tokens and the event subscriptions.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

// Values made in the bridge's realm, compared by their JSON form.
const plain = (value) => JSON.parse(JSON.stringify(value));

const SCRIPT = readFileSync(new URL('../../js/shell/desktop-bridge.js', import.meta.url), 'utf8');

function installBridge({ answer = () => null, withShell = true, randomUUID, transport, globals = {} } = {}) {
  let uuids = 0;
  const calls = [];
  const listeners = [];
  const shell = {
    transport,
    invoke: async (command, args, options) => {
      calls.push({ command, args, options });
      return answer(command, args, options);
    },
    listen: async (event, handler) => {
      const entry = { event, handler, ended: false };
      listeners.push(entry);
      return () => {
        entry.ended = true;
      };
    },
    createChannel: (onMessage) => ({ id: 'chan-1', ready: Promise.resolve(), close() {}, onMessage }),
    assetUrl: (path) => `/asset/${encodeURIComponent(path)}`,
  };
  const context = vm.createContext({
    Uint8Array, ArrayBuffer, DataView, Error, TypeError, Promise, Date, TextEncoder, TextDecoder,
    crypto: randomUUID === undefined ? { randomUUID: () => `uuid-${++uuids}` } : randomUUID,
    ...(withShell ? { __TILLERWISE_SHELL__: shell } : {}),
    ...globals,
  });
  vm.runInContext(SCRIPT, context);
  return { bridge: context.TillerwiseDesktopBridge, context, calls, listeners };
}

test('the bridge is one frozen, non-replaceable object of fifteen groups', () => {
  const { bridge, context } = installBridge();
  assert.equal(bridge.contractName, 'TillerwiseDesktopBridge');
  assert.equal(bridge.contractVersion, 1);
  assert.equal(bridge.contractId, 'TillerwiseDesktopBridge/v1');
  const groups = ['runtime', 'diagnosticsConsent', 'events', 'incomingLogs', 'saves', 'fileDrops', 'media', 'updater',
    'observability', 'cache', 'coreSession', 'hostApplication', 'imports', 'nativeCalculations', 'navigation'];
  assert.deepEqual(Object.keys(bridge).filter((key) => typeof bridge[key] === 'object'), groups);
  assert.ok(Object.isFrozen(bridge) && groups.every((group) => Object.isFrozen(bridge[group])));
  const descriptor = Object.getOwnPropertyDescriptor(context, 'TillerwiseDesktopBridge');
  assert.deepEqual([descriptor.enumerable, descriptor.writable, descriptor.configurable], [true, false, false]);
  assert.equal(bridge.runtime.isAvailable(), true);
  assert.equal(installBridge({ withShell: false }).bridge.runtime.isAvailable(), false);
  assert.equal(Object.keys(bridge.coreSession).length, 61);
});

test('each method sends its command with its keys', async () => {
  const { bridge, calls } = installBridge({ answer: (command) => (command.endsWith('_packed') || command.startsWith('read_') ? [1, 2] : 'ok') });
  const cases = [
    [() => bridge.runtime.getShellVersion(), 'shell:app.version', {}],
    [() => bridge.diagnosticsConsent.command('s', 'c'), 'diagnostics_consent_command', { stateJson: 's', commandJson: 'c' }],
    [() => bridge.navigation.openLive(), 'open_live_window', {}],
    [() => bridge.incomingLogs.list(), 'incoming_log_batches', {}],
    [() => bridge.incomingLogs.read('t', 1, 5), 'read_incoming_log', { token: 't', start: 1, end: 5 }],
    [() => bridge.incomingLogs.acknowledge('b1'), 'acknowledge_incoming_logs', { id: 'b1' }],
    [() => bridge.fileDrops.stageLogs(['/a.sw2']), 'stage_dropped_logs', { paths: ['/a.sw2'] }],
    [() => bridge.fileDrops.expandMediaPath('/m'), 'list_video_media_files', { paths: ['/m'] }],
    [() => bridge.media.reopenFile(undefined), 'reopen_video_media_file', { persistentId: '' }],
    [() => bridge.media.readFileRange(7, 1.6, 'x'), 'read_video_media_file_range', { persistentId: '7', start: 2, end: 0 }],
    [() => bridge.media.readFileRange('p', -4, 9.2), 'read_video_media_file_range', { persistentId: 'p', start: 0, end: 9 }],
    [() => bridge.media.forgetFile('p'), 'forget_video_media_file', { persistentId: 'p' }],
    [() => bridge.observability.setEnabled('yes'), 'observability_set_enabled', { enabled: false }],
    [() => bridge.observability.setEnabled(true), 'observability_set_enabled', { enabled: true }],
    [() => bridge.observability.heartbeat({ a: 1 }), 'observability_heartbeat', { payload: { a: 1 } }],
    [() => bridge.observability.getSystemInfo(), 'observability_get_system_info', {}],
    [() => bridge.cache.statEntry('e'), 'stat_sw2_cache_entry', { entryName: 'e' }],
    [() => bridge.cache.encodeSw2V4Columnar({ r: 1 }), 'encode_sw2_v4_columnar_bytes', { request: { r: 1 }, policy: null }],
    [() => bridge.cache.prepareEntryOpenColumnarPacked('e'), 'prepare_sw2_cache_entry_open_columnar_packed', { entryName: 'e', keepKeys: [] }],
    [() => bridge.cache.listEntryMeta(), 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 }],
    [() => bridge.cache.commitSw2V4ImportStage('s', 'e'), 'commit_sw2_v4_import_stage', { stageId: 's', entryName: 'e' }],
    [() => bridge.hostApplication.load('{}'), 'host_application_load', { registryJson: '{}', snapshotJson: null }],
    [() => bridge.hostApplication.dispatch('{"type":"x"}'), 'host_application_dispatch', { commandJson: '{"type":"x"}' }],
    [() => bridge.hostApplication.runtimeState(), 'host_application_runtime_state', {}],
    [() => bridge.imports.parseSource({ id: 1 }), 'parse_import_source_native', { request: { id: 1 } }],
    [() => bridge.nativeCalculations.computeManeuverRoundingsPacked('r'), 'compute_maneuver_roundings_packed', { request: 'r' }],
    [() => bridge.coreSession.readMetricsJson('{}'), 'core_session_read_metrics', { requestJson: '{}' }],
    [() => bridge.coreSession.manifestJson(), 'core_session_host_manifest_json', {}],
    [() => bridge.coreSession.sessionInfoJson(), 'core_session_info', {}],
    [() => bridge.coreSession.logHandleForId('l1'), 'core_session_log_handle_for_id', { logId: 'l1' }],
    [() => bridge.coreSession.reducePolarFilterStateJson('s', 'a'), 'core_session_reduce_polar_filter_state', { stateJson: 's', actionJson: 'a' }],
    [() => bridge.coreSession.cutSw2V4CacheEntryPacked({ entryName: 'e', requestJson: 'r', extra: 1 }), 'core_session_cut_sw2_v4_cache_entry_packed', { entryName: 'e', requestJson: 'r' }],
    [() => bridge.coreSession.attachSw2V4CacheEntry(), 'core_session_attach_sw2_v4_cache_entry_packed', {}],
    [() => bridge.coreSession.recomputeManeuversV1Json('q'), 'core_session_recompute_maneuvers_v1_json', { requestJson: 'q' }],
    [() => bridge.coreSession.prepareTrackWindowPayloadPacked('q'), 'core_session_prepare_track_window_payload_packed', { requestJson: 'q' }],
  ];
  for (const [call, command, args] of cases) {
    calls.length = 0;
    await call();
    assert.equal(calls.length, 1, command);
    assert.equal(calls[0].command, command);
    assert.deepEqual(plain(calls[0].args), args, command);
  }
});

test('raw bodies and headers go as bytes', async () => {
  const { bridge, calls } = installBridge({ answer: () => new Uint8Array([9]) });
  const buffer = new Uint8Array([5, 6, 7, 8]);
  await bridge.cache.writeEntryBinary(undefined, buffer.subarray(1, 3));
  assert.deepEqual(Array.from(calls[0].args), [6, 7]);
  assert.deepEqual(plain(calls[0].options), { headers: { 'x-tillerwise-cache-entry': '' } });
  await bridge.cache.stageSw2V4Import(undefined);
  assert.deepEqual(Array.from(calls[1].args), []);
  await bridge.coreSession.applyAtomicMutationBatchPacked([1, 2, 3]);
  assert.equal(calls[2].command, 'core_session_apply_atomic_mutation_batch_packed');
  assert.ok(calls[2].args instanceof Uint8Array);
  assert.deepEqual(Array.from(calls[2].args), [1, 2, 3]);
  await bridge.coreSession.readSessionProjectionPacked();
  assert.deepEqual([calls[3].command, plain(calls[3].args)], ['core_session_read_projection_packed', {}]);
});

// The byte envelope as the native side reads and writes it.
function envelope(json, blocks) {
  const head = Buffer.alloc(16 + 4 * blocks.length);
  head.write('TWIPC001', 0, 'latin1');
  const text = Buffer.from(json);
  head.writeUInt32LE(text.length, 8);
  head.writeUInt32LE(blocks.length, 12);
  blocks.forEach((block, i) => head.writeUInt32LE(block.length, 16 + 4 * i));
  return new Uint8Array(Buffer.concat([head, text, ...blocks.map((block) => Buffer.from(block))]));
}
function readEnvelope(bytes) {
  const buffer = Buffer.from(bytes);
  assert.equal(buffer.toString('latin1', 0, 8), 'TWIPC001');
  const count = buffer.readUInt32LE(12);
  let at = 16 + 4 * count;
  const json = buffer.toString('utf8', at, at + buffer.readUInt32LE(8));
  at += buffer.readUInt32LE(8);
  const blocks = [];
  for (let i = 0; i < count; i += 1) {
    const length = buffer.readUInt32LE(16 + 4 * i);
    blocks.push(Array.from(buffer.subarray(at, at + length)));
    at += length;
  }
  assert.equal(at, buffer.length);
  return { value: JSON.parse(json), blocks };
}

test('the imports group sends binary byte fields beside the JSON and reads the files of the reply the same way', async () => {
  const replies = [];
  const { bridge, calls } = installBridge({ answer: () => replies.shift() });
  const file = new Uint8Array([9, 8, 7, 6, 5]).subarray(1, 4);
  replies.push(envelope(JSON.stringify({ native: true, providerId: 'vkx', bytes: [], meta: { title: 'Été' }, splitOutputs: [{ bytes: [], logName: 'PIN' }] }), [[1, 2], [3]]));
  const parsed = await bridge.imports.parseSource({ providerId: 'vkx', fileName: 'Blue.vkx', bytes: file, metadataPatch: { headerComments: 'Été' } });
  assert.equal(calls[0].command, 'parse_import_source_native');
  assert.deepEqual(readEnvelope(calls[0].args), {
    value: { request: { providerId: 'vkx', fileName: 'Blue.vkx', bytes: [], metadataPatch: { headerComments: 'Été' } } }, blocks: [[8, 7, 6]],
  });
  assert.ok(parsed.bytes instanceof Uint8Array && parsed.splitOutputs[0].bytes instanceof Uint8Array);
  assert.deepEqual([Array.from(parsed.bytes), Array.from(parsed.splitOutputs[0].bytes), parsed.meta.title], [[1, 2], [3], 'Été']);

  // A merge: one block per source, in their order; an inspection answers JSON as it is.
  replies.push(envelope('{"bytes":[],"splitOutputs":[]}', [[4]]), { state: 'ready' });
  const merged = await bridge.imports.mergeSources({ sources: [{ bytes: new Uint8Array([1]) }, { bytes: new Uint8Array([2, 3]).buffer }], payloadMode: 'raw' });
  assert.deepEqual(readEnvelope(calls[1].args), { value: { request: { sources: [{ bytes: [] }, { bytes: [] }], payloadMode: 'raw' } }, blocks: [[1], [2, 3]] });
  assert.deepEqual(Array.from(merged.bytes), [4]);
  assert.deepEqual(plain(await bridge.imports.inspectUniversalCsv({ bytes: new Uint8Array([65]) })), { state: 'ready' });
  assert.deepEqual(readEnvelope(calls[2].args).blocks, [[65]]);

  // In serve mode the envelope goes as a Blob of its parts.
  const served = installBridge({ answer: () => ({ state: 'ready' }), transport: 'serve', globals: { Blob, btoa } });
  await served.bridge.imports.inspectUniversalCsv({ bytes: file });
  assert.ok(served.calls[0].args instanceof Blob);
  assert.deepEqual(readEnvelope(new Uint8Array(await served.calls[0].args.arrayBuffer())).blocks, [[8, 7, 6]]);
  // Bytes read whole from a dropped file go as that file, the envelope's head before them in a
  // header: head and file make the same envelope.
  const dropped = new Blob([new Uint8Array([4, 5, 6])]);
  const read = new Uint8Array(await dropped.arrayBuffer());
  served.bridge.imports.rememberSourceBlob(read, dropped);
  served.bridge.imports.rememberSourceBlob(file, new Blob([new Uint8Array([1])]));  // not the whole of it: ignored
  await served.bridge.imports.inspectUniversalCsv({ bytes: read, csvMapping: { delimiter: ';' } });
  await served.bridge.imports.inspectUniversalCsv({ bytes: file });
  assert.equal(served.calls[1].args, dropped);
  const head = Buffer.from(served.calls[1].options.headers['x-tillerwise-envelope-head'], 'base64');
  assert.deepEqual(readEnvelope(Buffer.concat([head, Buffer.from(await dropped.arrayBuffer())])), {
    value: { request: { bytes: [], csvMapping: { delimiter: ';' } } }, blocks: [[4, 5, 6]],
  });
  assert.deepEqual(readEnvelope(new Uint8Array(await served.calls[2].args.arrayBuffer())).blocks, [[8, 7, 6]]);
  // Two blocks, or a head too long for a header, keep the Blob envelope.
  const long = { bytes: read, csvMapping: { names: 'x'.repeat(20000) } };
  await served.bridge.imports.inspectUniversalCsv(long);
  assert.ok(served.calls[3].args instanceof Blob && served.calls[3].args !== dropped && served.calls[3].options === undefined);
  assert.deepEqual(readEnvelope(new Uint8Array(await served.calls[3].args.arrayBuffer())).blocks, [[4, 5, 6]]);
  await served.bridge.imports.mergeSources({ sources: [{ providerId: 'nmea', bytes: read }, { providerId: 'nmea', bytes: file }] });
  assert.deepEqual(readEnvelope(new Uint8Array(await served.calls[4].args.arrayBuffer())).blocks, [[4, 5, 6], [8, 7, 6]]);

  // Byte fields given as plain arrays keep the JSON form.
  replies.push({ bytes: [1] });
  await bridge.imports.parseSource({ bytes: [7] });
  assert.deepEqual(plain(calls[3].args), { request: { bytes: [7] } });

  // A reply envelope that does not add up fails with the command's name.
  for (const bad of [envelope('{"bytes":[],"splitOutputs":[{}]}', [[1]]), envelope('{"bytes":[]}', [[1]]).subarray(0, 25)]) {
    replies.push(bad);
    await assert.rejects(bridge.imports.parseSource({ bytes: new Uint8Array([1]) }),
      (error) => error instanceof TypeError && error.message === 'parse_import_source_native returned a malformed byte envelope');
  }
});

test('binary replies become byte arrays, or fail with the command name', async () => {
  const replies = [];
  const { bridge } = installBridge({ answer: () => replies.shift() });
  const bytes = new Uint8Array([1, 2, 3]);
  replies.push(bytes);
  assert.equal(await bridge.cache.readEntryBinary('e'), bytes);
  const backing = new ArrayBuffer(4);
  replies.push(backing);
  const fromBuffer = await bridge.cache.readEntryBinary('e');
  assert.equal(fromBuffer.buffer, backing);
  const view = new DataView(new ArrayBuffer(8), 2, 4);
  replies.push(view);
  const fromView = await bridge.cache.readEntryBinary('e');
  assert.deepEqual([fromView.buffer, fromView.byteOffset, fromView.length], [view.buffer, 2, 4]);
  replies.push(new Uint16Array([258]));
  assert.deepEqual(Array.from(await bridge.cache.readEntryBinary('e')), [2, 1]);
  replies.push([0, 255, 7]);
  assert.deepEqual(Array.from(await bridge.cache.readEntryBinary('e')), [0, 255, 7]);
  replies.push([1, 256]);
  await assert.rejects(bridge.cache.readEntryBinary('e'), (error) => error instanceof TypeError
    && error.message === 'read_sw2_cache_entry_binary contains an invalid byte');
  replies.push({ bytes: [1] });
  await assert.rejects(bridge.coreSession.prepareGraphWindowPayloadPacked('{}'), (error) => error instanceof TypeError
    && error.message === 'core_session_prepare_graph_window_payload_packed must be binary');
});

test('a failed call rejects with one error shape', async () => {
  const failures = [
    [{ message: 'Host application is not loaded', name: 'HostError', code: 'x' }, 'Host application is not loaded', 'HostError'],
    ['forbidden path: /x', 'forbidden path: /x', 'Error'],
    [{ contractName: 'TillerwiseCoreSessionHostError', code: 'session_unavailable' }, '{"contractName":"TillerwiseCoreSessionHostError","code":"session_unavailable"}', 'Error'],
    [null, 'Native command failed', 'Error'],
  ];
  for (const [cause, message, name] of failures) {
    const { bridge } = installBridge({ answer: () => { throw cause; } });
    await assert.rejects(bridge.hostApplication.dispatch('{}'), (error) => {
      assert.equal(error.command, 'host_application_dispatch');
      assert.equal(error.cause, cause);
      assert.equal(error.message, message);
      assert.equal(error.name, name);
      return true;
    });
  }
  // A shell that throws at once still ends as a rejection.
  const { bridge } = installBridge({ withShell: false });
  const pending = bridge.cache.getManifestStats();
  assert.ok(pending instanceof Promise);
  await assert.rejects(pending, (error) => error.command === 'get_sw2_cache_manifest_stats');
});

test('media tokens, names and types', async () => {
  const { bridge, calls } = installBridge({
    answer: (command, args) => {
      if (command === 'shell:dialog.open') return args.directory ? '/videos' : ['/a/b/Clip.MOV', 'C:\\x\\photo.jpeg'];
      if (command === 'list_video_media_files') return ['/videos/one.webm', '/videos/'];
      if (command === 'remember_video_media_file') return { persistentId: 'p1', path: args.path, size: 'big', lastModifiedMs: 5 };
      return null;
    },
  });
  const picked = await bridge.media.selectFiles();
  assert.deepEqual(plain(calls[0].args.filters[0].extensions.slice(0, 4)), ['mov', 'mp4', 'm4v', 'webm']);
  assert.deepEqual(plain(picked.map((f) => [f.name, f.type])), [['Clip.MOV', 'video/quicktime'], ['photo.jpeg', 'image/jpeg']]);
  assert.equal(picked[0].selectionToken, 'video-selection:uuid-1');
  const staged = bridge.fileDrops.stageMedia(['/x/song.mp3', '/x/noext', '///']);
  assert.deepEqual(plain(staged.map((f) => [f.name, f.type])), [['song.mp3', 'audio/mpeg'], ['noext', 'video/mp4'], ['Media', 'video/mp4']]);
  const folder = await bridge.media.selectFolder();
  assert.deepEqual(plain(folder.map((f) => f.name)), ['one.webm', 'videos']);

  const record = await bridge.media.rememberPickedFile('p1', picked[0].selectionToken);
  assert.deepEqual(plain(record), {
    persistentId: 'p1', name: 'Clip.MOV', size: 0, lastModifiedMs: 5, type: 'video/quicktime', url: '/asset/%2Fa%2Fb%2FClip.MOV',
  });
  const before = calls.length;
  await assert.rejects(bridge.media.rememberPickedFile('p1', picked[0].selectionToken), /Video media selection expired/);
  bridge.fileDrops.releaseMedia([picked[1]]);
  await assert.rejects(bridge.media.rememberPickedFile('p2', picked[1].selectionToken), /Video media selection expired/);
  assert.equal(calls.length, before);

  const counted = installBridge({ randomUUID: {} }).bridge.fileDrops.stageMedia(['/a.mp4', '/b.mp4']);
  assert.match(counted[0].selectionToken, /^video-selection:\d+-1$/);
  assert.match(counted[1].selectionToken, /^video-selection:\d+-2$/);
});

test('saving a file: the dialog, then the write; nothing written when cancelled', async () => {
  let path = '/home/u/out.csv';
  const { bridge, calls } = installBridge({ answer: (command) => (command === 'shell:dialog.save' ? path : null) });
  const saved = await bridge.saves.saveFile({ defaultPath: 'out.csv', filters: 'csv', fileBytes: new Uint8Array([65]) });
  assert.deepEqual(plain(saved), { canceled: false, path: '/home/u/out.csv' });
  assert.deepEqual(plain(calls[0].args), { defaultPath: 'out.csv', filters: [] });
  assert.equal(calls[1].command, 'shell:fs.write_file');
  assert.deepEqual(Array.from(calls[1].args), [65]);
  assert.deepEqual(plain(calls[1].options), { headers: { 'x-tillerwise-path': '%2Fhome%2Fu%2Fout.csv' } });
  path = null;
  calls.length = 0;
  assert.deepEqual(plain(await bridge.saves.saveFile({})), { canceled: true, path: null });
  assert.equal(calls.length, 1);
});

test('updater: the offer record, its install over a channel, and relaunch', async () => {
  const { bridge, calls } = installBridge({
    answer: (command) => (command === 'shell:updater.check' ? { rid: 4, currentVersion: '1.0.0', version: '1.1.0', body: null } : null),
  });
  const update = await bridge.updater.checkForUpdate({ timeout: 5, headers: { 'x-a': 1 } });
  assert.deepEqual(plain(calls[0].args), { timeout: 5, headers: [['x-a', '1']] });
  assert.deepEqual([update.currentVersion, update.version, update.date, update.body], ['1.0.0', '1.1.0', null, null]);
  await update.downloadAndInstall(() => {});
  assert.deepEqual(plain(calls[1]), { command: 'shell:updater.download_and_install', args: { rid: 4, channel: 'chan-1' } });
  await update.close();
  assert.deepEqual(plain(calls[2].args), { rid: 4 });
  await bridge.updater.relaunch();
  assert.equal(calls[3].command, 'shell:process.restart');
  const none = installBridge({ answer: () => null });
  assert.equal(await none.bridge.updater.checkForUpdate(), null);
});

test('subscriptions hand over the event record or only its payload', async () => {
  const { bridge, listeners } = installBridge();
  assert.throws(() => bridge.events.listenAppMenuCommand('nope'), (error) => error instanceof TypeError
    && error.message === 'App menu handler must be a function');
  const seen = [];
  const stopMenu = await bridge.events.listenAppMenuCommand((event) => seen.push(['menu', event]));
  await bridge.incomingLogs.onFilesReceived((event) => seen.push(['incoming', event]));
  const stopDrops = await bridge.fileDrops.subscribe((payload) => seen.push(['drop', payload]));
  assert.deepEqual(listeners.map((l) => l.event), ['tw:app-menu-command', 'tw:incoming-logs', 'shell:drag-drop']);
  listeners[0].handler({ event: 'tw:app-menu-command', id: 1, payload: 'open_settings' });
  listeners[2].handler({ event: 'shell:drag-drop', id: 3, payload: { kind: 'drop', paths: ['/a'] } });
  assert.deepEqual(plain(seen), [
    ['menu', { event: 'tw:app-menu-command', id: 1, payload: 'open_settings' }],
    ['drop', { kind: 'drop', paths: ['/a'] }],
  ]);
  stopMenu();
  stopDrops();
  assert.deepEqual(listeners.map((l) => l.ended), [true, false, true]);
});

test('the track benchmark commands: a shell without them answers no configuration; other failures and the result write pass through', async () => {
  let missing = true;
  const { bridge, calls } = installBridge({
    answer: (command) => {
      if (command === 'get_track_benchmark_config') {
        if (missing) throw { message: `Command ${command} not found` };
        throw { message: 'Track benchmark config is not a JSON object.' };
      }
      return { name: 'r.json' };
    },
  });
  assert.equal(await bridge.nativeCalculations.getTrackBenchmarkConfig(), null);
  missing = false;
  await assert.rejects(bridge.nativeCalculations.getTrackBenchmarkConfig(), /Track benchmark config is not a JSON object\./);
  assert.deepEqual(plain(await bridge.nativeCalculations.writeTrackBenchmarkResult('r.json', '{}')), { name: 'r.json' });
  assert.deepEqual(plain(calls.at(-1)), { command: 'write_track_benchmark_result', args: { name: 'r.json', text: '{}' } });
});
