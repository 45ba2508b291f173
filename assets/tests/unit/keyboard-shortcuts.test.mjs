// Which key-downs the shortcuts act on, the window's claim, owners, and the host-planned C and R.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';
import { classifyShortcutEvent, createKeyboardShortcutRuntime, runAnalysisShortcut, shiftSelectionEnd } from '../../js/app/shell/keyboard-shortcuts.mjs';

const doc = createFakeDocument();
const el = (tag, props = {}, parent = doc.body) => {
  const element = doc.createElement(tag);
  Object.assign(element, props);
  for (const [name, value] of Object.entries(props.attrs || {})) element.setAttribute(name, value);
  parent.appendChild(element);
  return element;
};
const body = doc.body;
const slider = el('input', { type: 'range' });
const text = el('input', { type: 'text' });
const tab = el('button', { attrs: { role: 'tab' } });
const dialog = el('div', { attrs: { role: 'dialog' } });
const inDialog = el('button', {}, dialog);
const help = el('div', { attrs: { 'data-help-panel': '' } });
const inHelp = el('button', {}, help);

test('the key-down table', () => {
  const rows = [
    // key, target, extra, modal, expected kind (and key)
    ['f', body, {}, false, 'letter:f'],
    ['F', body, { shiftKey: true }, false, 'letter:f'],
    ['f', body, { ctrlKey: true }, false, 'ignore'],
    ['f', body, { metaKey: true }, false, 'ignore'],
    ['q', body, {}, false, 'ignore'],
    ['f', text, {}, false, 'ignore'],
    ['f', slider, {}, false, 'letter:f'],
    ['ArrowLeft', slider, {}, false, 'ignore'],
    ['PageUp', slider, {}, false, 'ignore'],
    ['ArrowRight', tab, {}, false, 'ignore'],
    ['ArrowRight', body, { shiftKey: true }, false, 'arrow:ArrowRight'],
    ['ArrowLeft', text, {}, false, 'ignore'],
    ['7', body, {}, false, 'digit:7'],
    ['c', inDialog, {}, false, 'ignore'],
    ['c', body, {}, true, 'ignore'],
    ['Escape', body, {}, true, 'escape'],
    ['Escape', inHelp, {}, false, 'ignore'],
    ['r', inHelp, {}, false, 'ignore'],
  ];
  for (const [key, target, extra, modalOpen, expected] of rows) {
    const shortcut = classifyShortcutEvent({ key, target, defaultPrevented: false, ...extra }, { modalOpen });
    assert.equal(shortcut.key && shortcut.kind !== 'escape' ? `${shortcut.kind}:${shortcut.key}` : shortcut.kind, expected, `${key} on ${target.tagName}`);
  }
  assert.equal(classifyShortcutEvent({ key: 'f', target: body, defaultPrevented: true }).kind, 'ignore');
  assert.equal(classifyShortcutEvent({ key: 'ArrowRight', target: body, shiftKey: true }).shift, true);
});

test('owners act, the active window claims first, a failing owner is logged and consumes the key', () => {
  const d = createFakeDocument();
  const acted = [];
  const logs = [];
  let escaped = 0;
  const runtime = createKeyboardShortcutRuntime({ documentRef: d, handleEscape: () => { escaped += 1; return true; }, debugLog: (line) => logs.push(line) });
  runtime.setOwner('f', () => { acted.push('f'); return true; });
  runtime.setOwner('arrow', (shortcut) => { acted.push(`${shortcut.key}${shortcut.shift ? '+shift' : ''}`); return true; });
  runtime.setOwner('h', () => { throw new Error('no track'); });
  const press = (key, extra = {}) => {
    const event = new FakeEvent('keydown', { key, target: d.body, ...extra });
    d.dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.equal(press('f'), true);
  assert.equal(press('ArrowLeft', { shiftKey: true }), true);
  assert.equal(press('s'), false);
  assert.equal(press('h'), true);
  assert.deepEqual(logs, ['[shortcuts] h failed error=no track']);
  runtime.setWindowClaim((event) => event.key === 'f' || event.key === 'Escape');
  assert.equal(press('f'), true);
  assert.equal(press('Escape'), true);
  assert.equal(escaped, 0);
  runtime.setWindowClaim(null);
  press('Escape');
  assert.equal(escaped, 1);
  assert.deepEqual(acted, ['f', 'ArrowLeft+shift']);
  runtime.dispose();
  assert.equal(press('f'), false);
});

test('C and R are planned by the host and applied only when handled', async () => {
  const sent = [];
  const plans = {
    r: { handled: true, dismissFilters: true, filterPatch: { legs: 'both' }, recomputeWind: true },
    c: { handled: false },
  };
  const hostRuntime = {
    dispatch: async (command) => {
      sent.push(command);
      return { effects: [{ type: 'persist-snapshot' }, { type: 'analysis-shortcut-planned', plan: plans[command.key] }] };
    },
  };
  const applied = [];
  const facts = { hasOpenLogs: true, filtersForeground: true, trackVisible: false, percentileColoringEnabled: 1 };
  assert.deepEqual(await runAnalysisShortcut('r', { hostRuntime, facts, applyPlan: (plan) => applied.push(plan) }), plans.r);
  assert.deepEqual(await runAnalysisShortcut('c', { hostRuntime, facts, applyPlan: (plan) => applied.push(plan) }), plans.c);
  assert.deepEqual(applied, [plans.r]);
  assert.deepEqual(sent[0], {
    type: 'plan-analysis-shortcut', key: 'r', hasOpenLogs: true, filtersForeground: true, trackVisible: false, percentileColoringEnabled: false,
  });
});

test('the arrow keys move the selection end by a time step, keeping a locked span', () => {
  const hour = { fromTs: 0, toTs: 3600000 };
  const near = (actual, expected) => {
    assert.ok(actual, 'a move');
    for (const key of ['start', 'end']) assert.ok(Math.abs(actual[key] - expected[key]) < 1e-9, `${key}: ${JSON.stringify(actual)}`);
  };
  // 15 s of one hour is 5/12 % of the domain; 1 s of ten hours is under a slider step, so one step.
  near(shiftSelectionEnd({ start: 10, end: 50 }, hour, 15000), { start: 10, end: 50 + 15000 / 36000 });
  near(shiftSelectionEnd({ start: 10, end: 50 }, hour, -1000), { start: 10, end: 50 - 1000 / 36000 });
  near(shiftSelectionEnd({ start: 10, end: 50 }, { fromTs: 0, toTs: 36000000 }, -1000), { start: 10, end: 49.99 });
  // The end stays between the start and the domain's end.
  near(shiftSelectionEnd({ start: 10, end: 99.9 }, hour, 15000), { start: 10, end: 100 });
  near(shiftSelectionEnd({ start: 10, end: 10.1 }, hour, -15000), { start: 10, end: 10 });
  // A locked span moves whole and stops at either end.
  near(shiftSelectionEnd({ start: 10, end: 50 }, hour, 15000, { locked: true }), { start: 10 + 15000 / 36000, end: 50 + 15000 / 36000 });
  near(shiftSelectionEnd({ start: 60, end: 99.9 }, hour, 15000, { locked: true }), { start: 60.1, end: 100 });
  near(shiftSelectionEnd({ start: 0.1, end: 40 }, hour, -15000, { locked: true }), { start: 0, end: 39.9 });
  // Without a usable domain or step nothing moves.
  assert.equal(shiftSelectionEnd({ start: 0, end: 100 }, null, 1000), null);
  assert.equal(shiftSelectionEnd({ start: 0, end: 100 }, { fromTs: 5, toTs: 5 }, 1000), null);
  assert.equal(shiftSelectionEnd({ start: 0, end: 100 }, hour, 0), null);
});
