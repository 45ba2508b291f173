import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLeanMutationContractUtils } from '../../js/services/mutations/lean-mutation-contract.js';

const utils = createLeanMutationContractUtils();

test('the tables list the contract and hand out copies', () => {
  assert.equal(utils.contractName, 'TillerwiseMutationResult');
  assert.equal(utils.contractVersion, 1);
  assert.equal(utils.commands.length, 21);
  assert.ok(!utils.commands.includes('transformValue'));
  assert.ok(!utils.commands.includes('editValueDefinition'));
  assert.deepEqual(utils.revisionKeys.slice(0, 2), ['modelRevision', 'metadataRevision']);
  assert.equal(utils.revisionKeys.length, 9);
  assert.deepEqual(utils.changeKeyGroups, ['columns', 'metadata', 'values', 'derived', 'subsets', 'multiscale', 'maneuvers']);
  assert.deepEqual(utils.commandEffectPolicy.deleteMultiscaleLevel, ['needsMultiscaleRebuild', 'needsDebugPublish']);
  assert.deepEqual(utils.commandEffectPolicy.setMultiscaleLevel, []);
  utils.commands.push('x');
  utils.commandEffectPolicy.updateMeta.push('x');
  const again = createLeanMutationContractUtils();
  assert.equal(again.commands.length, 21);
  assert.equal(again.commandEffectPolicy.updateMeta.length, 5);
});

test('revision snapshots round and clamp loose numbers', () => {
  const snapshot = utils.createRevisionSnapshot({ modelRevision: '3.6', valueRevision: -2, extra: 9 });
  assert.equal(snapshot.modelRevision, 4);
  assert.equal(snapshot.valueRevision, 0);
  assert.equal(Object.keys(snapshot).length, 9);
  assert.deepEqual(utils.createRevisionSnapshot(null), utils.createRevisionSnapshot({}));
  const changes = utils.createRevisionChanges({ before: { modelRevision: 1 }, after: { modelRevision: 2, projectionRevision: 1 } });
  assert.deepEqual(changes.changed, ['modelRevision', 'projectionRevision']);
});

test('mutation results derive changed and the policy effects', () => {
  const empty = utils.createMutationResult({ command: ' updateMeta ' });
  assert.equal(empty.command, 'updateMeta');
  assert.equal(empty.changed, false);
  assert.deepEqual(empty.effects, []);

  const result = utils.createMutationResult({
    command: 'updateMeta',
    changedLogIds: [' b', 'a', 'a', ''],
    changedKeys: { metadata: ['boatName'], columns: ['boatName', ' '] },
  });
  assert.deepEqual(result.changedLogIds, ['a', 'b']);
  assert.equal(result.changed, true);
  assert.deepEqual(result.effects.map((e) => e.type), [
    'needsMetadataProjection',
    'needsWindRecompute',
    'needsSelectionRefresh',
    'needsRenderRefresh',
    'needsDebugPublish',
  ]);
  assert.deepEqual(result.effects[0], { type: 'needsMetadataProjection', logIds: ['a', 'b'], keys: ['boatName'], reason: 'mutation:updateMeta' });
  assert.deepEqual(Object.keys(result), [
    'contractName', 'contractVersion', 'command', 'changed', 'changedLogIds', 'changedKeys', 'revisions', 'diagnostics', 'effects',
  ]);

  const revised = utils.createMutationResult({ command: 'setMultiscaleLevel', revisions: { after: { modelRevision: 1 } } });
  assert.equal(revised.changed, true);
  assert.deepEqual(revised.effects, []);
});

test('diagnostics and effects are normalised; unknown names throw', () => {
  const result = utils.createMutationResult({
    command: 'removeLog',
    diagnostics: [{ level: 'Fatal' }, { level: ' WARNING ', code: ' log_not_found ', message: ' gone ', logId: 'a' }],
    effects: [{ type: ' needsRenderRefresh ', logIds: ['b', 'a'], keys: 'x', reason: ' r ' }],
  });
  assert.deepEqual(result.diagnostics[0], { level: 'info', code: 'unspecified', message: '', logId: '', key: '' });
  assert.deepEqual(result.diagnostics[1], { level: 'warning', code: 'log_not_found', message: 'gone', logId: 'a', key: '' });
  assert.deepEqual(result.effects, [{ type: 'needsRenderRefresh', logIds: ['a', 'b'], keys: [], reason: 'r' }]);
  assert.throws(() => utils.createMutationResult({ command: 'transformValue' }), {
    name: 'TypeError',
    message: 'Unsupported Tillerwise mutation command: transformValue',
  });
  assert.throws(() => utils.createCommandEffects(''), { message: 'Unsupported Tillerwise mutation command: (empty)' });
  assert.throws(() => utils.createMutationResult({ command: 'clearLogs', effects: [{ type: 'boom' }] }), {
    message: 'Unsupported Tillerwise mutation effect: boom',
  });
  assert.deepEqual(utils.createCommandEffects('clearLogs', { changed: 'yes' }), []);
});
