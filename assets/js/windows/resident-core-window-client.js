// The JSON windows' one road to the resident session: build the request, check its contract,
// run the adapter call through the page's window preparation, check the payload, drop answers a
// newer request overtook, and turn every failure into the window's own error payload.

const STALE = Object.freeze({ residentCoreStale: true });

export function isResidentCoreStalePayload(value) {
  return value === STALE || (value !== null && typeof value === 'object' && value.residentCoreStale === true);
}

const expectedVersion = (value) => {
  const n = Number(value);
  return Number.isFinite(n) && n >= 1 ? n : 1;
};

function checkContract(value, label, name, version) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error(`${label} must be an object`);
  if (value.contractName !== name || Number(value.contractVersion) !== version) {
    throw new Error(`${label} returned ${value.contractName || 'missing contract'}/v${value.contractVersion ?? '-'}`);
  }
}

function summary(payload, feature) {
  const parts = [];
  const count = (name, value) => parts.push(` ${name}=${Math.max(0, Number(value) || 0)}`);
  if (Array.isArray(payload.rows)) count('rows', payload.rows.length);
  if (Array.isArray(payload.detailRows)) count('detailRows', payload.detailRows.length);
  if (Array.isArray(payload.overallRows)) count('overallRows', payload.overallRows.length);
  if ('selectedCount' in payload) count('selected', payload.selectedCount);
  if ('selectedSampleCount' in payload) count('selectedSamples', payload.selectedSampleCount);
  if ('selectedSegmentCount' in payload) count('selectedSegments', payload.selectedSegmentCount);
  if (feature === 'boat' && Array.isArray(payload.rows)) {
    let finite = 0;
    for (const row of payload.rows) {
      for (const [name, value] of Object.entries(row ?? {})) {
        if (/^avg[A-Z_]/.test(name) && value !== null && value !== '' && Number.isFinite(Number(value))) finite += 1;
      }
    }
    parts.push(` finiteAverages=${finite}`);
  }
  if (typeof payload.emptyReason === 'string' && payload.emptyReason !== '') parts.push(` emptyReason=${payload.emptyReason}`);
  return parts.join('');
}

export function createResidentCoreWindowClient(options = {}) {
  const feature = String(options.feature ?? 'analysis').trim().toLowerCase() || 'analysis';
  const { invoke, buildRequest } = options;
  const adaptPayload = typeof options.adaptPayload === 'function' ? options.adaptPayload : (payload) => payload;
  const requestName = options.requestContractName ?? '';
  const payloadName = options.payloadContractName ?? '';
  const requestVersion = expectedVersion(options.requestContractVersion);
  const payloadVersion = expectedVersion(options.payloadContractVersion);
  const createErrorPayload = typeof options.createErrorPayload === 'function' ? options.createErrorPayload
    : (message) => ({ coreError: true, errorMessage: message });
  const scheduler = options.platformServices?.scheduler ?? options.scheduler;
  const emitter = typeof globalThis.createDebugTopicEmitter === 'function' && typeof options.appendDebugLog === 'function'
    ? globalThis.createDebugTopicEmitter(`${feature}.core`, options.appendDebugLog) : null;
  const log = (message, level = 'DEBUG', context) => {
    try {
      if (emitter) emitter(message, level, context);
      else options.appendDebugLog?.(`[${feature.toUpperCase()}][CORE] ${message}`, level, context);
    } catch {
      // logging cannot fail a window
    }
  };
  let active = 0;
  let disposed = false;
  let controller = null;

  const abortInFlight = () => {
    controller?.abort();
    controller = null;
  };

  async function request(input) {
    active += 1;
    const number = active;
    if (disposed) return STALE;
    abortInFlight();
    const own = typeof AbortController === 'function' ? new AbortController() : null;
    controller = own;
    const current = () => !disposed && active === number;
    try {
      if (typeof invoke !== 'function' || typeof buildRequest !== 'function') throw new Error('Resident Core window method is unavailable');
      const built = buildRequest(input);
      checkContract(built, `${feature} request`, requestName, requestVersion);
      const run = globalThis.runWindowPreparation;
      const task = () => invoke(built);
      const payload = typeof run === 'function'
        ? await run(task, { label: feature, scheduler, isCurrent: current, signal: own?.signal })
        : await task();
      checkContract(payload, `${feature} payload`, payloadName, payloadVersion);
      if (!current()) {
        log(`stage=drop_stale request=${number} active=${active}`);
        return STALE;
      }
      const adapted = adaptPayload(payload, input, built);
      if (adapted === null || typeof adapted !== 'object' || Array.isArray(adapted)) {
        throw new Error(`${feature} presentation adapter returned no payload`);
      }
      log(`stage=ready owner=native-core request=${number} modelRevision=${payload.modelRevision ?? payload.revisions?.modelRevision ?? 0} `
        + `selectionRevision=${payload.selectionRevision ?? payload.revisions?.selectionRevision ?? 0}${summary(payload, feature)}`);
      return adapted;
    } catch (error) {
      if (!current()) {
        log(`stage=drop_stale_failure request=${number} active=${active}`);
        return STALE;
      }
      const message = String(error?.message ?? error ?? 'unknown error').replace(/\s+/g, ' ').trim() || 'unknown error';
      log(`stage=prepare request=${number} error="${message}"`, 'ERROR', { error: message, diagnostic: { code: 'debug.error', stage: 'prepare' } });
      return createErrorPayload(message, input);
    } finally {
      if (controller === own) controller = null;
    }
  }

  return Object.freeze({
    request,
    invalidate: () => { active += 1; abortInFlight(); },
    dispose: () => { disposed = true; active += 1; abortInFlight(); },
  });
}
