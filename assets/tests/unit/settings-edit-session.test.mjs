// The settings edit session over the host runtime: owners registered from the host's policy,
// previews during an edit, staged commits, accept in registration order, undo of a failed accept.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { createSettingsEditSession } from '../../js/app/shell/settings-edit-session.mjs';
import { createHostApplicationRuntime } from '../../js/app/window-shell/host-application-runtime.mjs';

const REGISTRY_TEXT = readFileSync(new URL('../../js/app/window-shell/workspace-host-projection-v7.json', import.meta.url), 'utf8');
const fetchImpl = async () => ({ ok: true, status: 200, text: async () => REGISTRY_TEXT });

function host({ refuse = () => null } = {}) {
  const commands = [];
  const state = {
    contractName: 'TillerwiseHostSnapshot', contractVersion: 4, activeProfile: 'desktop-freeform',
    workspace: { profiles: { 'desktop-freeform': { panels: {} } } },
    featureSettings: { entries: { display: { applied: true, value: { speedUnit: 'kn' } } } },
    pickerState: { revision: 0 },
  };
  const runtimeState = { contractName: 'TillerwiseHostRuntimeState', contractVersion: 1 };
  return {
    commands,
    state,
    capability: {
      load: async () => JSON.stringify(state),
      runtimeState: async () => JSON.stringify(runtimeState),
      snapshot: async () => JSON.stringify(state),
      async dispatch(text) {
        const command = JSON.parse(text);
        commands.push(command);
        const refusal = refuse(command);
        if (refusal) throw new Error(refusal);
        if (command.type === 'commit-feature-settings') {
          if (command.featureId === 'picker') state.pickerState = { ...command.value, revision: state.pickerState.revision + 1 };
          else state.featureSettings.entries[command.featureId] = { applied: true, value: command.value };
        }
        return JSON.stringify({ contractName: 'TillerwiseHostTransition', state, runtimeState, effects: [] });
      },
    },
  };
}

const POLICY = {
  families: [
    { id: 'display', contractName: 'TillerwiseDisplayPreferences', contractVersion: 1 },
    { id: 'polar', contractName: 'TillerwisePolarWindowFeatureSettings', contractVersion: 2 },
  ],
  pickerContractName: 'TillerwisePickerState',
  pickerContractVersion: 1,
};
const applicationRead = (operation, fields) => {
  if (operation === 'settings-edit-policy') return POLICY;
  if (operation === 'settings-policy' && fields.action === 'restore') return { value: { displayMode: 'dots', featureId: fields.featureId } };
  throw new Error(`unexpected read ${operation}`);
};

async function setup(hostOptions) {
  const fake = host(hostOptions);
  const session = createSettingsEditSession();
  const runtime = await createHostApplicationRuntime({
    capability: fake.capability, fetchImpl, settingsEditing: session, applicationRead,
  });
  return { fake, session, runtime };
}

test('an edit previews and stages; accept persists the changed owners in order', async () => {
  const { fake, session, runtime } = await setup();
  assert.deepEqual(session.getOwnerIds(), ['display', 'polar', 'picker']);
  assert.equal(fake.commands.length, 0);
  assert.equal(session.begin(), true);
  // Without a committed value the owner reads the host's defaults.
  assert.deepEqual(runtime.readFeatureSettings('polar'), { displayMode: 'dots', featureId: 'polar' });
  const staged = await runtime.commitFeatureSettings('display', 'TillerwiseDisplayPreferences', 1, { speedUnit: 'kmh' });
  assert.deepEqual(staged.effects, []);
  await runtime.updateFeatureSettings('polar', 'TillerwisePolarWindowFeatureSettings', 2, (value) => ({ ...value, dotSizePx: 4 }));
  assert.equal(fake.commands.length, 0);
  assert.deepEqual(runtime.readFeatureSettings('display'), { speedUnit: 'kmh' });
  assert.equal(runtime.readFeatureSettings('polar').dotSizePx, 4);
  const result = await session.accept();
  assert.deepEqual(result, { status: 'accepted', persisted: ['display', 'polar'] });
  assert.deepEqual(fake.commands.map((c) => [c.featureId, c.settingsContractName, c.settingsContractVersion]), [
    ['display', 'TillerwiseDisplayPreferences', 1], ['polar', 'TillerwisePolarWindowFeatureSettings', 2],
  ]);
  assert.deepEqual(runtime.readFeatureSettings('display'), { speedUnit: 'kmh' });

  // Outside an edit a commit goes straight to the host; a cancelled edit sends nothing.
  await runtime.commitFeatureSettings('display', 'TillerwiseDisplayPreferences', 1, { speedUnit: 'ms' });
  assert.equal(fake.commands.length, 3);
  session.begin();
  await runtime.commitFeatureSettings('display', 'TillerwiseDisplayPreferences', 1, { speedUnit: 'mph' });
  assert.deepEqual(runtime.readFeatureSettings('display'), { speedUnit: 'mph' });
  session.cancel();
  assert.deepEqual(runtime.readFeatureSettings('display'), { speedUnit: 'ms' });
  assert.equal(fake.commands.length, 3);
});

test('a failed accept puts the owners already saved back, newest first', async () => {
  const { fake, session, runtime } = await setup({ refuse: (c) => (c.featureId === 'picker' ? 'picker state is invalid' : null) });
  session.begin();
  session.stage('display', { speedUnit: 'kmh' });
  session.stage('polar', { displayMode: 'lines' });
  session.stage('picker', { selected: ['bsp'] });
  const result = await session.accept();
  assert.equal(result.status, 'failed');
  assert.equal(result.failedOwner, 'picker');
  assert.match(result.error, /picker state is invalid/);
  assert.deepEqual(fake.commands.map((c) => [c.featureId, c.value]), [
    ['display', { speedUnit: 'kmh' }], ['polar', { displayMode: 'lines' }], ['picker', { selected: ['bsp'] }],
    ['polar', { displayMode: 'dots', featureId: 'polar' }], ['display', { speedUnit: 'kn' }],
  ]);
  assert.deepEqual(runtime.readFeatureSettings('display'), { speedUnit: 'kn' });
  await assert.rejects(createHostApplicationRuntime({ capability: host().capability, fetchImpl, settingsEditing: session }),
    /requires the application read service/);
  assert.throws(() => session.registerOwner({ id: 'display', read() {}, preview() {}, persist() {} }), /invalid or duplicated: display/);
  assert.throws(() => session.registerOwner({ id: 'x', read() {} }), /Settings owner x requires preview/);
});
