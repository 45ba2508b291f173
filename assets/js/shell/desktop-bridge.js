// The desktop bridge: the page's one way to the native side. Installed once as the global
// `TillerwiseDesktopBridge` over the shell's page-side interface (`__TILLERWISE_SHELL__`); every
// method calls one IPC command or one shell service and fails with one error shape.
(function installTillerwiseDesktopBridge(root) {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(root, 'TillerwiseDesktopBridge')) return;

  const shellOf = () => root.__TILLERWISE_SHELL__ || null;

  function isAvailable() {
    const shell = shellOf();
    return Boolean(shell && typeof shell.invoke === 'function');
  }

  function bridgeErrorFrom(error, command, cause) {
    error.command = command;
    error.cause = cause;
    let message = '';
    if (cause && typeof cause === 'object' && typeof cause.message === 'string' && cause.message !== '') {
      message = cause.message;
    } else if (cause !== undefined && cause !== null && typeof cause !== 'object') {
      message = String(cause);
    } else if (cause && typeof cause === 'object') {
      try {
        message = String(cause);
        if (message === '[object Object]') message = JSON.stringify(cause);
      } catch {
        message = '';
      }
    }
    error.message = message || 'Native command failed';
    if (cause && typeof cause === 'object' && typeof cause.name === 'string' && cause.name !== '') error.name = cause.name;
    return error;
  }

  // Calls a command or service; the error is made first so that it carries the caller's stack.
  function callNative(command, args, options) {
    const error = new Error('Native command failed');
    return Promise.resolve()
      .then(() => {
        const shell = shellOf();
        if (!shell || typeof shell.invoke !== 'function') throw new Error('Tillerwise desktop shell is unavailable');
        return shell.invoke(command, args, options);
      })
      .catch((cause) => {
        throw bridgeErrorFrom(error, command, cause);
      });
  }

  const tagOf = (value) => Object.prototype.toString.call(value);

  function toBinaryReply(command, reply) {
    if (reply instanceof Uint8Array) return reply;
    if (reply instanceof ArrayBuffer || tagOf(reply) === '[object ArrayBuffer]') return new Uint8Array(reply);
    if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
    if (Array.isArray(reply)) {
      for (const item of reply) {
        if (!Number.isInteger(item) || item < 0 || item > 255) throw new TypeError(`${command} contains an invalid byte`);
      }
      return Uint8Array.from(reply);
    }
    throw new TypeError(`${command} must be binary`);
  }

  function callNativeBinary(command, args, options) {
    return callNative(command, args, options).then((reply) => toBinaryReply(command, reply));
  }

  function toRequestBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer || tagOf(value) === '[object ArrayBuffer]') return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (value === undefined || value === null) return new Uint8Array(0);
    return Uint8Array.from(value);
  }

  const wholeNumber = (value) => {
    const number = Number(value);
    return Number.isFinite(number) ? Math.max(0, Math.round(number)) : 0;
  };
  const text = (value) => (value === undefined || value === null ? '' : String(value));

  const MEDIA_TYPES = Object.freeze({
    jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', heic: 'image/heic', heif: 'image/heif',
    mp3: 'audio/mpeg', m4a: 'audio/mp4', aac: 'audio/aac', wav: 'audio/wav', ogg: 'audio/ogg',
    webm: 'video/webm', mov: 'video/quicktime',
  });

  function mediaTypeForName(name) {
    const value = text(name);
    const dot = value.lastIndexOf('.');
    const extension = (dot >= 0 ? value.slice(dot + 1) : value).toLowerCase();
    return Object.prototype.hasOwnProperty.call(MEDIA_TYPES, extension) ? MEDIA_TYPES[extension] : 'video/mp4';
  }

  function baseName(path) {
    const pieces = text(path).split(/[\\/]/).filter((piece) => piece !== '');
    return pieces.length > 0 ? pieces[pieces.length - 1] : 'Media';
  }

  const selections = new Map();
  let tokenCounter = 0;
  function nextSelectionToken() {
    const crypto = root.crypto;
    if (crypto && typeof crypto.randomUUID === 'function') return `video-selection:${crypto.randomUUID()}`;
    tokenCounter += 1;
    return `video-selection:${Date.now()}-${tokenCounter}`;
  }

  function stagePaths(paths) {
    const staged = [];
    for (const path of paths) {
      const selectionToken = nextSelectionToken();
      selections.set(selectionToken, text(path));
      const name = baseName(path);
      staged.push(Object.freeze({ selectionToken, name, type: mediaTypeForName(name) }));
    }
    return Object.freeze(staged);
  }

  function pathList(answer) {
    if (Array.isArray(answer)) return answer.map(text);
    if (answer === undefined || answer === null || answer === '') return [];
    return [text(answer)];
  }

  function nonNegative(value) {
    const number = Number(value);
    return Number.isFinite(number) ? Math.max(0, number) : 0;
  }

  function mediaFileRecord(reply) {
    const record = reply && typeof reply === 'object' ? reply : {};
    const path = text(record.path);
    const name = record.name !== undefined && record.name !== null && record.name !== '' ? text(record.name) : baseName(path);
    const shell = shellOf();
    return Object.freeze({
      persistentId: text(record.persistentId),
      name,
      size: nonNegative(record.size),
      lastModifiedMs: nonNegative(record.lastModifiedMs),
      type: mediaTypeForName(record.name ? record.name : path),
      url: shell && typeof shell.assetUrl === 'function' ? shell.assetUrl(path) : path,
    });
  }

  function subscribe(event, handler, payloadOnly) {
    return Promise.resolve().then(() => {
      const shell = shellOf();
      if (!shell || typeof shell.listen !== 'function') throw new Error('Tillerwise desktop shell events are unavailable');
      return shell.listen(event, (message) => handler(payloadOnly ? (message ? message.payload : undefined) : message));
    });
  }

  function freezeGroup(methods) {
    return Object.freeze(methods);
  }

  const jsonCall = (command) => () => callNative(command, {});

  const runtime = freezeGroup({
    isAvailable,
    getShellVersion: () => callNative('shell:app.version', {}),
  });

  const diagnosticsConsent = freezeGroup({
    command: (stateJson, commandJson) => callNative('diagnostics_consent_command', { stateJson, commandJson }),
  });

  const events = freezeGroup({
    listenAppMenuCommand(handler) {
      if (typeof handler !== 'function') throw new TypeError('App menu handler must be a function');
      return subscribe('tw:app-menu-command', handler, false);
    },
  });

  const navigation = freezeGroup({ openLive: jsonCall('open_live_window') });

  const incomingLogs = freezeGroup({
    list: jsonCall('incoming_log_batches'),
    read: (token, start, end) => callNativeBinary('read_incoming_log', { token, start, end }),
    acknowledge: (id) => callNative('acknowledge_incoming_logs', { id }),
    onFilesReceived: (handler) => subscribe('tw:incoming-logs', handler, false),
  });

  const fileDrops = freezeGroup({
    subscribe: (handler) => subscribe('shell:drag-drop', handler, true),
    stageLogs: (paths) => callNative('stage_dropped_logs', { paths }),
    expandMediaPath: (path) => callNative('list_video_media_files', { paths: [path] }),
    stageMedia: (paths) => stagePaths(pathList(paths)),
    releaseMedia(files) {
      for (const file of Array.isArray(files) ? files : []) {
        if (file && file.selectionToken !== undefined) selections.delete(text(file.selectionToken));
      }
    },
  });

  const saves = freezeGroup({
    async saveFile(request) {
      const { defaultPath, filters, fileBytes } = request || {};
      const path = await callNative('shell:dialog.save', {
        defaultPath: text(defaultPath),
        filters: Array.isArray(filters) ? filters : [],
      });
      if (path === undefined || path === null || path === '') return Object.freeze({ canceled: true, path: null });
      await callNative('shell:fs.write_file', toRequestBytes(fileBytes), {
        headers: { 'x-tillerwise-path': encodeURIComponent(text(path)) },
      });
      return Object.freeze({ canceled: false, path: text(path) });
    },
  });

  const MEDIA_FILTER = Object.freeze({
    name: 'Videos, photos and audio',
    extensions: ['mov', 'mp4', 'm4v', 'webm', 'jpg', 'jpeg', 'png', 'heic', 'heif', 'mp3', 'm4a', 'aac', 'wav', 'ogg'],
  });

  const media = freezeGroup({
    async selectFolder() {
      const folder = await callNative('shell:dialog.open', { directory: true, recursive: true, multiple: false });
      if (folder === undefined || folder === null || folder === '') return Object.freeze([]);
      const listed = await callNative('list_video_media_files', { paths: [text(Array.isArray(folder) ? folder[0] : folder)] });
      return stagePaths(pathList(listed));
    },
    async selectFiles() {
      const answer = await callNative('shell:dialog.open', { multiple: true, directory: false, filters: [MEDIA_FILTER] });
      return stagePaths(pathList(answer));
    },
    async rememberPickedFile(persistentId, selectionToken) {
      const token = text(selectionToken);
      if (!selections.has(token)) throw new Error('Video media selection expired');
      const path = selections.get(token);
      try {
        return mediaFileRecord(await callNative('remember_video_media_file', { persistentId: text(persistentId), path }));
      } finally {
        selections.delete(token);
      }
    },
    reopenFile: async (persistentId) =>
      mediaFileRecord(await callNative('reopen_video_media_file', { persistentId: text(persistentId) })),
    readFileRange: (persistentId, start, end) => callNativeBinary('read_video_media_file_range', {
      persistentId: text(persistentId), start: wholeNumber(start), end: wholeNumber(end),
    }),
    forgetFile: (persistentId) => callNative('forget_video_media_file', { persistentId: text(persistentId) }),
  });

  function updateRecord(offer) {
    if (!offer || typeof offer !== 'object') return null;
    const rid = offer.rid;
    const optionalText = (value) => (value === undefined || value === null ? null : String(value));
    return Object.freeze({
      currentVersion: text(offer.currentVersion),
      version: text(offer.version),
      date: optionalText(offer.date),
      body: optionalText(offer.body),
      downloadAndInstall(onEvent) {
        const shell = shellOf();
        const channel = shell && typeof shell.createChannel === 'function'
          ? shell.createChannel((message) => {
            if (typeof onEvent === 'function') onEvent(message);
          })
          : null;
        const ready = channel ? channel.ready : Promise.resolve();
        return ready
          .then(() => callNative('shell:updater.download_and_install', { rid, channel: channel ? channel.id : '' }))
          .finally(() => {
            if (channel) channel.close();
          });
      },
      close: () => callNative('shell:resources.close', { rid }),
    });
  }

  const updater = freezeGroup({
    async checkForUpdate(options) {
      const given = options && typeof options === 'object' ? { ...options } : {};
      if (given.headers && typeof given.headers === 'object') {
        given.headers = Array.isArray(given.headers) ? given.headers.map((pair) => [text(pair[0]), text(pair[1])])
          : Object.entries(given.headers).map(([name, value]) => [name, text(value)]);
      }
      return updateRecord(await callNative('shell:updater.check', given));
    },
    relaunch: () => callNative('shell:process.restart', {}),
  });

  const observability = freezeGroup({
    setEnabled: (enabled) => callNative('observability_set_enabled', { enabled: enabled === true }),
    heartbeat: (payload) => callNative('observability_heartbeat', { payload }),
    recordStallMarker: (payload) => callNative('observability_record_stall_marker', { payload }),
    getDiagnosticsState: jsonCall('observability_get_diagnostics_state'),
    getSystemInfo: jsonCall('observability_get_system_info'),
  });

  const cache = freezeGroup({
    getDirectoryState: jsonCall('get_sw2_cache_dir_state'),
    openDirectory: jsonCall('open_sw2_cache_dir'),
    statEntry: (entryName) => callNative('stat_sw2_cache_entry', { entryName }),
    removeEntry: (entryName) => callNative('remove_sw2_cache_entry', { entryName }),
    prepareSavedLogOpenPacked: (entryName) => callNativeBinary('prepare_saved_log_cache_entry_packed', { entryName }, { largeReply: true }),
    readEntryBinary: (entryName) => callNativeBinary('read_sw2_cache_entry_binary', { entryName }),
    // The light preflight of a saved log, run where the file lies: its coverage without its bytes.
    inspectSavedLogEntry: (entryName) => callNative('inspect_saved_log_cache_entry', { entryName }),
    writeEntryBinary: (entryName, bytes) => callNative('write_sw2_cache_entry_binary', toRequestBytes(bytes), {
      headers: { 'x-tillerwise-cache-entry': text(entryName) },
    }),
    // A JSON side file beside the logs; the program writes only the names it keeps.
    writeSideFile: (fileName, bytes) => callNative('write_cache_side_file', toRequestBytes(bytes), {
      headers: { 'x-tillerwise-cache-entry': text(fileName) },
    }),
    rewriteEntryMetadata: (entryName, patchedMeta) => callNative('rewrite_sw2_cache_entry_metadata', { entryName, patchedMeta }),
    encodeSw2Columnar: (request) => callNative('encode_sw2_columnar_bytes', { request }),
    encodeSw2V4Columnar: (request, policy) => callNative('encode_sw2_v4_columnar_bytes', {
      request, policy: policy === undefined ? null : policy,
    }),
    stageSw2V4Import: (bytes) => callNative('stage_sw2_v4_import', toRequestBytes(bytes)),
    // `patchedMeta` (optional): the file's whole metadata, written into the staged file first.
    commitSw2V4ImportStage: (stageId, entryName, patchedMeta) => callNative('commit_sw2_v4_import_stage',
      patchedMeta === undefined ? { stageId, entryName } : { stageId, entryName, patchedMeta }),
    // The staged file rewritten with `patchedMeta` (its whole metadata) ahead of its commit: the
    // metadata written.
    rewriteSw2V4ImportStageMetadata: (stageId, patchedMeta) => callNative('rewrite_sw2_v4_import_stage_metadata', { stageId, patchedMeta }),
    abortSw2V4ImportStage: (stageId) => callNative('abort_sw2_v4_import_stage', { stageId }),
    getManifestStats: jsonCall('get_sw2_cache_manifest_stats'),
    scanEntryMeta: (entryName) => callNative('scan_sw2_cache_entry_meta', { entryName }),
    prepareEntryOpenColumnarPacked: (entryName, keepKeys) => callNative('prepare_sw2_cache_entry_open_columnar_packed', {
      entryName, keepKeys: keepKeys === undefined ? [] : keepKeys,
    }),
    listEntryMeta: (options) => {
      const { limit, deadlineMs } = options || {};
      return callNative('list_sw2_cache_entry_meta', {
        limit: limit === undefined ? 0 : limit, deadlineMs: deadlineMs === undefined ? 0 : deadlineMs,
      });
    },
  });

  const hostApplication = freezeGroup({
    load: (registryJson, snapshotJson) => callNative('host_application_load', {
      registryJson, snapshotJson: snapshotJson === undefined ? null : snapshotJson,
    }),
    dispatch: (commandJson) => callNative('host_application_dispatch', { commandJson }),
    snapshot: jsonCall('host_application_snapshot'),
    runtimeState: jsonCall('host_application_runtime_state'),
  });

  // The byte envelope: a raw body that carries a command's JSON arguments with its byte fields
  // beside them, not inside them as arrays of numbers. Little-endian: "TWIPC001", the u32 length
  // of the JSON text, the u32 number of blocks, each block's u32 length, the JSON text (each
  // carried byte field an empty array), then the blocks in the order the JSON names the fields.
  // A finished import comes back the same way: its SW2 file, then each split output's file.
  const ENVELOPE_MAGIC = 'TWIPC001';
  const ENVELOPE_HEADER = 16;
  const isBinary = (value) => value instanceof ArrayBuffer || tagOf(value) === '[object ArrayBuffer]' || ArrayBuffer.isView(value);

  // Bytes read whole from a Blob (a dropped file): where the envelope goes as a Blob, the Blob
  // itself stands in for them, so that the bytes are not copied into a new one.
  const sourceBlobs = new WeakMap();
  function rememberSourceBlob(bytes, blob) {
    if (bytes instanceof Uint8Array && typeof root.Blob === 'function' && blob instanceof root.Blob && blob.size === bytes.byteLength) {
      sourceBlobs.set(bytes, blob);
    }
  }
  const blockPart = (block) => {
    const blob = sourceBlobs.get(block);
    return blob && blob.size === block.byteLength ? blob : block;
  };

  // The envelope's head: everything before its blocks.
  function envelopeHead(json, blocks) {
    const text = new root.TextEncoder().encode(json);
    const start = ENVELOPE_HEADER + 4 * blocks.length;
    const head = new Uint8Array(start + text.byteLength);
    const view = new DataView(head.buffer);
    for (let i = 0; i < ENVELOPE_MAGIC.length; i += 1) head[i] = ENVELOPE_MAGIC.charCodeAt(i);
    view.setUint32(8, text.byteLength, true);
    view.setUint32(12, blocks.length, true);
    blocks.forEach((block, i) => view.setUint32(ENVELOPE_HEADER + 4 * i, block.byteLength, true));
    head.set(text, start);
    return head;
  }

  // The envelope as bytes, or where the shell uploads Blobs (serve mode) as a Blob of its parts,
  // which spares one copy of the blocks.
  function byteEnvelope(json, blocks, asBlob) {
    const head = envelopeHead(json, blocks);
    if (asBlob) return new root.Blob([head, ...blocks.map(blockPart)]);
    const out = new Uint8Array(blocks.reduce((sum, block) => sum + block.byteLength, head.byteLength));
    out.set(head, 0);
    let at = head.byteLength;
    for (const block of blocks) {
      out.set(block, at);
      at += block.byteLength;
    }
    return out;
  }

  // Where the envelope's one block is a dropped file (serve mode): {body: the file as it stands,
  // head: the envelope's head in Base64, for "X-Tillerwise-Envelope-Head"}, as the browser sends
  // a file of its own sooner than a new Blob around it; null for anything else.
  const ENVELOPE_HEAD_HEADER_MAX = 16384;
  function fileEnvelope(json, blocks) {
    const blob = blocks.length === 1 ? sourceBlobs.get(blocks[0]) : null;
    if (!blob || blob.size !== blocks[0].byteLength || typeof root.btoa !== 'function') return null;
    const head = envelopeHead(json, blocks);
    if (4 * Math.ceil(head.byteLength / 3) > ENVELOPE_HEAD_HEADER_MAX) return null;
    return { body: blob, head: root.btoa(String.fromCharCode.apply(null, head)) };
  }

  // {value, blocks} of an envelope reply (blocks view the reply's bytes); null for anything else.
  function readByteEnvelope(command, reply) {
    if (!isBinary(reply)) return null;
    const bytes = toRequestBytes(reply);
    if (bytes.byteLength < ENVELOPE_HEADER || String.fromCharCode(...bytes.subarray(0, 8)) !== ENVELOPE_MAGIC) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const jsonLength = view.getUint32(8, true);
    const count = view.getUint32(12, true);
    let at = ENVELOPE_HEADER + 4 * count;
    const lengths = [];
    for (let i = 0; i < count && ENVELOPE_HEADER + 4 * i + 4 <= bytes.byteLength; i += 1) lengths.push(view.getUint32(ENVELOPE_HEADER + 4 * i, true));
    if (lengths.length !== count || lengths.reduce((sum, n) => sum + n, at + jsonLength) !== bytes.byteLength) {
      throw new TypeError(`${command} returned a malformed byte envelope`);
    }
    const value = JSON.parse(new root.TextDecoder().decode(bytes.subarray(at, at + jsonLength)));
    at += jsonLength;
    const blocks = lengths.map((length) => {
      const block = bytes.subarray(at, at + length);
      at += length;
      return block;
    });
    return { value, blocks };
  }

  // An imports command: binary byte fields cross in the envelope, anything else as JSON.
  function callImport(command, request) {
    const blocks = [];
    const json = JSON.stringify({ request }, (key, value) => {
      if (!isBinary(value)) return value;
      blocks.push(toRequestBytes(value));
      return [];
    });
    if (blocks.length === 0) return callNative(command, { request });
    const shell = shellOf();
    const asBlob = Boolean(shell && shell.transport === 'serve' && typeof root.Blob === 'function');
    const file = asBlob ? fileEnvelope(json, blocks) : null;
    const sent = file
      ? callNative(command, file.body, { headers: { 'x-tillerwise-envelope-head': file.head } })
      : callNative(command, byteEnvelope(json, blocks, asBlob));
    return sent.then((reply) => {
      const envelope = readByteEnvelope(command, reply);
      if (!envelope) return reply;
      const result = envelope.value;
      const outputs = result && Array.isArray(result.splitOutputs) ? result.splitOutputs : [];
      if (!result || typeof result !== 'object' || envelope.blocks.length !== 1 + outputs.length) {
        throw new TypeError(`${command} returned a malformed byte envelope`);
      }
      result.bytes = envelope.blocks[0];
      outputs.forEach((output, i) => {
        if (output && typeof output === 'object') output.bytes = envelope.blocks[i + 1];
      });
      return result;
    });
  }

  const imports = freezeGroup({
    rememberSourceBlob,
    parseSource: (request) => callImport('parse_import_source_native', request),
    // The same parse with each SW2 file it gives staged in the log cache: {result (byte fields
    // empty), stages, stageError, parseMs, stageMs}.
    parseSourceToStage: (request) => callImport('stage_import_source_native', request),
    inspectUniversalCsv: (request) => callImport('inspect_universal_csv_native', request),
    mergeSources: (request) => callImport('merge_import_sources_native', request),
    analyzeSw2Integrity: (request) => callImport('analyze_sw2_log_integrity_native', request),
  });

  const nativeCalculations = freezeGroup({
    computeCrossLogDerivedPacked: (request) => callNative('compute_crosslog_derived_packed', { request }),
    computeManeuverSideChangeCandidatesPacked: (request) => callNative('compute_maneuver_side_change_candidates_packed', { request }),
    computeManeuverRoundingsPacked: (request) => callNative('compute_maneuver_roundings_packed', { request }),
    computeManeuverSailGpTransitionsPacked: (request) => callNative('compute_maneuver_sailgp_transitions_packed', { request }),
    computeManeuverSailGpInvertTimingPacked: (request) => callNative('compute_maneuver_sailgp_invert_timing_packed', { request }),
    // The developer track benchmark's two commands exist in test builds only; elsewhere the
    // configuration read answers null (no run).
    getTrackBenchmarkConfig: () => callNative('get_track_benchmark_config', {}).catch((error) => {
      if (/^Command get_track_benchmark_config not found$/.test(error && error.message)) return null;
      throw error;
    }),
    writeTrackBenchmarkResult: (name, resultText) => callNative('write_track_benchmark_result', { name: text(name), text: text(resultText) }),
  });

  // [method, command, reply kind]
  const CORE_SESSION_METHODS = [
    ['manifestJson', 'core_session_host_manifest_json', 'json'],
    ['sailingClassRegistryJson', 'core_session_sailing_class_registry', 'json'],
    ['resolveSailingClassesJson', 'core_session_resolve_sailing_classes', 'json'],
    ['loadSnapshotJson', 'core_session_load_snapshot', 'json'],
    ['release', 'core_session_release', 'json'],
    ['sessionInfoJson', 'core_session_info', 'json'],
    ['logHandleForId', 'core_session_log_handle_for_id', 'json'],
    ['recomputeManeuversV1Json', 'core_session_recompute_maneuvers_v1_json', 'json'],
    ['readManeuverDetailV1Packed', 'core_session_read_maneuver_detail_v1_packed', 'bytes'],
    ['computeCrosslogDetachedPacked', 'core_session_compute_crosslog_detached_packed', 'bytes'],
    ['readSessionProjectionPacked', 'core_session_read_projection_packed', 'bytes'],
    ['readIncrementalProjectionPacked', 'core_session_read_incremental_projection_packed', 'bytes'],
    ['readProjectionSourcesPacked', 'core_session_read_projection_sources_packed', 'bytes'],
    ['prepareTrackWindowPayloadPacked', 'core_session_prepare_track_window_payload_packed', 'bytes'],
    ['prepareTrackWindowSceneSourcePacked', 'core_session_prepare_track_window_scene_source_packed', 'bytes'],
    ['readMetricsJson', 'core_session_read_metrics', 'json'],
    ['aggregateMetricsJson', 'core_session_aggregate_metrics', 'json'],
    ['buildTableWindowPayloadJson', 'core_session_build_table_window_payload', 'json'],
    ['buildTableExportDocumentJson', 'core_session_build_table_export_document', 'json'],
    ['buildExportDocumentJson', 'core_session_build_export_document', 'json'],
    ['inspectGraphTimesJson', 'core_session_inspect_graph_times', 'json'],
    ['buildVideoWindowPayloadJson', 'core_session_build_video_window_payload', 'json'],
    ['prepareXyWindowPayloadPacked', 'core_session_prepare_xy_window_payload_packed', 'bytes'],
    ['prepareCompassWindowJson', 'core_session_prepare_compass_window', 'json'],
    ['courseEditorJson', 'core_session_course_editor', 'json'],
    ['detectTuningRunsJson', 'core_session_detect_tuning_runs', 'json'],
    ['previewTuningRunJson', 'core_session_preview_tuning_run', 'json'],
    ['preparePolarWindowPayloadPacked', 'core_session_prepare_polar_window_payload_packed', 'bytes'],
    ['prepareStartWindowPayloadPacked', 'core_session_prepare_start_window_payload_packed', 'bytes'],
    ['prepareGraphWindowPayloadPacked', 'core_session_prepare_graph_window_payload_packed', 'bytes'],
    ['prepareManeuverTrackWindowPayloadPacked', 'core_session_prepare_maneuver_track_window_payload_packed', 'bytes'],
    ['prepareManeuverGraphWindowPayloadPacked', 'core_session_prepare_maneuver_graph_window_payload_packed', 'bytes'],
    ['buildBoatWindowPayloadJson', 'core_session_build_boat_window_payload', 'json'],
    ['buildBoxplotWindowPayloadJson', 'core_session_build_boxplot_window_payload', 'json'],
    ['buildDistributionWindowPayloadJson', 'core_session_build_distribution_window_payload', 'json'],
    ['buildValuesWindowPayloadJson', 'core_session_build_values_window_payload', 'json'],
    ['buildManeuversWindowPayloadJson', 'core_session_build_maneuvers_window_payload', 'json'],
    ['reduceManeuverSelectionJson', 'core_session_reduce_maneuver_selection', 'json'],
    ['reducePolarFilterStateJson', 'core_session_reduce_polar_filter_state', 'json'],
    ['buildSegmentsWindowPayloadJson', 'core_session_build_segments_window_payload', 'json'],
    ['buildRaceWindowPayloadJson', 'core_session_build_race_window_payload', 'json'],
    ['readAnalysisWindJson', 'core_session_read_analysis_wind', 'json'],
    ['prepareSelectionProjectionJson', 'core_session_prepare_selection_projection', 'json'],
    ['getSelectionResultJson', 'core_session_get_selection_result', 'json'],
    ['settleAnalysisWindJson', 'core_session_settle_analysis_wind', 'json'],
    ['applyAnalysisControlIntentJson', 'core_session_apply_analysis_control_intent', 'json'],
    ['computeAutoDerivedJson', 'core_session_compute_auto_derived', 'json'],
    ['calculateLegsJson', 'core_session_calculate_legs', 'json'],
    ['applyLinesRequestJson', 'core_session_apply_lines_request', 'json'],
    ['planRaceCutJson', 'core_session_plan_race_cut', 'json'],
    ['planVkxRaceCutJson', 'core_session_plan_vkx_race_cut', 'json'],
    ['cutSw2V4CacheEntryPacked', 'core_session_cut_sw2_v4_cache_entry_packed', 'bytes'],
    ['recomputeWindJson', 'core_session_recompute_wind', 'json'],
    ['applyMutationJson', 'core_session_apply_mutation', 'json'],
    ['applyAtomicMutationBatchJson', 'core_session_apply_atomic_mutation_batch', 'json'],
    ['applyAtomicMutationBatchPacked', 'core_session_apply_atomic_mutation_batch_packed', 'bytes'],
    ['readValueRegistryJson', 'core_session_read_value_registry', 'json'],
    ['planLocationCleanupJson', 'core_session_plan_location_cleanup', 'json'],
    ['detectOffsetMarksJson', 'core_session_detect_offset_marks', 'json'],
    ['analyzeLogIntegrityJson', 'core_session_analyze_log_integrity', 'json'],
    ['attachSw2V4CacheEntry', 'core_session_attach_sw2_v4_cache_entry_packed', 'bytes'],
  ];
  const RAW_BODY = new Set([
    'readManeuverDetailV1Packed', 'computeCrosslogDetachedPacked', 'readIncrementalProjectionPacked',
    'readProjectionSourcesPacked', 'applyAtomicMutationBatchPacked',
  ]);
  const NO_ARGUMENTS = new Set(['readSessionProjectionPacked', 'manifestJson', 'sailingClassRegistryJson', 'sessionInfoJson', 'release']);

  function coreSessionArguments(method, args) {
    if (RAW_BODY.has(method)) return toRequestBytes(args[0]);
    if (NO_ARGUMENTS.has(method)) return {};
    switch (method) {
      case 'loadSnapshotJson': return { snapshotJson: args[0] };
      case 'logHandleForId': return { logId: args[0] };
      case 'reduceManeuverSelectionJson':
      case 'reducePolarFilterStateJson': return { stateJson: args[0], actionJson: args[1] };
      case 'cutSw2V4CacheEntryPacked': {
        const { entryName, requestJson } = args[0] || {};
        return { entryName, requestJson };
      }
      case 'attachSw2V4CacheEntry': return args[0] === undefined || args[0] === null ? {} : args[0];
      default: return { requestJson: args[0] };
    }
  }

  const coreSessionMethods = {};
  for (const [method, command, kind] of CORE_SESSION_METHODS) {
    coreSessionMethods[method] = (...args) => {
      const body = coreSessionArguments(method, args);
      return kind === 'bytes' ? callNativeBinary(command, body) : callNative(command, body);
    };
  }
  const coreSession = freezeGroup(coreSessionMethods);

  const bridge = Object.freeze({
    contractName: 'TillerwiseDesktopBridge',
    contractVersion: 1,
    contractId: 'TillerwiseDesktopBridge/v1',
    runtime,
    diagnosticsConsent,
    events,
    incomingLogs,
    saves,
    fileDrops,
    media,
    updater,
    observability,
    cache,
    coreSession,
    hostApplication,
    imports,
    nativeCalculations,
    navigation,
  });

  Object.defineProperty(root, 'TillerwiseDesktopBridge', {
    value: bridge,
    enumerable: true,
    writable: false,
    configurable: false,
  });
})(typeof window !== 'undefined' ? window : globalThis);
