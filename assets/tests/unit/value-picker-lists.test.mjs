import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createPickerSelectionHelpers } from '../../js/services/selection/value-picker-lists.js';

const helpers = createPickerSelectionHelpers({
  cleanCsvHeader: (text) => String(text).trim().toLowerCase(),
  isDividerValue: (key) => key.startsWith('---'),
  TABLE_SPECIAL: ['rank', '---legs', 'boat'],
  GRAPH_DEFAULT_VALUES: ['sog', 'bsp'],
  BOXPLOT_DEFAULT_KEYS: ['vmg', 'bsp'],
  TABLE_DEFAULT_VALUES: ['rank', 'sog'],
});

test('value lists are cleaned by mode', () => {
  const list = ['sog', ' SOG ', '!rank', '!rank', '', null, 'rank', '---legs', '---x', 'boat', 'Bsp'];
  for (const [mode, expected] of [
    ['table', ['sog', '!rank', 'rank', '---legs', '---x', 'boat', 'bsp']],
    [undefined, ['sog', '!rank', 'rank', '---legs', '---x', 'boat', 'bsp']],
    ['graph', ['sog', '!rank', 'bsp']],
    ['boxplot', ['sog', '!rank', 'bsp']],
    ['maneuvers', ['sog', '!rank', '---legs', '---x', 'bsp']],
    ['distribution', ['sog', '!rank', 'rank', '---legs', '---x', 'boat', 'bsp']],
  ]) assert.deepEqual(helpers.normalizeValueSelectionList(list, mode), expected, String(mode));
  assert.deepEqual(helpers.normalizeValueSelectionList(undefined), []);
  const plain = createPickerSelectionHelpers();
  assert.deepEqual(plain.normalizeValueSelectionList(['sog', ' sog', 'sog ', '!rank', '!rank']), ['sog', '!rank']);
});

test('defaults, single values and the boxplot picker state', () => {
  for (const [mode, expected] of [['graph', ['sog', 'bsp']], ['maneuvers', []], ['boxplot', ['vmg', 'bsp']], ['distribution', ['sog']],
    ['table', ['rank', 'sog']], ['other', ['rank', 'sog']]]) assert.deepEqual(helpers.getDefaultValuesForMode(mode), expected, mode);
  const copy = helpers.getDefaultValuesForMode('graph');
  copy.push('x');
  assert.deepEqual(helpers.getDefaultValuesForMode('graph'), ['sog', 'bsp']);

  const plain = createPickerSelectionHelpers();
  assert.equal(plain.normalizePickerSingleMetricValue('', ''), 'sog');
  assert.equal(plain.normalizePickerSingleMetricValue(' twa ', 'x'), 'twa');
  assert.equal(plain.normalizePickerSingleMetricValue(null, ' hdg '), 'hdg');
  assert.equal(createPickerSelectionHelpers({ BOAT_LABEL_DEFAULT_VALUE_KEY: 'bsp' }).normalizePickerSingleMetricValue(''), 'bsp');

  assert.equal(plain.normalizeBoxplotSortPickerValue('sog', []), 'vmg');
  assert.equal(helpers.normalizeBoxplotSortPickerValue('BSP', ['sog', 'bsp']), 'bsp');
  assert.equal(helpers.normalizeBoxplotSortPickerValue('twa', ['rank', 'sog']), 'sog');
  assert.equal(helpers.normalizeBoxplotSortPickerValue('twa'), 'vmg');
  const withState = createPickerSelectionHelpers({ getBoxplotState: () => ({ valueKeys: ['heel', 'bsp'], sortValueKey: 'bsp', bins: 4 }) });
  assert.equal(withState.normalizeBoxplotSortPickerValue('x'), 'heel');
  assert.deepEqual(withState.buildBoxplotStateForPickerPersistence(), { valueKeys: ['heel', 'bsp'], sortValueKey: 'bsp' });
  assert.deepEqual(withState.buildBoxplotStateForSettingsPersistence(), { valueKeys: ['heel', 'bsp'], sortValueKey: 'bsp', bins: 4 });
  assert.deepEqual(helpers.buildBoxplotStateForPickerPersistence({ sortValueKey: 'nope' }), { valueKeys: ['vmg', 'bsp'], sortValueKey: 'vmg' });
  assert.deepEqual(helpers.buildBoxplotStateForPickerPersistence({ valueKeys: ['rank', 'Sog'], sortValueKey: 'SOG' }), { valueKeys: ['sog'], sortValueKey: 'sog' });
  assert.deepEqual(helpers.stripBoxplotPickerBits({ valueKeys: [1], sortValueKey: 'a', bins: 3 }), { bins: 3 });
  assert.equal(helpers.stripBoxplotPickerBits([1]), null);
  assert.equal(helpers.stripBoxplotPickerBits('x'), null);
  assert.deepEqual(helpers.proposalPolicy, { tableOnlyPrefix: '!', tableOnlyPicker: 'tableValues' });
  assert.ok(Object.isFrozen(helpers.proposalPolicy));
});
