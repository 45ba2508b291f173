// The Fleet Roles dialog over the roles runtime and a fake host: rows, counts, primary focus,
// role changes, reset, re-render on a host change, and the settings-popup entry buttons.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';
import { createFleetRoleRuntime } from '../../js/app/window-shell/fleet-role-runtime.mjs';
import { createFleetRoleEditorRuntime, fleetRoleCountsText } from '../../js/app/window-shell/fleet-role-editor.mjs';

function fakeHost() {
  const calls = [];
  const subscribers = new Set();
  let scope = {
    contractName: 'TillerwiseFleetRoleScope', contractVersion: 1, revision: 1,
    assignments: { a: 'focus', b: 'watch', c: 'focus' }, watchOrder: ['b'], focusOrder: ['a', 'c'], primaryFocusLogId: 'a',
  };
  const change = (next) => {
    scope = { ...scope, ...next, revision: scope.revision + 1 };
    for (const subscriber of subscribers) subscriber(scope);
  };
  return {
    calls,
    change,
    readFleetRoleScope: () => scope,
    setFleetRole: async (logId, role) => { calls.push(['set', logId, role]); change({ assignments: { ...scope.assignments, [logId]: role } }); },
    setFleetRoles: async () => {},
    makePrimaryFocus: async (logId) => { calls.push(['primary', logId]); change({ primaryFocusLogId: logId }); },
    resetFleetRoles: async () => { calls.push(['reset']); change({ assignments: {}, watchOrder: [], focusOrder: [], primaryFocusLogId: null }); },
    subscribeFleetRoles: (subscriber) => { subscribers.add(subscriber); return () => subscribers.delete(subscriber); },
  };
}

const ENTRIES = [
  { logId: 'a', teamName: 'Team <b>Alpha</b>' },
  { logId: 'b', logName: 'Bravo.sw2' },
  { catalogEntry: { logId: ' c ' } },
  { logId: 'd' },
  { logName: 'no id' },
];

function setup(over = {}) {
  const doc = createFakeDocument();
  const host = fakeHost();
  const fleetRoles = createFleetRoleRuntime({ hostApplication: host, getOpenRuntimeEntries: () => ENTRIES });
  const dismissed = [];
  const editor = createFleetRoleEditorRuntime({
    documentRef: doc, fleetRoles, dismissSettings: (reason) => dismissed.push(reason), getBoatColor: (id) => (id === 'a' ? '#ff8800' : null), ...over,
  });
  return { doc, host, editor, dismissed };
}

const rowTexts = (doc) => doc.body.querySelectorAll('.fleet-role-row').map((row) => [
  row.getAttribute('data-log-id'), row.querySelector('.fleet-role-label').textContent, row.querySelector('select').value,
  row.querySelectorAll('.fleet-role-make-primary').length,
]);

test('the dialog lists every open log with its role, counts and the primary reference', async () => {
  const { doc, host, editor, dismissed } = setup();
  assert.equal(doc.getElementById('fleetRoleDialog'), null);
  editor.open();
  assert.deepEqual(dismissed, ['owner-switch']);
  const dialog = doc.getElementById('fleetRoleDialog');
  assert.ok(dialog.classList.contains('visible'));
  assert.equal(dialog.querySelector('.fleet-role-title').textContent, 'Fleet Roles');
  assert.equal(dialog.querySelector('.fleet-role-counts').textContent, 'Normal 1 \u00b7 Watch 1 \u00b7 Focus 2 \u00b7 Hidden 0');
  assert.deepEqual(rowTexts(doc), [
    ['a', 'Team <b>Alpha</b> \u00b7 Primary reference', 'focus', 0],
    ['b', 'Bravo.sw2', 'watch', 0],
    ['c', 'c', 'focus', 1],
    ['d', 'd', 'normal', 0],
  ]);
  assert.equal(dialog.querySelector('.fleet-role-primary').style.color, '#ff8800');
  assert.deepEqual(dialog.querySelector('select').querySelectorAll('option').map((o) => o.textContent),
    ['\u25cb Normal', '\u25c9 Watch', '\u2605 Focus', '\u2298 Hidden']);

  // A role change goes to the host; the host's change re-renders the dialog.
  const select = dialog.querySelectorAll('select')[3];
  select.value = 'hidden';
  select.dispatchEvent(new FakeEvent('change'));
  await Promise.resolve();
  assert.deepEqual(host.calls, [['set', 'd', 'hidden']]);
  assert.equal(dialog.querySelector('.fleet-role-counts').textContent, 'Normal 0 \u00b7 Watch 1 \u00b7 Focus 2 \u00b7 Hidden 1');
  dialog.querySelector('.fleet-role-make-primary').click();
  await Promise.resolve();
  assert.deepEqual(host.calls.at(-1), ['primary', 'c']);
  assert.deepEqual(rowTexts(doc).map((row) => row[3]), [1, 0, 0, 0]);
  dialog.querySelector('.fleet-role-reset').click();
  await Promise.resolve();
  assert.equal(dialog.querySelector('.fleet-role-counts').textContent, 'Normal 4 \u00b7 Watch 0 \u00b7 Focus 0 \u00b7 Hidden 0');

  // Close and Escape hide it; it is built once.
  dialog.querySelector('.fleet-role-close').click();
  assert.equal(editor.isOpen(), false);
  editor.open();
  doc.dispatchEvent(new FakeEvent('keydown', { key: 'Escape' }));
  assert.equal(editor.isOpen(), false);
  assert.equal(doc.body.querySelectorAll('.fleet-role-dialog').length, 1);
  editor.dispose();
  assert.equal(doc.getElementById('fleetRoleDialog'), null);
});

test('counts with no logs, a refused change, and the settings entry points', async () => {
  assert.equal(fleetRoleCountsText([]), 'Normal 0 \u00b7 Watch 0 \u00b7 Focus 0 \u00b7 Hidden 0');
  const errors = [];
  const { doc, host, editor } = setup({ onError: (error) => errors.push(error.message) });
  host.setFleetRole = async () => { throw new Error('Unknown log'); };
  editor.open();
  const select = doc.getElementById('fleetRoleDialog').querySelector('select');
  select.value = 'watch';
  select.dispatchEvent(new FakeEvent('change'));
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(errors, ['Unknown log']);
  assert.equal(doc.getElementById('fleetRoleDialog').querySelector('select').value, 'focus');
  editor.close();

  const popup = doc.createElement('div');
  popup.id = 'boxplotSettingsPopup';
  popup.className = 'floating-popup';
  const body = doc.createElement('div');
  body.className = 'popup-body';
  popup.appendChild(body);
  const button = doc.createElement('button');
  button.id = 'boxplotSettingsBtn';
  doc.body.append(popup, button);
  const descriptor = { id: 'boxplot', web: { windowId: 'boxplotWindow' }, fleetRolePolicy: { consumes: true, settingsEntry: true } };
  editor.installEntryPoints({ consumerDescriptors: [descriptor] });
  editor.installEntryPoints({ consumerDescriptors: [descriptor] });
  const entries = body.querySelectorAll('.fleet-role-entry');
  assert.equal(entries.length, 1);
  assert.equal(entries[0].textContent, 'Fleet Roles\u2026');
  entries[0].click();
  assert.ok(popup.classList.contains('hidden'));
  assert.equal(editor.isOpen(), true);
  assert.throws(() => editor.installEntryPoints({ consumerDescriptors: [{ id: 'xy', web: { windowId: 'xyWindow' } }] }),
    /Fleet Role settings target is unavailable for xy/);
  assert.throws(() => createFleetRoleEditorRuntime({ documentRef: doc }), /requires a document and Fleet Role runtime/);
});
