// The Settings popup over the settings-edit session, the help panel and the consuming windows'
// settings buttons.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createFakeDocument } from './support/fake-dom.mjs';
import { createSettingsEditSession } from '../../js/app/shell/settings-edit-session.mjs';
import { createSettingsPanelRuntime } from '../../js/app/shell/settings-panel-runtime.mjs';
import { createHelpPanelRuntime, updateCheckMessage } from '../../js/app/shell/help-panel-runtime.mjs';
import { installWindowSettingsButtons, windowSettingsTarget } from '../../js/app/window-shell/window-settings-buttons.mjs';
import { createSessionFeatureToggles, SESSION_FEATURE_SECTION } from '../../js/app/shell/session-feature-toggles.mjs';

function settingsFixture({ failPersist = false } = {}) {
  const doc = createFakeDocument();
  const popup = doc.createElement('div');
  popup.id = 'settingsPopup';
  popup.classList.add('floating-popup', 'hidden');
  const body = doc.createElement('div');
  body.className = 'popup-body';
  popup.appendChild(body);
  doc.body.appendChild(popup);
  const state = { theme: { v: 1, appLightMode: false }, shown: false, stored: [] };
  const session = createSettingsEditSession();
  session.registerOwner({
    id: 'tiw:appearance:v1',
    read: () => state.theme,
    preview: (value) => {
      state.shown = value.appLightMode;
    },
    persist: (value) => {
      if (failPersist) throw new Error('storage is full');
      state.stored.push(value);
      state.theme = value;
    },
  });
  const statuses = [];
  let panel = null;
  const open = () => {
    popup.classList.remove('hidden');
    panel.handleVisibility(true);
  };
  const close = () => {
    popup.classList.add('hidden');
    return panel.handleVisibility(false);
  };
  panel = createSettingsPanelRuntime({ documentRef: doc, popup, session, close, setStatus: (text) => statuses.push(text) });
  return { doc, popup, session, panel, state, statuses, open, close };
}

test('the Settings popup edits: closing keeps the change, Cancel puts the old value back', async () => {
  const f = settingsFixture();
  assert.deepEqual(f.popup.querySelectorAll('button').map((b) => b.textContent), ['Cancel', 'Done']);
  // Outside an edit a change is the caller's to apply.
  assert.equal(f.panel.stage('tiw:appearance:v1', { v: 1, appLightMode: true }), false);

  f.open();
  assert.equal(f.session.isActive(), true);
  assert.equal(f.panel.stage('tiw:appearance:v1', { v: 1, appLightMode: true }), true);
  assert.equal(f.state.shown, true, 'previewed at once');
  assert.deepEqual(f.state.stored, [], 'stored only when the popup closes');
  await f.close();
  assert.deepEqual(f.state.stored, [{ v: 1, appLightMode: true }]);
  assert.equal(f.session.isActive(), false);

  f.open();
  f.panel.stage('tiw:appearance:v1', { v: 1, appLightMode: false });
  assert.equal(f.state.shown, false);
  f.doc.getElementById('settingsCancelBtn').click();
  await f.panel.settled();
  assert.equal(f.state.shown, true, 'the value from before the edit is shown again');
  assert.equal(f.state.stored.length, 1, 'nothing stored on Cancel');

  // Done closes and keeps; reopening after a close without changes stores nothing.
  f.open();
  f.doc.getElementById('settingsDoneBtn').click();
  await f.panel.settled();
  assert.equal(f.state.stored.length, 1);
});

test('a change that cannot be stored is reported and shown as before', async () => {
  const f = settingsFixture({ failPersist: true });
  f.open();
  f.panel.stage('tiw:appearance:v1', { v: 1, appLightMode: true });
  const result = await f.close();
  assert.equal(result.status, 'failed');
  assert.equal(f.state.shown, false);
  assert.deepEqual(f.statuses, ['Settings could not be saved: storage is full']);
});

test('the help panel opens at a section and shows the update check outcome there', async () => {
  const doc = createFakeDocument();
  let release = null;
  let calls = 0;
  const help = createHelpPanelRuntime({
    documentRef: doc,
    releaseInfo: { productName: 'Tillerwise', version: '1.0.39', commit: '4e82107e2', release: 'tillerwise-beta@1.0.39+4e82107e2' },
    checkForUpdates: () => {
      calls += 1;
      return new Promise((resolve) => {
        release = resolve;
      });
    },
  });
  assert.equal(help.open('about'), 'about');
  const panel = doc.getElementById('helpPanel');
  assert.equal(panel.hasAttribute('data-help-panel'), true);
  assert.match(panel.textContent, /tillerwise-beta@1\.0\.39\+4e82107e2/);
  assert.equal(help.open('no-such-section'), 'about');

  const first = help.checkForUpdates();
  const second = help.checkForUpdates();
  assert.equal(calls, 1, 'a second request joins the running check');
  const status = () => panel.querySelector('.help-update-status');
  assert.equal(status().textContent, 'Checking for updates\u2026');
  release({ phase: 'no_update' });
  assert.equal((await first).text, 'You\u2019re up to date.');
  assert.equal(await second, await first);
  assert.equal(status().textContent, 'You\u2019re up to date.');
  assert.equal(status().classList.contains('error'), false);

  // The outcome of a check is shown only while the panel still shows that section.
  const third = help.checkForUpdates();
  help.open('privacy');
  release({ phase: 'disposed' });
  await third;
  assert.equal(panel.querySelector('.help-update-status'), null);
  help.hide();
  assert.equal(help.isOpen(), false);
});

test('the update messages by phase', () => {
  const rows = [
    ['no_update', 'You\u2019re up to date.', false],
    ['available', 'An update is available. Follow the update prompt to install it.', false],
    ['install_failed', 'An update is available, but the last install attempt failed. Use the update prompt to try again.', true],
    ['browser_skipped', 'Update checks are available in the installed Tillerwise Beta app.', false],
    ['installing', 'The update is already in progress.', false],
    ['disposed', 'Update checking is unavailable because Tillerwise is closing.', true],
    ['check_failed', 'Tillerwise couldn\u2019t check for updates. Check your internet connection and try again.', true],
    ['', 'Tillerwise couldn\u2019t check for updates. Check your internet connection and try again.', true],
  ];
  for (const [phase, text, error] of rows) assert.deepEqual(updateCheckMessage(phase), { text, error }, phase);
});

test('consuming windows get a settings button; a window with its own keeps it', () => {
  const doc = createFakeDocument();
  const addWindow = (id, title, ownButton = false) => {
    const element = doc.createElement('div');
    element.id = id;
    element.setAttribute('data-window-title', title);
    const actions = doc.createElement('div');
    actions.className = 'window-actions';
    const close = doc.createElement('button');
    close.textContent = 'X';
    actions.appendChild(close);
    if (ownButton) {
      const own = doc.createElement('button');
      own.className = 'window-settings';
      actions.prepend(own);
    }
    element.appendChild(actions);
    doc.body.appendChild(element);
    return element;
  };
  const addPopup = (id) => {
    const popup = doc.createElement('div');
    popup.id = id;
    const body = doc.createElement('div');
    body.className = 'popup-body';
    popup.appendChild(body);
    doc.body.appendChild(popup);
    return popup;
  };
  addWindow('boxplotWindow', 'Boxplot');
  addWindow('buttonsWindow', 'Buttons', true);
  addWindow('maneuversSummaryWindow', 'Maneuver Summary');
  addPopup('boxplotSettingsPopup');
  addPopup('buttonsSettingsPopup');
  addPopup('maneuversSummarySettingsPopup');
  const descriptors = [
    { id: 'boxplot', web: { windowId: 'boxplotWindow' } },
    { id: 'buttons', web: { windowId: 'buttonsWindow' } },
    { id: 'maneuvers-summary', web: { windowId: 'maneuversSummaryWindow' } },
    { id: 'track', web: { windowId: 'trackNewWindow' } },
  ];
  assert.deepEqual(windowSettingsTarget(descriptors[0]), { buttonId: 'boxplotSettingsBtn', popupId: 'boxplotSettingsPopup', toggleOwner: null });
  assert.deepEqual(windowSettingsTarget(descriptors[2]).toggleOwner, 'fleet-roles');
  assert.equal(windowSettingsTarget(descriptors[3]).popupId, 'trackNewCoreSettingsPopup');

  const toggled = [];
  const remove = installWindowSettingsButtons({ documentRef: doc, descriptors, togglePopup: (id) => toggled.push(id) && false });
  const boxplotButton = doc.getElementById('boxplotSettingsBtn');
  assert.equal(boxplotButton.getAttribute('aria-label'), 'Boxplot settings');
  assert.equal(doc.getElementById('boxplotWindow').querySelector('.window-actions').childNodes[0], boxplotButton, 'before the close button');
  boxplotButton.click();
  assert.deepEqual(toggled, ['boxplotSettingsPopup']);
  assert.match(doc.getElementById('boxplotSettingsPopup').textContent, /Boxplot has no settings of its own in this build yet\./);
  // The Buttons window's own button gets the id; its popup is left to the window.
  assert.equal(doc.getElementById('buttonsSettingsBtn').classList.contains('window-settings'), true);
  assert.equal(doc.getElementById('buttonsSettingsPopup').textContent, '');
  // The fleet-role editor toggles the maneuver summary's popup itself.
  doc.getElementById('maneuversSummarySettingsBtn').click();
  assert.deepEqual(toggled, ['boxplotSettingsPopup']);

  remove();
  assert.equal(doc.getElementById('boxplotSettingsBtn'), null);
  assert.equal(doc.getElementById('buttonsSettingsBtn') !== null, true);
});

test('session feature switches: previewed in the Settings edit, kept on accept, back on cancel, and asked by actions', async () => {
  const f = settingsFixture();
  const devOnly = f.doc.createElement('div');
  devOnly.setAttribute('data-session-feature', 'developerMode');
  f.doc.body.appendChild(devOnly);
  const developer = f.doc.createElement('input');
  const sailgp = f.doc.createElement('input');
  const statuses = [];
  const changes = [];
  const features = createSessionFeatureToggles({
    documentRef: f.doc,
    controls: { developerMode: developer, sailgp },
    stage: (id, value) => f.panel.stage(id, value),
    onDeveloperModeChange: (on, source) => changes.push([on, source]),
    setStatus: (text) => statuses.push(text),
  });
  f.session.registerOwner(features.owner);
  assert.equal(devOnly.hidden, true, 'developer-only elements start hidden');
  assert.equal(features.blockPrivateFeatureAction('developerMode'), true);
  assert.equal(features.blockPrivateFeatureAction('sailgp', 'Telemetry import'), true);
  assert.deepEqual(statuses, ['Private feature is turned off in General settings.', 'Telemetry import is turned off in General settings.']);

  f.open();
  features.setSessionFeatureEnabled('developerMode', true);
  assert.equal(devOnly.hidden, false);
  assert.equal(features.isPrivateFeatureEnabled('developerMode'), true);
  assert.deepEqual(f.session.stagedValue(SESSION_FEATURE_SECTION), { developerMode: true, sailgp: false });
  f.doc.getElementById('settingsCancelBtn').click();
  await f.panel.settled();
  assert.equal(features.isPrivateFeatureEnabled('developerMode'), false);
  assert.equal(developer.checked, false);
  assert.equal(devOnly.hidden, true);

  f.open();
  features.setSessionFeatureEnabled('sailgp', true);
  await f.close();
  assert.equal(features.isPrivateFeatureEnabled('sailgp'), true);
  assert.deepEqual(features.owner.read(), { developerMode: false, sailgp: true });
  assert.equal(features.blockPrivateFeatureAction('sailgp'), false);
  assert.deepEqual(changes, [[true, 'general_settings'], [false, 'settings_preview']]);
  assert.equal(features.setSessionFeatureEnabled('nope', true), false);
});
