// The value editor as the page composes it: the session's registry read and mutations, the
// automatic derived values of the open logs, the single-value picker and the page's refresh.

import { createSingleValuePicker } from '../../services/selection/single-value-picker.mjs';
import { createPickerSelectionHelpers } from '../../services/selection/value-picker-lists.js';
import { createValueEditorRuntime } from './value-editor-runtime.mjs';

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const SPECIAL_KEYS = new Set(['ts', 'lat', 'lon', 'x', 'y', 'time', 'timestamp']);

const firstError = (result) => (Array.isArray(result?.diagnostics) ? result.diagnostics.find((d) => d && d.level === 'error') : null);

// deps: `documentRef`, `storage`, `readJson` (application read text -> text), `getSession`,
// `getAutoDerived` (the wind control's auto-derived runtime or null), `refresh`, `notice`,
// `setStatus`, `debugLog`, `getTimeSlider` (the page's slider: Zero waits for the settled
// selection), `getLibrary` (the Library controller: the edited values become
// pending edits of their logs).
export function createPageValueEditor(deps = {}) {
  const { documentRef, storage, readJson, getSession, getAutoDerived = () => null, refresh = () => {}, notice = async () => {},
    setStatus = () => {}, debugLog = () => {} } = deps;
  const valueTable = new Map();
  const session = () => {
    const s = getSession();
    if (!s) throw new Error('No session is running.');
    return s;
  };
  const picker = createSingleValuePicker({ documentRef });
  const pickerLists = createPickerSelectionHelpers();
  const availableKeys = () => {
    const s = getSession();
    const keys = new Set();
    for (const id of s ? s.getOpenLogIds() : []) {
      const projection = s.logStore.get(id);
      for (const group of ['values', 'derived']) for (const key of Object.keys(projection?.[group] || {})) if (!SPECIAL_KEYS.has(key)) keys.add(key);
    }
    return [...keys].sort();
  };
  const dispatchChecked = async (command, request) => {
    const answer = await session().mutationRuntime.dispatch(command, request);
    const error = firstError(answer);
    if (error) throw new Error(text(error.message) || `${command} was refused`);
    return answer;
  };
  const editor = createValueEditorRuntime({
    documentRef, storage,
    applicationRead: readJson,
    getDefinition: async (rawKey) => {
      const key = text(rawKey).toLowerCase();
      const s = session();
      await s.initialize();
      const answer = await s.model.coordinator.readValueRegistry({ contractName: 'TillerwiseValueRegistryBatchReadRequest', contractVersion: 1,
        queries: [{ queryId: 'editor', key }] });
      const found = answer?.accepted ? answer.result?.results?.[0] : null;
      if (!found || !found.definition) throw new Error('The value changed. Reopen the editor.');
      // A key the registry lacks reads as the default definition under that key.
      return found.definition.key === key ? found.definition : { ...found.definition, key, showName: key };
    },
    commitDefinition: (mutation) => dispatchChecked('editValueDefinition', { key: mutation.key, metadataPatch: mutation.metadataPatch }),
    transformValue: async (key, action, factor) => {
      const answer = await dispatchChecked('transformValue', { key, metadataPatch: { action, factor } });
      const library = deps.getLibrary?.() ?? null;
      for (const logId of Array.isArray(answer?.changedLogIds) ? answer.changedLogIds : []) {
        const record = library?.catalog?.findByLogId?.(logId);
        if (record) library.closeRuntime?.recordPendingEdit?.(record, { valueColumnChangedKeys: [key] });
      }
      return answer;
    },
    applyValueInfoPatch: (key, draft) => valueTable.set(text(key), { ...draft }),
    recomputeDerived: async ({ baseKeys, modes, reason }) => {
      const s = getSession();
      if (!s || !s.hasOpenLogs()) return null;
      const runtime = getAutoDerived();
      if (runtime) return runtime.recomputeForLogs(s.getOpenLogIds(), { onlyBaseKeys: baseKeys, onlyModes: modes, reason });
      return s.computeAutoDerived({ logIds: s.getOpenLogIds(), baseKeys, modes: modes || [], reason });
    },
    refresh,
    pickValue: (options) => picker.pick(options),
    // The picker lists the open logs' keys as the value pickers list them.
    getAvailableKeys: () => pickerLists.normalizeValueSelectionList(availableKeys(), 'graph'),
    notice, setStatus, debugLog,
    // A definition edit clears the session's selection: it is evaluated again before Zero.
    waitForSettledSelection: async () => {
      const s = getSession();
      if (!s || !s.hasOpenLogs()) return;
      if (typeof s.refreshSelectionForTimeCoordinator === 'function') await s.refreshSelectionForTimeCoordinator({ reason: 'value-editor:zero' });
      const slider = deps.getTimeSlider?.();
      if (slider && typeof slider.waitForSettledSelection === 'function') {
        await Promise.race([slider.waitForSettledSelection(), new Promise((resolve) => setTimeout(resolve, 15000))]);
      }
    },
  });
  return Object.freeze({ ...editor, picker, valueTable });
}
