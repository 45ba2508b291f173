// The Track window's context menu: the resolved click in its title and its rows' callbacks, the
// place inside the workspace, the M1 rows by the course state, the rows without a callback, and
// closing on Escape and outside pointer-downs.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';
import { createTrackNewPopupController, TRACK_CONTEXT_MENU_ID } from '../../js/windows/track-new/popup-controller.js';

function mount(overrides = {}) {
  const doc = createFakeDocument();
  const workspace = doc.createElement('main');
  workspace.clientWidth = 800;
  workspace.clientHeight = 600;
  const canvas = doc.createElement('canvas');
  workspace.append(canvas);
  doc.body.append(workspace);
  const calls = [];
  const record = (name) => (...args) => calls.push([name, ...args]);
  const menu = createTrackNewPopupController({
    workspace, canvas,
    getWindow: () => 'track-window', bringWindowToFront: record('front'), bringPopupToFront: record('popupFront'),
    formatUiTimestamp: (ms) => `T${ms}`,
    getGeoFromClientPoint: (x, y) => ({ lat: y / 100, lon: x / 100 }),
    getRotatedXYFromClientPoint: (x, y) => ({ x: x * 2, y: -y * 2 }),
    pickPointFromClientPoint: () => null,
    onOpenCourse: record('course'), onOpenEventDetails: record('details'), onNewEvent: record('new'),
    onAddTrackMarkEvent: record('line'), onAddOrMoveCourseMark: record('mark'), onClearCourseMark: record('clear'),
    getCourseMarkMenuState: () => ({ showReachStartM1: false, canClearReachStartM1: false }),
    ...overrides,
  });
  const element = doc.getElementById(TRACK_CONTEXT_MENU_ID);
  const rightClick = (clientX, clientY) => {
    const event = new FakeEvent('contextmenu', { target: canvas, clientX, clientY });
    canvas.dispatchEvent(event);
    return event;
  };
  const labels = () => element.querySelectorAll('button').map((b) => b.textContent);
  const choose = (label) => {
    const button = element.querySelectorAll('button').find((b) => b.textContent === label);
    button.dispatchEvent(new FakeEvent('click', { target: button }));
  };
  return { doc, menu, element, calls, rightClick, labels, choose, canvas };
}

test('a right click far from every track: "-" as time, the clicked place, and the rows carry it', () => {
  const { element, calls, rightClick, labels, choose } = mount();
  const event = rightClick(120, 300);
  assert.equal(event.defaultPrevented, true);
  assert.equal(element.classList.contains('hidden'), false);
  assert.equal(element.querySelector('.title').textContent, 'Track @ - | X 240.0m Y -600.0m');
  assert.deepEqual(labels(), ['Course\u2026', 'Event details', 'New event', 'Add RC (stbd)', 'Add Pin (port)', 'Add Finish Port',
    'Add Finish Starboard', 'Add/Move WW mark here', 'Add/Move Offset mark here']);
  choose('Add Pin (port)');
  assert.equal(element.classList.contains('hidden'), true);
  rightClick(120, 300);
  choose('Add/Move WW mark here');
  rightClick(120, 300);
  choose('Event details');
  assert.deepEqual(calls.filter((c) => !['front', 'popupFront'].includes(c[0])), [
    ['line', 'port_end', { lat: 3, lon: 1.2 }],
    ['mark', 'W', { clientX: 120, clientY: 300, pick: null, clickedGeo: { lat: 3, lon: 1.2 } }],
    ['details', { tsMs: null, lat: 3, lon: 1.2 }],
  ]);
  assert.deepEqual(calls[0], ['front', 'track-window']);
});

test('near a picked point the title has its time; without a geo place the point\'s place is used; markup stays text', () => {
  const { element, calls, rightClick, choose } = mount({
    pickPointFromClientPoint: () => ({ logId: 'a', timestampMs: 1234.6, lat: 5, lon: 6, x: 1, y: 2 }),
    getGeoFromClientPoint: () => null, getRotatedXYFromClientPoint: () => null, formatUiTimestamp: () => '<b>12:00</b>',
  });
  rightClick(10, 10);
  assert.equal(element.querySelector('.title').textContent, 'Track @ <b>12:00</b> | X -m Y -m');
  assert.equal(element.querySelectorAll('b').length, 0);
  choose('New event');
  assert.deepEqual(calls.at(-1), ['new', { logId: 'a', timestampMs: 1234.6, lat: 5, lon: 6, x: 1, y: 2, tsMs: 1235 }]);
});

test('opened near the bottom right corner the menu stays inside the workspace', () => {
  const { element, rightClick } = mount();
  element.rectWidth = 240;
  element.rectHeight = 320;
  rightClick(795, 590);
  assert.deepEqual([element.style.left, element.style.top], ['556px', '276px']);
  element.rectWidth = 0;
  element.rectHeight = 0;
  rightClick(799, 599);
  assert.deepEqual([element.style.left, element.style.top], ['576px', '506px']);
});

test('"Set M1" and "Clear manual M1" follow the course state; rows without a callback are disabled', () => {
  const cases = [
    [{ showReachStartM1: true, canClearReachStartM1: false }, ['Set M1']],
    [{ showReachStartM1: false, canClearReachStartM1: true }, ['Clear manual M1']],
    [{ showReachStartM1: true, canClearReachStartM1: true }, ['Set M1', 'Clear manual M1']],
  ];
  for (const [state, extra] of cases) {
    const { labels, rightClick } = mount({ getCourseMarkMenuState: () => state });
    rightClick(1, 1);
    assert.deepEqual(labels().slice(9), extra);
  }
  const { element, rightClick, calls, choose } = mount({ onAddTrackMarkEvent: undefined, onOpenEventDetails: undefined, onNewEvent: undefined });
  rightClick(1, 1);
  const disabled = element.querySelectorAll('button').filter((b) => b.disabled).map((b) => b.textContent);
  assert.deepEqual(disabled, ['Event details', 'New event', 'Add RC (stbd)', 'Add Pin (port)', 'Add Finish Port', 'Add Finish Starboard']);
  choose('Add RC (stbd)');
  assert.equal(calls.some((c) => c[0] === 'line'), false);
});

test('Escape and a pointer-down outside close it; destroy removes it', () => {
  const { doc, element, rightClick, menu, canvas } = mount();
  rightClick(1, 1);
  doc.dispatchEvent(new FakeEvent('keydown', { key: 'Escape' }));
  assert.equal(element.classList.contains('hidden'), true);
  rightClick(1, 1);
  doc.dispatchEvent(new FakeEvent('pointerdown', { target: canvas }));
  assert.equal(element.classList.contains('hidden'), false);
  doc.dispatchEvent(new FakeEvent('pointerdown', { target: doc.body }));
  assert.equal(element.classList.contains('hidden'), true);
  menu.destroy();
  assert.equal(doc.getElementById(TRACK_CONTEXT_MENU_ID), null);
});
