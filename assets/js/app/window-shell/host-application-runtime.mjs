// The page's one owner of the host application: loads it with the workspace registry and the
// stored snapshot, sends its commands one at a time, keeps and stores the latest snapshot, and
// projects the host's normalised frames to and from the window shell's percentage layout.
import { migrateLegacySettings, readJsonObject } from './host-settings-migration.mjs';

const COMMAND_CONTRACT = 'TillerwiseHostCommand';
const COMMAND_VERSION = 4;
const SNAPSHOT_CONTRACT = 'TillerwiseHostSnapshot';
const SNAPSHOT_VERSION = 4;
const TRANSITION_CONTRACT = 'TillerwiseHostTransition';
const RUNTIME_STATE_CONTRACT = 'TillerwiseHostRuntimeState';
const REGISTRY_CONTRACT = 'TillerwiseWorkspaceHostProjection';
const REGISTRY_VERSION = 9;
const FREEFORM_PROFILE = 'desktop-freeform';
const FRAME_EPSILON = 1e-9;
const LEGACY_OFFLINE_KEY = 'tiw:offlineSettingsSnapshot:v1';
const LEGACY_OFFLINE_TOGGLES = Object.freeze([
  'showStart', 'showEvents', 'showPolar', 'showGraph', 'showTable', 'showValues', 'showRace', 'showButtons',
  'showBoxplot', 'showDistribution', 'showSegments', 'showXY', 'showBoat', 'showManeuversSummaryWindow',
  'showDebug', 'showTrackNew',
]);

// Effects that the operation loop acts on, with the outcome it advances with.
const EFFECT_OUTCOMES = Object.freeze({
  'acquire-source': 'source-acquired',
  'read-source': 'source-read',
  'core-attach': 'attached',
  'core-detach': 'detached',
  'present-basic-display': 'basic-display-presented',
  'initialize-analysis': 'analysis-initialized',
  'persist-catalogue': 'catalogue-persisted',
  'refresh-workspace': 'workspace-refreshed',
});
const CATALOGUE_OUTCOMES = Object.freeze({
  stage: 'staged', verify: 'verified', commit: 'committed', rollback: 'rollback-completed',
});

const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const errorText = (error) => (error && error.message ? error.message : String(error));
const finiteOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

function parseJsonAnswer(answer) {
  if (typeof answer === 'string') return JSON.parse(answer);
  return answer;
}

// The window shell's layout of the active profile of `snapshot`.
export function webLayoutFromSnapshot(snapshot, descriptors, version) {
  const profiles = snapshot && snapshot.workspace && isObject(snapshot.workspace.profiles) ? snapshot.workspace.profiles : {};
  const profile = profiles[snapshot && snapshot.activeProfile] || { panels: {} };
  const panels = isObject(profile.panels) ? profile.panels : {};
  const windows = {};
  const toggles = {};
  const ranked = [];
  for (const descriptor of descriptors) {
    const panel = panels[descriptor.surfaceId];
    if (!isObject(panel)) continue;
    const frame = isObject(panel.frame) ? panel.frame : {};
    const zIndex = finiteOr(panel.zIndex, 1);
    windows[descriptor.windowId] = {
      left: finiteOr(frame.x, 0) * 100,
      top: finiteOr(frame.y, 0) * 100,
      width: finiteOr(frame.width, 1) * 100,
      height: finiteOr(frame.height, 1) * 100,
      zIndex,
    };
    toggles[descriptor.toggleId] = panel.isVisible === true;
    ranked.push({ id: descriptor.windowId, zIndex, order: ranked.length });
  }
  ranked.sort((a, b) => a.zIndex - b.zIndex || a.order - b.order);
  return { version, windows, toggles, zOrder: ranked.map((entry) => entry.id), savedAt: Date.now() };
}

// The host's panel patches and frame commits for a window-shell layout (older layouts read as
// they were written).
export function planLayoutSync(layout, snapshot, descriptors, profile, viewport) {
  const profiles = snapshot && snapshot.workspace && isObject(snapshot.workspace.profiles) ? snapshot.workspace.profiles : {};
  const hostPanels = profiles[profile] && isObject(profiles[profile].panels) ? profiles[profile].panels : {};
  const toggles = isObject(layout.toggles) ? { ...layout.toggles } : {};
  const windows = isObject(layout.windows) ? { ...layout.windows } : {};
  if (!('showLines' in toggles) && typeof toggles.showEvents === 'boolean') toggles.showLines = toggles.showEvents;
  if (!windows.linesWindow && windows.eventsWindow) windows.linesWindow = windows.eventsWindow;
  const zOrder = (Array.isArray(layout.zOrder) ? layout.zOrder : []).map((id) => (id === 'eventsWindow' ? 'linesWindow' : id));
  const panels = {};
  const commits = [];
  for (const descriptor of descriptors) {
    const patch = {};
    if (descriptor.toggleId in toggles) patch.isVisible = toggles[descriptor.toggleId] === true;
    const record = windows[descriptor.windowId];
    let rank = 0;
    if (isObject(record)) {
      const width = clamp(finiteOr(record.width, 0) || 100, 1, 100) / 100;
      const height = clamp(finiteOr(record.height, 0) || 100, 1, 100) / 100;
      const x = clamp(finiteOr(record.left, 0) / 100, 0, 1 - width);
      const y = clamp(finiteOr(record.top, 0) / 100, 0, 1 - height);
      const position = zOrder.indexOf(descriptor.windowId);
      rank = position >= 0 ? position + 1 : Math.max(1, Math.round(finiteOr(record.zIndex, 1)));
      patch.zIndex = rank;
      const hostFrame = hostPanels[descriptor.surfaceId] && isObject(hostPanels[descriptor.surfaceId].frame)
        ? hostPanels[descriptor.surfaceId].frame : null;
      const frame = { x, y, width, height };
      const differs = (key) => !hostFrame || Math.abs(finiteOr(hostFrame[key], NaN) - frame[key]) > FRAME_EPSILON
        || !Number.isFinite(hostFrame[key]);
      if (!hostFrame || ['x', 'y', 'width', 'height'].some(differs)) {
        const resized = !hostFrame || differs('width') || differs('height');
        commits.push({
          rank,
          command: {
            type: 'commit-final-workspace-frame',
            surfaceId: descriptor.surfaceId,
            profile,
            operationType: resized ? 'resize' : 'move',
            proposedNormalizedFrame: frame,
            hostMeasuredNormalizedSafeBounds: { x: 0, y: 0, width: 1, height: 1 },
            hostMeasuredViewportSize: viewport,
            hostMeasuredChromeHeight: 0,
          },
        });
      }
    }
    if (Object.keys(patch).length > 0) panels[descriptor.surfaceId] = patch;
  }
  commits.sort((a, b) => a.rank - b.rank);
  return {
    profileCommand: { type: 'apply-workspace-profile', profile, panels },
    frameCommands: commits.map((entry) => entry.command),
  };
}

function normalizedIds(ids) {
  const seen = new Set();
  const out = [];
  for (const id of Array.isArray(ids) ? ids : []) {
    const trimmed = String(id === undefined || id === null ? '' : id).trim();
    if (trimmed === '' || seen.has(trimmed)) continue;
    seen.add(trimmed);
    out.push(trimmed);
  }
  return out;
}

export async function createHostApplicationRuntime(options = {}) {
  const {
    capability,
    storage = null,
    fetchImpl = typeof fetch === 'function' ? fetch.bind(globalThis) : null,
    registryUrl = new URL('./workspace-host-projection-v7.json', import.meta.url).href,
    snapshotKey = 'tiw:hostSnapshot:v1',
    legacyLayoutKey = 'tiw:windowLayout:v1',
    debugLog = () => {},
    settingsEditing = null,
    applicationRead = null,
    viewportSize = () => ({
      width: typeof window !== 'undefined' && window.innerWidth ? window.innerWidth : 1000,
      height: typeof window !== 'undefined' && window.innerHeight ? window.innerHeight : 1000,
    }),
  } = options;

  const log = (message, level) => {
    try {
      debugLog(message, level);
    } catch {
      // a failing sink never stops the runtime
    }
  };

  const operations = ['load', 'dispatch', 'snapshot', 'runtimeState'];
  if (!capability || operations.some((name) => typeof capability[name] !== 'function')) {
    throw new Error('Host application capability is unavailable or incomplete');
  }
  if (typeof fetchImpl !== 'function') throw new Error('Host application registry fetch is unavailable');
  if (settingsEditing && typeof applicationRead !== 'function') {
    throw new Error('Host application settings editing requires the application read service');
  }

  const response = await fetchImpl(registryUrl);
  if (!response || !response.ok) {
    throw new Error(`Host application registry failed to load (${response && response.status ? response.status : 'unknown'})`);
  }
  const registryText = await response.text();
  let registry;
  try {
    registry = JSON.parse(registryText);
  } catch {
    registry = null;
  }
  if (!registry || registry.contractName !== REGISTRY_CONTRACT || registry.contractVersion !== REGISTRY_VERSION) {
    throw new Error('Host application registry contract is incompatible');
  }
  const descriptors = (Array.isArray(registry.surfaces) ? registry.surfaces : [])
    .filter((surface) => surface && surface.web && surface.web.windowId && surface.web.toggleId)
    .map((surface) => Object.freeze({ surfaceId: surface.id, windowId: surface.web.windowId, toggleId: surface.web.toggleId, surface }));
  const layoutVersion = finiteOr(registry.sourceContractVersion, 9);
  const targetProfile = () => (Array.isArray(registry.profiles) && registry.profiles.includes(FREEFORM_PROFILE)
    ? FREEFORM_PROFILE : snapshot.activeProfile);

  let snapshot = null;
  let runtimeState = null;
  let webLayout = null;
  let queue = Promise.resolve();
  let pendingWebLayout = null;
  let syncScheduled = false;
  const fleetRoleSubscribers = new Set();
  const layoutSubscribers = new Set();

  const persistSnapshot = () => {
    if (storage) storage.setItem(snapshotKey, JSON.stringify(snapshot));
  };
  const rebuildLayout = () => {
    webLayout = webLayoutFromSnapshot(snapshot, descriptors, layoutVersion);
  };
  const fleetRevision = () => finiteOr(runtimeState && runtimeState.fleetRoles && runtimeState.fleetRoles.revision, 0);

  function checkTransition(answer) {
    let transition;
    try {
      transition = parseJsonAnswer(answer);
    } catch {
      transition = null;
    }
    if (!isObject(transition) || transition.contractName !== TRANSITION_CONTRACT || !isObject(transition.state)
      || !isObject(transition.runtimeState)) {
      throw new Error('Host application returned an incompatible transition');
    }
    return transition;
  }

  async function dispatchNow(fields) {
    const previousSnapshot = snapshot;
    const previousRevision = fleetRevision();
    const command = { contractName: COMMAND_CONTRACT, contractVersion: COMMAND_VERSION, ...fields };
    const transition = checkTransition(await capability.dispatch(JSON.stringify(command)));
    snapshot = transition.state;
    runtimeState = transition.runtimeState;
    rebuildLayout();
    const effects = Array.isArray(transition.effects) ? transition.effects : [];
    if (effects.some((effect) => effect && effect.type === 'persist-snapshot')) {
      try {
        persistSnapshot();
      } catch (error) {
        if (fields.type === 'commit-feature-settings') {
          const featureId = fields.featureId;
          const previous = featureId === 'picker'
            ? previousSnapshot && previousSnapshot.pickerState
            : previousSnapshot && previousSnapshot.featureSettings && previousSnapshot.featureSettings.entries
              && previousSnapshot.featureSettings.entries[featureId] && previousSnapshot.featureSettings.entries[featureId].value;
          const undo = previous !== undefined && previous !== null
            ? { ...fields, value: previous }
            : { type: 'restore-feature-settings-defaults', featureId };
          const answer = checkTransition(await capability.dispatch(JSON.stringify({
            contractName: COMMAND_CONTRACT, contractVersion: COMMAND_VERSION, ...undo,
          })));
          snapshot = answer.state;
          runtimeState = answer.runtimeState;
          rebuildLayout();
        }
        throw error;
      }
    }
    if (fleetRevision() !== previousRevision) {
      for (const subscriber of Array.from(fleetRoleSubscribers)) {
        try {
          subscriber(copy(runtimeState.fleetRoles), copy(transition));
        } catch {
          // a subscriber's failure is its own
        }
      }
    }
    return transition;
  }

  function enqueueJob(label, job) {
    const run = queue.then(job);
    queue = run.catch((error) => {
      log(`[host-application] command failed type=${label} error=${errorText(error)}`, 'WARN');
    });
    return run;
  }

  const enqueue = (fields) => enqueueJob(fields && fields.type, () => dispatchNow(fields));

  async function syncWebLayoutNow(layout) {
    const plan = planLayoutSync(layout, snapshot, descriptors, targetProfile(), viewport());
    await dispatchNow(plan.profileCommand);
    for (const command of plan.frameCommands) await dispatchNow(command);
    persistSnapshot();
    rebuildLayout();
    return webLayout;
  }

  function viewport() {
    const size = viewportSize() || {};
    return {
      width: Math.max(1, finiteOr(size.width, 1000) || 1000),
      height: Math.max(1, finiteOr(size.height, 1000) || 1000),
    };
  }

  function scheduleLayoutSync() {
    if (syncScheduled) return;
    syncScheduled = true;
    const job = async () => {
      try {
        while (pendingWebLayout) {
          const layout = pendingWebLayout;
          pendingWebLayout = null;
          await syncWebLayoutNow(layout);
        }
      } catch (error) {
        log(`[host-application] layout sync failed error=${errorText(error)}`, 'WARN');
      } finally {
        syncScheduled = false;
        if (pendingWebLayout) {
          scheduleLayoutSync();
        } else {
          // The window shell redraws from the host's layout (the host may have adjusted frames).
          for (const subscriber of Array.from(layoutSubscribers)) {
            try {
              subscriber(copy(webLayout));
            } catch {
              // a subscriber's failure is its own
            }
          }
        }
      }
    };
    queue = queue.then(job, job);
  }

  // ---- loading ------------------------------------------------------------------------------
  let storedSnapshot = null;
  if (storage) {
    try {
      storedSnapshot = storage.getItem(snapshotKey);
    } catch {
      storedSnapshot = null;
    }
    if (storedSnapshot === undefined) storedSnapshot = null;
  }
  let loadedAnswer;
  try {
    loadedAnswer = await capability.load(registryText, storedSnapshot);
  } catch (error) {
    if (storedSnapshot === null) throw error;
    loadedAnswer = await capability.load(registryText, null);
    try {
      storage.removeItem(snapshotKey);
    } catch {
      // the next write replaces it
    }
    log(`[host-application] discarded incompatible persisted snapshot error=${errorText(error)}`, 'WARN');
    storedSnapshot = null;
  }
  let loaded;
  try {
    loaded = parseJsonAnswer(loadedAnswer);
  } catch {
    loaded = null;
  }
  if (!isObject(loaded) || loaded.contractName !== SNAPSHOT_CONTRACT || loaded.contractVersion !== SNAPSHOT_VERSION) {
    throw new Error('Host application returned an incompatible snapshot');
  }
  snapshot = loaded;
  let state;
  try {
    state = parseJsonAnswer(await capability.runtimeState());
  } catch (error) {
    if (error instanceof SyntaxError) state = null;
    else throw error;
  }
  if (!isObject(state) || state.contractName !== RUNTIME_STATE_CONTRACT || state.contractVersion !== 1) {
    throw new Error('Host application returned an incompatible runtime state');
  }
  runtimeState = state;
  rebuildLayout();
  const hadStoredSnapshot = storedSnapshot !== null;

  if (!hadStoredSnapshot) {
    const legacyLayout = readJsonObject(storage, legacyLayoutKey);
    if (legacyLayout) {
      await syncWebLayoutNow(legacyLayout);
      storage.removeItem(legacyLayoutKey);
      log(`[host-application] migrated ${legacyLayoutKey} to TillerwiseHostSnapshot v4`, 'INFO');
    } else {
      const offline = readJsonObject(storage, LEGACY_OFFLINE_KEY);
      if (offline) {
        const layout = webLayoutFromSnapshot(snapshot, descriptors, layoutVersion);
        let copied = 0;
        for (const field of LEGACY_OFFLINE_TOGGLES) {
          if (typeof offline[field] === 'boolean') {
            layout.toggles[field] = offline[field];
            copied += 1;
          }
        }
        if (typeof offline.showBoat !== 'boolean') {
          const boat = readJsonObject(storage, 'tiw:boatScreen:v1');
          if (boat && typeof boat.visible === 'boolean') {
            layout.toggles.showBoat = boat.visible;
            copied += 1;
          }
        }
        if (copied > 0) {
          await syncWebLayoutNow(layout);
          log('[host-application] projected legacy offline window visibility into TillerwiseHostSnapshot v4', 'INFO');
        }
      }
    }
  }
  await migrateLegacySettings({
    storage,
    snapshot: () => snapshot,
    read: (featureId) => readCommittedFeatureSettings(featureId),
    commit: (featureId, contractName, contractVersion, value) => dispatchNow({
      type: 'commit-feature-settings', featureId, settingsContractName: contractName, settingsContractVersion: contractVersion, value,
    }),
    log,
  });
  rebuildLayout();
  persistSnapshot();

  // The settings panels' families: each reads its committed value (else the host's defaults),
  // previews into the runtime and persists through the queue.
  const settingsPreview = new Map();
  const editActive = () => Boolean(settingsEditing && settingsEditing.isActive());
  const editOwns = (featureId) => editActive() && settingsEditing.hasOwner(featureId);
  if (settingsEditing) {
    const policy = applicationRead('settings-edit-policy', {}) || {};
    const families = (Array.isArray(policy.families) ? policy.families : [])
      .filter((family) => family && typeof family.id === 'string' && family.id !== '')
      .map((family) => ({ id: family.id, contractName: family.contractName, contractVersion: family.contractVersion }));
    families.push({ id: 'picker', contractName: policy.pickerContractName, contractVersion: policy.pickerContractVersion });
    for (const family of families) {
      const read = () => {
        const committed = readCommittedFeatureSettings(family.id);
        if (committed !== null) return committed;
        const defaults = applicationRead('settings-policy', { featureId: family.id, action: 'restore' });
        return copy(defaults && defaults.value !== undefined ? defaults.value : null);
      };
      settingsEditing.registerOwner({
        id: family.id,
        read,
        preview: (value) => settingsPreview.set(family.id, copy(value)),
        persist: (value) => enqueue({
          type: 'commit-feature-settings',
          featureId: family.id,
          settingsContractName: family.contractName,
          settingsContractVersion: finiteOr(family.contractVersion, 0),
          value: value === undefined || value === null ? {} : value,
        }),
      });
      settingsPreview.set(family.id, read());
    }
  }

  // ---- the runtime's operations ---------------------------------------------------------------
  function readFeatureSettings(featureId) {
    if (editActive() && settingsPreview.has(featureId)) return copy(settingsPreview.get(featureId));
    return readCommittedFeatureSettings(featureId);
  }

  function stagedAnswer() {
    return Promise.resolve({ state: copy(snapshot), effects: [], runtimeState: copy(runtimeState) });
  }

  function readCommittedFeatureSettings(featureId) {
    if (featureId === 'picker') return copy(snapshot.pickerState === undefined ? null : snapshot.pickerState);
    const entries = snapshot.featureSettings && snapshot.featureSettings.entries;
    const entry = entries && entries[featureId];
    return entry && entry.applied === true ? copy(entry.value) : null;
  }

  function commitFeatureSettings(featureId, contractName, contractVersion, value) {
    if (editOwns(featureId)) {
      settingsEditing.stage(featureId, value === undefined || value === null ? {} : value);
      return stagedAnswer();
    }
    return enqueue({
      type: 'commit-feature-settings',
      featureId,
      settingsContractName: contractName,
      settingsContractVersion: finiteOr(contractVersion, 0),
      value: value === undefined || value === null ? {} : value,
    });
  }

  function updateFeatureSettings(featureId, contractName, contractVersion, update) {
    if (typeof update !== 'function') return Promise.reject(new Error('Feature settings updater is required'));
    if (editOwns(featureId)) {
      try {
        settingsEditing.stage(featureId, update(readFeatureSettings(featureId) || {}));
      } catch (error) {
        return Promise.reject(error);
      }
      return stagedAnswer();
    }
    const run = queue.then(() => {
      const current = readFeatureSettings(featureId) || {};
      return dispatchNow({
        type: 'commit-feature-settings',
        featureId,
        settingsContractName: contractName,
        settingsContractVersion: finiteOr(contractVersion, 0),
        value: update(copy(current)),
      });
    });
    queue = run.catch((error) => {
      log(`[host-application] feature settings update failed feature=${featureId} error=${errorText(error)}`, 'WARN');
    });
    return run;
  }

  async function executeApplicationOperation(request, adapter) {
    if (typeof adapter !== 'function') throw new Error('Application session effect adapter is required');
    const given = request || {};
    const operationId = String(given.operationId || '').trim();
    const operationType = String(given.operationType || '').trim();
    const itemIds = normalizedIds(given.itemIds);
    const begin = {
      type: 'begin-application-operation', operationId, operationType, itemIds, attachAfterCommit: given.attachAfterCommit !== false,
    };
    if (given.progressiveDisplay === true) begin.progressiveDisplay = true;
    let transition = await enqueue(begin);
    log(`[application-session] begin operationId=${operationId} type=${operationType} items=${itemIds.length}`, 'INFO');
    for (;;) {
      const effects = Array.isArray(transition.effects) ? transition.effects : [];
      const effect = effects.find((e) => e && (e.type in EFFECT_OUTCOMES || e.type === 'catalogue-transaction'));
      if (!effect) {
        const operation = snapshot.applicationSession && snapshot.applicationSession.operation;
        log(`[application-session] settled operationId=${operationId} phase=${(operation && operation.phase) || 'unknown'} `
          + `successes=${operation && Array.isArray(operation.successfulItems) ? operation.successfulItems.length : 0} `
          + `failures=${operation && Array.isArray(operation.failures) ? operation.failures.length : 0}`, 'INFO');
        return copy(snapshot.applicationSession === undefined ? null : snapshot.applicationSession);
      }
      const itemLabel = effect.itemId || '-';
      log(`[application-session] effect operationId=${operationId} type=${effect.type} itemId=${itemLabel}`, 'DEBUG');
      try {
        const result = await adapter(copy(effect));
        const advance = {
          type: 'advance-application-operation',
          operationId,
          outcome: effect.type === 'catalogue-transaction' ? CATALOGUE_OUTCOMES[effect.action] : EFFECT_OUTCOMES[effect.type],
        };
        if (effect.itemId !== undefined) advance.itemId = effect.itemId;
        if (result && result.logId !== undefined && result.logId !== null) advance.logId = String(result.logId);
        if (result && Array.isArray(result.logIds)) advance.logIds = normalizedIds(result.logIds);
        transition = await enqueue(advance);
      } catch (error) {
        log(`[application-session] adapter_failed operationId=${operationId} type=${effect.type} itemId=${itemLabel} `
          + `error=${errorText(error)}`, 'WARN');
        const fail = {
          type: 'fail-application-operation',
          operationId,
          failure: {
            itemId: effect.itemId || 'operation',
            code: (error && error.code) || 'adapter-failed',
            message: (error && error.message) || 'Application adapter failed',
            recoverable: !(error && error.recoverable === false),
          },
        };
        if (effect.itemId !== undefined) fail.itemId = effect.itemId;
        transition = await enqueue(fail);
      }
    }
  }

  function fleetRoles() {
    return runtimeState && isObject(runtimeState.fleetRoles) ? runtimeState.fleetRoles : null;
  }

  return Object.freeze({
    contractName: 'TillerwiseHostApplicationRuntime',
    contractVersion: 4,
    hadStoredSnapshot,
    dispatch: (fields) => enqueue(fields),
    flush: () => queue,
    snapshot: () => copy(snapshot),
    readCurrentState: () => copy(webLayout),
    writeCurrentState(layout) {
      if (!isObject(layout)) return false;
      webLayout = copy(layout);
      pendingWebLayout = copy(layout);
      scheduleLayoutSync();
      return true;
    },
    subscribeWebLayout(subscriber) {
      if (typeof subscriber !== 'function') throw new Error('Layout subscriber is required');
      layoutSubscribers.add(subscriber);
      return () => layoutSubscribers.delete(subscriber);
    },
    readFeatureSettings,
    commitFeatureSettings,
    updateFeatureSettings,
    restoreFeatureSettingsDefaults: (featureId) => enqueue({ type: 'restore-feature-settings-defaults', featureId }),
    readApplicationSession: () => copy(snapshot.applicationSession === undefined ? null : snapshot.applicationSession),
    executeApplicationOperation,
    dispatchOpenPreflight: (fields) => enqueue(fields),
    readFleetRoleSession: () => copy(fleetRoles()),
    readFleetRoleScope() {
      const roles = fleetRoles();
      if (!roles) return null;
      const list = (value) => (Array.isArray(value) ? copy(value) : []);
      return {
        contractName: 'TillerwiseFleetRoleScope',
        contractVersion: 1,
        revision: finiteOr(roles.revision, 0),
        assignments: copy(roles.assignments === undefined ? {} : roles.assignments),
        watchOrder: list(roles.watchOrder),
        focusOrder: list(roles.focusOrder),
        primaryFocusLogId: roles.primaryFocusLogId ? String(roles.primaryFocusLogId) : null,
      };
    },
    setFleetRole: (logId, role) => enqueue({ type: 'set-fleet-role', logId: String(logId === undefined || logId === null ? '' : logId).trim(), role }),
    setFleetRoles: (logIds, role) => enqueue({ type: 'set-fleet-roles', logIds: normalizedIds(logIds), role }),
    makePrimaryFocus: (logId) => enqueue({ type: 'make-primary-focus', logId }),
    resetFleetRoles: () => enqueue({ type: 'reset-fleet-roles' }),
    subscribeFleetRoles(subscriber) {
      if (typeof subscriber !== 'function') throw new Error('Fleet Role subscriber is required');
      fleetRoleSubscribers.add(subscriber);
      return () => fleetRoleSubscribers.delete(subscriber);
    },
    getFleetRolePolicy: () => copy(registry.fleetRoles === undefined ? null : registry.fleetRoles),
    getFleetRoleConsumerSurfaceIds: () => copy(registry.fleetRoles && Array.isArray(registry.fleetRoles.consumerSurfaceIds)
      ? registry.fleetRoles.consumerSurfaceIds : []),
    getFleetRoleConsumerDescriptors: () => copy((registry.surfaces || [])
      .filter((surface) => surface && surface.fleetRolePolicy && surface.fleetRolePolicy.consumes === true)),
    getSurfaceDescriptors: () => descriptors.map((d) => ({ surfaceId: d.surfaceId, windowId: d.windowId, toggleId: d.toggleId })),
  });
}
