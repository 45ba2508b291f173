// Fleet roles in the page: the role, badge and painting order of each log from the host
// runtime's fleet-role scope, and the adapter that puts the scope into every analysis request
// that consumes it and refuses a payload computed for an older scope.

export const FLEET_ROLES = Object.freeze(['normal', 'watch', 'focus', 'hidden']);
export const FLEET_ROLE_PRESENTATION = Object.freeze({
  normal: Object.freeze({ label: 'Normal', icon: '\u25CB', emphasis: 'standard', painterLayer: 0 }),
  watch: Object.freeze({ label: 'Watch', icon: '\u25C9', emphasis: 'moderate', painterLayer: 1 }),
  focus: Object.freeze({ label: 'Focus', icon: '\u2605', emphasis: 'strong', painterLayer: 2 }),
  hidden: Object.freeze({ label: 'Hidden', icon: '\u2298', emphasis: 'suppressed', painterLayer: -1 }),
});
const SCOPE_CONTRACT = 'TillerwiseFleetRoleScope';

export function normalizeFleetRole(value) {
  const text = String(value === undefined || value === null ? '' : value).trim().toLowerCase();
  if (!FLEET_ROLES.includes(text)) throw new Error(`Unknown Fleet Role: ${text === '' ? 'missing' : String(value).trim()}`);
  return text;
}

function distinctIds(ids) {
  const seen = new Set();
  const out = [];
  for (const id of Array.isArray(ids) ? ids : []) {
    const trimmed = String(id === undefined || id === null ? '' : id).trim();
    if (trimmed !== '' && !seen.has(trimmed)) {
      seen.add(trimmed);
      out.push(trimmed);
    }
  }
  return out;
}

export function createFleetRoleRuntime({ hostApplication, getOpenRuntimeEntries = () => [], getLabel = null } = {}) {
  if (!hostApplication || ['readFleetRoleScope', 'setFleetRole', 'setFleetRoles'].some((name) => typeof hostApplication[name] !== 'function')) {
    throw new Error('Fleet Roles require the shared HostApplication owner');
  }
  const scope = () => hostApplication.readFleetRoleScope() || {
    contractName: SCOPE_CONTRACT, contractVersion: 1, revision: 0, assignments: {}, watchOrder: [], focusOrder: [], primaryFocusLogId: null,
  };
  const roleOf = (current, logId) => {
    const assignments = current.assignments || {};
    const assigned = Array.isArray(assignments)
      ? (assignments.find((a) => a && a.logId === logId) || {}).role
      : assignments[logId];
    return FLEET_ROLES.includes(assigned) ? assigned : 'normal';
  };
  const badge = (role) => {
    if (role !== 'watch' && role !== 'focus') return null;
    const { label, icon } = FLEET_ROLE_PRESENTATION[role];
    return { role, label, icon, text: `${icon} ${label}` };
  };
  function painterOrder(current, logId) {
    const role = roleOf(current, logId);
    const watch = Array.isArray(current.watchOrder) ? current.watchOrder : [];
    const focus = Array.isArray(current.focusOrder) ? current.focusOrder : [];
    if (role === 'watch') return watch.includes(logId) ? watch.indexOf(logId) + 1 : 1;
    if (role === 'focus') return watch.length + (focus.includes(logId) ? focus.indexOf(logId) + 1 : 1);
    return 0;
  }
  const labelFor = (entry) => {
    if (typeof getLabel === 'function') return getLabel(entry);
    return entry.teamName || entry.logName || entry.logId || 'Unnamed';
  };
  return Object.freeze({
    contractName: 'TillerwiseFleetRoleRuntime',
    contractVersion: 1,
    getScope: scope,
    getRoleForLogId: (logId) => roleOf(scope(), String(logId)),
    getPassiveBadgeForRole: (role) => badge(role),
    getPassiveBadgeForLogId: (logId) => badge(roleOf(scope(), String(logId))),
    isHiddenLogId: (logId) => roleOf(scope(), String(logId)) === 'hidden',
    getPainterOrderForLogId: (logId) => painterOrder(scope(), String(logId)),
    sortLogIdsByPainterPriority(logIds) {
      const current = scope();
      const ids = distinctIds(logIds);
      const byRole = (role) => ids.filter((id) => roleOf(current, id) === role);
      const ordered = (role) => byRole(role).sort((a, b) => painterOrder(current, a) - painterOrder(current, b));
      return [...byRole('normal'), ...ordered('watch'), ...ordered('focus')];
    },
    getEditorRows() {
      const current = scope();
      const rows = [];
      for (const entry of Array.isArray(getOpenRuntimeEntries()) ? getOpenRuntimeEntries() : []) {
        const id = String((entry && (entry.logId || (entry.catalogEntry && entry.catalogEntry.logId))) || '').trim();
        if (id === '') continue;
        rows.push({ logId: id, label: labelFor({ ...(entry.catalogEntry || {}), ...entry, logId: id }), role: roleOf(current, id), isPrimaryFocus: current.primaryFocusLogId === id });
      }
      return rows;
    },
    setRole: (logId, role) => hostApplication.setFleetRole(logId, normalizeFleetRole(role)),
    setRoles: (logIds, role) => hostApplication.setFleetRoles(distinctIds(logIds), normalizeFleetRole(role)),
    makePrimaryFocus: (logId) => hostApplication.makePrimaryFocus(logId),
    reset: () => hostApplication.resetFleetRoles(),
    subscribe: (subscriber) => hostApplication.subscribeFleetRoles(subscriber),
  });
}

export function isIndependentReportRequest(request) {
  const purpose = request && (request.purpose !== undefined ? request.purpose : request.renderPurpose);
  return typeof purpose === 'string' && purpose.trim().toLowerCase() === 'report';
}

class FleetRoleStalePayloadError extends Error {
  constructor(message, requestedRevision, currentRevision) {
    super(message);
    this.name = 'FleetRoleStalePayloadError';
    this.requestedRevision = requestedRevision;
    this.currentRevision = currentRevision;
  }
}

function consumingMethods(policy, operations) {
  if (!policy || policy.contractName !== 'TillerwiseFleetRolePolicy' || policy.contractVersion !== 1) {
    throw new Error('Fleet Role Core request adapter requires the registry policy');
  }
  const ids = Array.isArray(policy.consumerCoreOperationIds) ? policy.consumerCoreOperationIds : [];
  if (ids.length === 0 || new Set(ids).size !== ids.length) throw new Error('Fleet Role registry policy requires unique Core consumer operations');
  return new Set(ids.map((id) => {
    const operation = operations.find((op) => op && op.id === id);
    if (!operation) throw new Error(`Unknown Fleet Role Core operation ${id}`);
    return String(operation.methodName).replace(/Json$/, '');
  }));
}

// Adds the scope to a consuming request; answers the request and a check for its result.
export function injectFleetRoleScope(method, request, getScope, consuming) {
  const base = method.replace(/Json$/, '');
  if (!consuming.has(base) || isIndependentReportRequest(request)) return { request, check: (result) => result };
  const scope = getScope();
  if (!scope || scope.contractName !== SCOPE_CONTRACT) throw new Error(`Fleet Role consumer ${method} requires a normalized scope`);
  const requested = Number.isFinite(scope.revision) ? scope.revision : 0;
  const check = (result) => {
    const now = getScope();
    const current = now && Number.isFinite(now.revision) ? now.revision : 0;
    if (current !== requested) {
      throw new FleetRoleStalePayloadError(`Fleet Role payload is stale (requested ${requested}, current ${current})`, requested, current);
    }
    const carried = [result, result && result.payload, result && result.metadata]
      .map((holder) => holder && typeof holder === 'object' ? holder.fleetRoleRevision : undefined)
      .find((value) => value !== undefined);
    if (typeof carried === 'number' && Number.isFinite(carried) && carried !== requested) {
      throw new FleetRoleStalePayloadError(`Fleet Role payload revision mismatch (payload ${carried}, requested ${requested})`, requested, carried);
    }
    return result;
  };
  return { request: { ...(request || {}), fleetRoleScope: scope }, check };
}

export function createFleetRoleCoreRequestInjector({ getFleetRoleScope, fleetRolePolicy, operations = [] } = {}) {
  const consuming = consumingMethods(fleetRolePolicy, operations);
  return (method, request) => injectFleetRoleScope(method, request, getFleetRoleScope, consuming);
}

export function createFleetRoleCoreRequestAdapter({ core, getFleetRoleScope, fleetRolePolicy, operations = [] } = {}) {
  const inject = createFleetRoleCoreRequestInjector({ getFleetRoleScope, fleetRolePolicy, operations });
  return new Proxy(core, {
    get(target, property, receiver) {
      const value = Reflect.get(target, property, receiver);
      if (typeof property !== 'string' || typeof value !== 'function') return value;
      return (request, ...rest) => {
        const { request: sent, check } = inject(property, request);
        const result = value.call(target, sent, ...rest);
        return result && typeof result.then === 'function' ? result.then(check) : check(result);
      };
    },
  });
}
