// Fleet roles in the page: roles, badges and painting order from the host scope; the request
// adapter's scope injection and stale-payload refusal.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createFleetRoleCoreRequestAdapter,
  createFleetRoleRuntime,
  normalizeFleetRole,
} from '../../js/app/window-shell/fleet-role-runtime.mjs';

function fakeHost(scope) {
  const sent = [];
  return {
    sent,
    scope,
    readFleetRoleScope: () => scope,
    setFleetRole: (logId, role) => sent.push(['set-fleet-role', logId, role]),
    setFleetRoles: (logIds, role) => sent.push(['set-fleet-roles', logIds, role]),
    makePrimaryFocus: (logId) => sent.push(['make-primary-focus', logId]),
    resetFleetRoles: () => sent.push(['reset-fleet-roles']),
    subscribeFleetRoles: () => () => {},
  };
}

const SCOPE = {
  contractName: 'TillerwiseFleetRoleScope', contractVersion: 1, revision: 3,
  assignments: { a: 'watch', b: 'watch', c: 'focus', h: 'hidden' }, watchOrder: ['b', 'a'], focusOrder: ['c'], primaryFocusLogId: 'c',
};

test('roles, badges and painting order', () => {
  const host = fakeHost(SCOPE);
  const roles = createFleetRoleRuntime({
    hostApplication: host,
    getOpenRuntimeEntries: () => [{ logId: ' c ', teamName: 'Red' }, { catalogEntry: { logId: 'd', logName: 'Log D' } }, { logName: 'no id' }],
  });
  assert.equal(roles.getRoleForLogId('d'), 'normal');
  assert.equal(roles.getPassiveBadgeForLogId('d'), null);
  assert.equal(roles.getPainterOrderForLogId('d'), 0);
  assert.deepEqual(roles.getPassiveBadgeForLogId('c'), { role: 'focus', label: 'Focus', icon: '\u2605', text: '\u2605 Focus' });
  assert.deepEqual(['a', 'b', 'c', 'd'].map((id) => roles.getPainterOrderForLogId(id)), [2, 1, 3, 0]);
  assert.deepEqual(roles.sortLogIdsByPainterPriority(['a', ' b', 'c', 'd', 'h', 'a', '']), ['d', 'b', 'a', 'c']);
  assert.equal(roles.isHiddenLogId('h'), true);
  assert.deepEqual(roles.getEditorRows(), [
    { logId: 'c', label: 'Red', role: 'focus', isPrimaryFocus: true },
    { logId: 'd', label: 'Log D', role: 'normal', isPrimaryFocus: false },
  ]);
  roles.setRole('a', ' Focus ');
  roles.setRoles(['a', ' a', '', 'b'], 'hidden');
  assert.deepEqual(host.sent, [['set-fleet-role', 'a', 'focus'], ['set-fleet-roles', ['a', 'b'], 'hidden']]);
  assert.throws(() => normalizeFleetRole(''), /Unknown Fleet Role: missing/);
  assert.throws(() => normalizeFleetRole('captain'), /Unknown Fleet Role: captain/);
  assert.throws(() => createFleetRoleRuntime({ hostApplication: {} }), /Fleet Roles require the shared HostApplication owner/);
});

test('the request adapter injects the scope and refuses stale payloads', async () => {
  const scope = { ...SCOPE };
  const policy = { contractName: 'TillerwiseFleetRolePolicy', contractVersion: 1, consumerCoreOperationIds: ['table.build-window'] };
  const operations = [{ id: 'table.build-window', methodName: 'buildTableWindowPayloadJson' }];
  const seen = [];
  const core = {
    buildTableWindowPayloadJson: async (request) => {
      seen.push(request);
      return request.answer;
    },
    readMetricsJson: (request) => request,
  };
  const adapted = createFleetRoleCoreRequestAdapter({ core, getFleetRoleScope: () => scope, fleetRolePolicy: policy, operations });
  assert.deepEqual(await adapted.buildTableWindowPayloadJson({ answer: { fleetRoleRevision: 3 } }), { fleetRoleRevision: 3 });
  assert.equal(seen[0].fleetRoleScope, scope);
  assert.deepEqual(adapted.readMetricsJson({ x: 1 }), { x: 1 }, 'other methods pass through');
  const report = await adapted.buildTableWindowPayloadJson({ purpose: ' Report ', answer: { fleetRoleRevision: 1 } });
  assert.deepEqual(report, { fleetRoleRevision: 1 });
  assert.equal(seen[1].fleetRoleScope, undefined);
  await assert.rejects(adapted.buildTableWindowPayloadJson({ answer: { payload: { fleetRoleRevision: 2 } } }),
    (error) => error.name === 'FleetRoleStalePayloadError' && error.message === 'Fleet Role payload revision mismatch (payload 2, requested 3)');
  const pending = adapted.buildTableWindowPayloadJson({ answer: {} });
  scope.revision = 4;
  await assert.rejects(pending, /Fleet Role payload is stale \(requested 3, current 4\)/);
  assert.throws(() => createFleetRoleCoreRequestAdapter({ core, getFleetRoleScope: () => scope, fleetRolePolicy: { ...policy, consumerCoreOperationIds: [] } }),
    /requires unique Core consumer operations/);
  assert.throws(() => createFleetRoleCoreRequestAdapter({ core, getFleetRoleScope: () => scope, fleetRolePolicy: policy, operations: [] }),
    /Unknown Fleet Role Core operation table.build-window/);
  assert.throws(() => createFleetRoleCoreRequestAdapter({ core, fleetRolePolicy: {} }), /requires the registry policy/);
});
