// The confirmation queue and dialog answers, the context menu's placement and sub-menus, the
// native menu commands, the bridge acceptance and the platform services.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';
import { createAppConfirmDialogRuntime } from '../../js/app/shell/confirm-dialog-runtime.mjs';
import { createContextMenuRuntime, placeContextMenu } from '../../js/services/menus/context-menu-runtime.mjs';
import { createAppMenuCommandRuntime } from '../../js/runtime/app-menu-command-runtime.mjs';
import { acceptDesktopBridge, createPlatformServices } from '../../js/app/shell/platform-services.mjs';

const tick = () => new Promise((done) => setTimeout(done, 5));

function dialogParts(doc) {
  const root = doc.body.querySelectorAll('.app-confirm-dialog')[0];
  const find = (cls) => root.querySelectorAll(`.${cls}`)[0];
  return { root, title: find('app-confirm-title'), message: find('app-confirm-message'), ok: find('app-confirm-ok'), cancel: find('app-confirm-cancel'), alternate: find('app-confirm-alternate') };
}

test('two confirmations at once are shown one after the other', async () => {
  const doc = createFakeDocument();
  const lines = [];
  const dialog = createAppConfirmDialogRuntime({ documentRef: doc, scheduler: { setTimeout: (fn) => fn() }, debugLog: (line) => lines.push(line) });
  const first = dialog.confirm({ title: 'Close logs', message: 'Close <b>all</b>?', destructive: true, reason: 'close' });
  const second = dialog.confirm('Second?');
  await tick();
  const parts = dialogParts(doc);
  assert.equal(parts.root.hidden, false);
  assert.equal(parts.title.textContent, 'Close logs');
  assert.equal(parts.message.textContent, 'Close <b>all</b>?', 'the message is text, not markup');
  assert.equal(parts.ok.style.background, '#9f2f3f');
  assert.equal(doc.activeElement, parts.cancel, 'a destructive request focuses Cancel');
  parts.ok.click();
  assert.equal(await first, true);
  await tick();
  assert.equal(parts.message.textContent, 'Second?');
  assert.equal(parts.title.textContent, 'Confirm');
  assert.equal(doc.activeElement, parts.ok);
  doc.dispatchEvent(new FakeEvent('keydown', { key: 'Escape' }));
  assert.equal(await second, false);
  assert.deepEqual(lines, [
    '[system.confirmDialog] open reason=close', '[system.confirmDialog] result=confirm reason=close',
    '[system.confirmDialog] open reason=confirm', '[system.confirmDialog] result=cancel reason=confirm',
  ]);
});

test('owned choices answer their ids; selections answer the ticked ids', async () => {
  const doc = createFakeDocument();
  const dialog = createAppConfirmDialogRuntime({ documentRef: doc });
  const ownedChoices = [
    { role: 'confirm', id: 'replace', label: 'Replace' },
    { role: 'alternate', id: 'add', label: 'Add' },
    { role: 'cancel', id: 'stop', label: 'Stop' },
  ];
  await assert.rejects(dialog.confirm({ choices: true, ownedChoices: ownedChoices.slice(0, 2) }),
    /Confirmation choices require their shared owner descriptors/);
  const escaped = dialog.confirm({ choices: true, ownedChoices, message: 'Open\nthese?' });
  await tick();
  const parts = dialogParts(doc);
  assert.deepEqual([parts.ok.textContent, parts.alternate.textContent, parts.cancel.textContent, parts.alternate.hidden], ['Replace', 'Add', 'Stop', false]);
  doc.dispatchEvent(new FakeEvent('keydown', { key: 'Escape' }));
  assert.equal(await escaped, 'stop');
  const alternate = dialog.confirm({ choices: true, ownedChoices });
  await tick();
  parts.alternate.click();
  assert.equal(await alternate, 'add');

  const picked = dialog.confirm({ selectionItems: [{ id: 'a', label: 'A', detail: 'first' }, { id: 'b', label: 'B' }] });
  await tick();
  assert.equal(parts.ok.textContent, 'Save selected and close');
  parts.root.querySelectorAll('.app-confirm-none')[0].click();
  assert.equal(parts.ok.textContent, 'Close without saving');
  parts.ok.click();
  assert.deepEqual(await picked, []);
  const cancelled = dialog.confirm({ selectionItems: [{ id: 'a', label: 'A' }] });
  await tick();
  parts.cancel.click();
  assert.equal(await cancelled, undefined);
  const ticked = dialog.confirm({ selectionItems: [{ id: 'a', label: 'A' }, { id: 'b', label: 'B' }] });
  await tick();
  parts.root.querySelectorAll('input[type="checkbox"]')[0].checked = false;
  parts.ok.click();
  assert.deepEqual(await ticked, ['b']);
});

test('without a document the dialog falls back', async () => {
  const asked = [];
  const noDoc = createAppConfirmDialogRuntime({ documentRef: null, browserConfirm: (message) => asked.push(message) > 0 });
  assert.equal(await noDoc.confirm({}), true);
  assert.deepEqual(asked, ['Continue?']);
  assert.equal(await noDoc.confirm({ selectionItems: [] }), undefined);
  assert.equal(await noDoc.confirm({ choices: true, ownedChoices: [
    { role: 'confirm', id: 'c', label: 'C' }, { role: 'alternate', id: 'a', label: 'A' }, { role: 'cancel', id: 'x', label: 'X' },
  ] }), 'x');
  const broken = createAppConfirmDialogRuntime({ documentRef: null, browserConfirm: () => { throw new Error('blocked'); } });
  assert.equal(await broken.confirm('Go?'), false);
});

test('context menu placement and sub-menus', () => {
  assert.deepEqual(placeContextMenu({ x: 0, y: 0, width: 0, height: 0, workspaceWidth: 200, workspaceHeight: 600 }),
    { left: 4, top: 4, width: 220, height: 90 });
  assert.deepEqual(placeContextMenu({ x: 950, y: 700, width: 240, height: 100, workspaceWidth: 1000, workspaceHeight: 800 }),
    { left: 756, top: 696, width: 240, height: 100 });

  const doc = createFakeDocument();
  const popup = doc.createElement('div');
  popup.classList.add('hidden');
  const workspace = doc.createElement('div');
  workspace.clientWidth = 1000;
  workspace.clientHeight = 800;
  workspace.appendChild(popup);
  const order = [];
  const menu = createContextMenuRuntime({ popup, workspace });
  assert.equal(createContextMenuRuntime({ popup: null, workspace }).open('x', [], 0, 0), false);
  menu.open(null, [
    { label: 'Export', items: [{ label: 'CSV', onClick: () => order.push(['csv', menu.isVisible()]) }] },
    { label: '', description: 'unnamed' },
    null,
  ], 10, 10);
  assert.equal(menu.isVisible(), true);
  assert.equal(popup.childNodes[0].textContent, 'Context');
  assert.equal(menu.getActiveItemCount(), 2);
  assert.equal(popup.childNodes[2].textContent, '-unnamed');
  assert.equal(popup.childNodes[1].getAttribute('aria-haspopup'), 'menu');
  assert.equal(popup.style.zIndex, '100000');
  const click = (button) => menu.handleClick(new FakeEvent('click', { target: button }));
  assert.equal(click(popup.childNodes[1]), true);
  assert.equal(menu.isVisible(), true);
  assert.equal(popup.childNodes[0].textContent, 'Export');
  click(popup.childNodes[1]);
  assert.deepEqual(order, [['csv', false]], 'a leaf hides the menu before its callback');
  assert.equal(click(workspace), false);
});

test('native menu commands run their actions; a late subscription after dispose is ended', async () => {
  const ran = [];
  const logs = [];
  let handler = null;
  let ended = 0;
  let resolveListen;
  const desktopEvents = {
    listenAppMenuCommand(fn) {
      handler = fn;
      return new Promise((done) => { resolveListen = () => done(() => { ended += 1; }); });
    },
  };
  const actions = Object.fromEntries(['importLogs', 'openWindowsList', 'openSettings', 'openAbout', 'openGettingStarted',
    'checkForUpdates', 'openReportProblem', 'openPrivacy', 'openReleaseNotes'].map((name) => [name, (context) => ran.push([name, context.source])]));
  assert.throws(() => createAppMenuCommandRuntime({ ...actions, debugLog() {} }), /requires host/);
  assert.throws(() => createAppMenuCommandRuntime({ host: {}, ...actions, openPrivacy: undefined, debugLog() {} }), /requires openPrivacy/);
  const runtime = createAppMenuCommandRuntime({ host: {}, desktopEvents, ...actions, debugLog: (line, level) => logs.push([level, line]) });
  assert.equal(runtime.EVENT_NAME, 'tw:app-menu-command');
  assert.equal(runtime.install(), true);
  assert.equal(runtime.install(), false, 'a second install while pending subscribes nothing');
  assert.equal(handler({ event: 'tw:app-menu-command', payload: ' open_settings ' }), true);
  assert.equal(handler({ payload: { id: 'open_privacy' } }), true);
  assert.equal(runtime.handleCommand({ command: 'import_logs' }), true);
  assert.equal(runtime.handleCommand({ payload: 'unknown' }), false);
  assert.equal(runtime.handleCommand(''), false);
  assert.deepEqual(ran, [['openSettings', 'native_menu'], ['openPrivacy', 'native_menu'], ['importLogs', 'native_menu']]);
  assert.deepEqual(logs, [['DEBUG', 'App menu command ignored: unknown']]);
  runtime.dispose();
  resolveListen();
  await tick();
  assert.equal(ended, 1, 'the late subscription is ended at once');
  assert.equal(runtime.isNativeMenuEnabled(), false);

  const browser = createAppMenuCommandRuntime({ host: { TillerwiseDesktopBridge: { contractName: 'TillerwiseDesktopBridge', contractVersion: 2 } }, ...actions, debugLog() {} });
  assert.equal(browser.install(), false);
});

test('bridge acceptance and the platform services', () => {
  const good = { contractName: 'TillerwiseDesktopBridge', contractVersion: 1, runtime: { isAvailable: () => true }, coreSession: { readMetricsJson() {} } };
  assert.equal(acceptDesktopBridge(good), good);
  assert.equal(acceptDesktopBridge({ ...good, contractVersion: 2 }), null);
  assert.equal(acceptDesktopBridge({ ...good, runtime: { isAvailable: () => false } }), null);
  assert.equal(acceptDesktopBridge(undefined), null);

  const platform = createPlatformServices({ root: { crypto: {} }, storage: null });
  assert.match(platform.idGenerator.nextId('worker_refresh'), /^worker_refresh_\d+_\d+$/);
  assert.equal(platform.timezoneResolver.formatUtcDayKeyMs(Date.UTC(2026, 1, 3, 4, 5, 6)), '2026-02-03');
  assert.equal(platform.timezoneResolver.formatTimeMs(Date.UTC(2026, 1, 3, 4, 5, 6, 789), 'UTC', 2), '04:05:06.78');
  assert.equal(platform.timezoneResolver.formatTimeMs(Number.NaN), '');
  assert.equal(platform.timezoneResolver.formatTimeMs(0, 'Not/AZone'), '');
  assert.equal(platform.native.isAvailable(), false);
});

test('canvas layout: small canvases are left alone, the scale is clamped, unchanged sizes do nothing', async () => {
  const { createCanvasLayoutRuntime } = await import('../../js/app/shell/canvas-layout-runtime.mjs');
  const drawn = [];
  const canvas = (clientWidth, clientHeight, width = 0, height = 0) => ({
    clientWidth, clientHeight, width, height,
    getContext: () => ({ drawImage: (...args) => drawn.push(args.length) }),
  });
  const tiny = canvas(8, 300, 5, 5);
  const retina = canvas(100, 50, 10, 10);
  const steady = canvas(40, 30, 40, 30);
  let redraws = 0;
  const layout = createCanvasLayoutRuntime({
    root: { devicePixelRatio: 4 },
    createScratchCanvas: () => canvas(0, 0),
    entries: [{ canvas: tiny }, { canvas: retina }, { canvas: steady, backingScale: 1 }, { canvas: canvas(50, 50), ownsBackingSize: true, afterMeasure: () => drawn.push('measured') }],
    redraw: () => { redraws += 1; },
  });
  assert.equal(layout.resize(), true);
  assert.deepEqual([tiny.width, tiny.height], [5, 5]);
  assert.deepEqual([retina.width, retina.height, retina.logicalWidth], [300, 150, 100]);
  assert.equal(redraws, 1);
  assert.deepEqual(drawn, [3, 9, 'measured'], 'the old picture is copied out and drawn back stretched');
  drawn.length = 0;
  assert.equal(layout.resize(), false);
  assert.equal(redraws, 1, 'nothing changed, nothing redrawn');
  assert.deepEqual(drawn, ['measured']);
});
