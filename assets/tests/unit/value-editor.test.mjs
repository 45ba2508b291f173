// The value editor: saved overrides and their rollback, a definition read outrun by a close, and
// the compare mode kept unless its switch was touched.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { collectDraft, errorSentence, createValueEditorRuntime, VALUE_OVERRIDES_STORAGE_KEY } from '../../js/app/editing/value-editor-runtime.mjs';
import { createFakeDocument } from './support/fake-dom.mjs';
import { memoryStorage } from './support/memory-storage.mjs';

// The shared read as the editor relies on it, reduced to what these tests look at.
function fakeRead(calls = []) {
  return (text) => {
    const request = JSON.parse(text);
    calls.push(request.action);
    const draftOf = (d) => ({ showname: d.showName, comparemode: d.compareMode, calctravel: d.calcTravel });
    const entries = request.overrides?.entries ?? {};
    const result = {
      migrate: () => ({ overrides: { entries: request.overrides?.entries ?? {} } }),
      read: () => ({ draft: draftOf(request.definition), source: 'Session definition', canCreate: true, canTransform: true, circularLocked: false }),
      commit: () => ({ overrides: { entries: { ...entries, [request.definition.key]: request.draft } },
        mutation: { command: 'editValueDefinition', key: request.definition.key, metadataPatch: { expectedDefinition: request.definition, patch: request.draft } },
        definition: request.definition, draft: request.draft, source: 'Saved default', canCreate: true, canTransform: true, circularLocked: false }),
      outcome: () => ({ message: `${request.kind} done` }),
    }[request.action]();
    return JSON.stringify({ contractName: 'TillerwiseApplicationReadResult', contractVersion: 1, operation: 'value-editor', result });
  };
}

function page() {
  const doc = createFakeDocument();
  for (const id of ['valueEditorModal', 'valueEditorGainModal']) {
    const modal = doc.createElement('div');
    modal.setAttribute('id', id);
    const card = doc.createElement('div');
    card.className = 'modal-card';
    const head = doc.createElement('div');
    head.className = 'modal-head';
    head.append(doc.createElement('h2'));
    const body = doc.createElement('div');
    body.className = 'modal-body';
    card.append(head, body);
    modal.append(card);
    doc.body.append(modal);
  }
  return doc;
}

const SOG = { key: 'sog', showName: 'SOG', compareMode: 'lowerupwind', calcTravel: false };
const button = (doc, id) => doc.body.querySelector(`[data-value-editor-action="${id}"]`);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test('a refused definition edit puts the stored overrides back as they were', async () => {
  const storage = memoryStorage({ [VALUE_OVERRIDES_STORAGE_KEY]: '{"entries":{"awa":{"showname":"AWA"}}}' });
  const doc = page();
  const statuses = [];
  let refuse = true;
  const editor = createValueEditorRuntime({ documentRef: doc, storage, applicationRead: fakeRead(), getDefinition: async () => SOG,
    commitDefinition: async () => { if (refuse) throw new Error('The value definition changed. Reopen the editor.'); },
    transformValue: async () => ({}), applyValueInfoPatch: () => {}, setStatus: (s, error) => statuses.push([s, error === true]) });
  await editor.start();
  const before = storage.getItem(VALUE_OVERRIDES_STORAGE_KEY);
  await editor.open('sog');
  button(doc, 'save').click();
  await settle();
  assert.equal(storage.getItem(VALUE_OVERRIDES_STORAGE_KEY), before);
  assert.deepEqual(statuses.at(-1), ['The value definition changed. Reopen the editor.', true]);
  refuse = false;
  button(doc, 'save').click();
  await settle();
  assert.deepEqual(Object.keys(JSON.parse(storage.getItem(VALUE_OVERRIDES_STORAGE_KEY)).entries).sort(), ['awa', 'sog']);
  assert.deepEqual(statuses.at(-1), ['Value defaults saved.', false]);

  // Without a stored text before, a refusal removes the key again.
  const empty = memoryStorage();
  refuse = true;
  const other = createValueEditorRuntime({ documentRef: page(), storage: empty, applicationRead: fakeRead(), getDefinition: async () => SOG,
    commitDefinition: async () => { throw new Error('no'); }, transformValue: async () => ({}), applyValueInfoPatch: () => {} });
  await other.start();
  await other.open('sog');
  assert.equal(empty.getItem(VALUE_OVERRIDES_STORAGE_KEY), null);
  assert.throws(() => createValueEditorRuntime({ applicationRead: fakeRead() }), /^Error: Value editor requires getDefinition$/);
});

test('closing while the definition is read leaves the dialog closed', async () => {
  const doc = page();
  let release;
  const editor = createValueEditorRuntime({ documentRef: doc, applicationRead: fakeRead(),
    getDefinition: () => new Promise((resolve) => { release = () => resolve(SOG); }),
    commitDefinition: async () => {}, transformValue: async () => ({}), applyValueInfoPatch: () => {} });
  const opening = editor.open('sog');
  editor.close();
  release();
  await opening;
  assert.equal(editor.isOpen(), false);
  assert.equal(editor.getState().key, '');
});

test('the compare mode stays as the draft has it unless its switch was touched', () => {
  const controls = { lowerBetter: { checked: false }, showname: { value: 'Speed' }, calctravel: { checked: true } };
  for (const mode of ['auto', 'lowerupwind', 'higher']) assert.equal(collectDraft({ comparemode: mode }, controls, false).comparemode, mode);
  assert.equal(collectDraft({ comparemode: 'lowerupwind' }, controls, true).comparemode, 'higher');
  assert.deepEqual(collectDraft({}, { ...controls, lowerBetter: { checked: true } }, true), { comparemode: 'lower', showname: 'Speed', calctravel: true });
});

test('Create Travels saves the switch on, recomputes that mode only and shows the outcome', async () => {
  const doc = page();
  const commits = [];
  const recomputes = [];
  const notices = [];
  const editor = createValueEditorRuntime({ documentRef: doc, applicationRead: fakeRead(), getDefinition: async () => SOG,
    commitDefinition: async (mutation) => commits.push(mutation), transformValue: async () => ({}), applyValueInfoPatch: () => {},
    recomputeDerived: async (request) => { recomputes.push(request); return { pointCountsByKey: { sogtravel: 10 } }; },
    notice: async (request) => notices.push(request) });
  await editor.open('sog');
  button(doc, 'travel').click();
  await settle();
  await settle();
  assert.equal(commits[0].metadataPatch.patch.calctravel, true);
  assert.deepEqual(recomputes, [{ baseKeys: ['sog'], modes: ['travel'], reason: 'value-editor:travel' }]);
  assert.deepEqual(notices, [{ title: 'Value result', message: 'travel done', confirmLabel: 'OK', showCancel: false }]);
});

test('an error reads as a sentence that names the failed action', async () => {
  const cases = [
    ['The value defaults could not be saved', new Error('The value changed. Reopen the editor.'), 'The value changed. Reopen the editor.'],
    ['The value defaults could not be saved', new Error('Core TillerwiseAutoDerivedRequest did not commit'),
      'The value defaults could not be saved: the session did not accept the change.'],
    ['The value could not be zeroed', new Error('transformValue was refused'), 'The value could not be zeroed: the session did not accept the change.'],
    [undefined, 'boom', 'The value editor action failed: the session did not accept the change.'],
    ['x', Object.assign(new Error('No session is running.'), { lead: 'The value defaults were saved, but not recomputed' }),
      'The value defaults were saved, but not recomputed. No session is running.'],
  ];
  for (const [lead, error, expected] of cases) assert.equal(errorSentence(lead, error), expected);

  // A failing recomputation after a committed edit says that the edit itself was saved.
  const doc = page();
  const statuses = [];
  const editor = createValueEditorRuntime({ documentRef: doc, applicationRead: fakeRead(), getDefinition: async () => SOG,
    commitDefinition: async () => {}, transformValue: async () => ({}), applyValueInfoPatch: () => {},
    recomputeDerived: async () => { throw new Error('Core TillerwiseAutoDerivedRequest did not commit'); },
    setStatus: (s, error) => statuses.push([s, error === true]) });
  await editor.start();
  await editor.open('sog');
  button(doc, 'save').click();
  await settle();
  assert.deepEqual(statuses.at(-1), ['The value defaults were saved, but the values derived from them could not be recomputed: '
    + 'the session did not accept the change.', true]);
});
