// The Media Manager: the catalogue of media files and their sources. Adding, relinking, timing,
// grouping and removing go through workspace edits of the video session provider; removing an
// item forgets only its catalogue entry and remembered access, never the file.
import { createElementFactory } from '../window-dom.js';
import {
  listMediaSections, proposeSourceName, recoveryActions, progressText, foundTimesText, itemName, UNASSIGNED_SOURCE,
} from './media-manager-model.js';
import { isGoproItem, planGoproRepair } from './gopro-chapters.js';
import { mediaInfoSections, metadataIsStale } from './media-info.js';

const PLAYER_WAIT_MS = 15000;
const BUSY = 'Finish the current media operation first.';
const BUSY_REVIEW = 'Finish or cancel the current review first.';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const uuid = (view) => (view.crypto?.randomUUID ? view.crypto.randomUUID() : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`);
const errorText = (error) => (error && error.message ? error.message : String(error));
const seconds = (ms) => `${(ms / 1000).toFixed(3)} s`;

// Reads a recording's duration (ms) and picture size from the page's own player.
function probePlayer(doc, url, kind) {
  const view = doc.defaultView;
  return new Promise((resolve, reject) => {
    if (kind === 'photo') {
      const image = new view.Image();
      image.onload = () => resolve({ durationMs: 0, width: image.naturalWidth, height: image.naturalHeight });
      image.onerror = () => reject(Object.assign(new Error('This recording format is not supported by this player.'), { unsupported: true }));
      image.src = url;
      return;
    }
    const player = doc.createElement(kind === 'audio' ? 'audio' : 'video');
    player.preload = 'metadata';
    const timer = view.setTimeout(() => { cleanup(); reject(new Error('Could not read recording duration.')); }, PLAYER_WAIT_MS);
    const cleanup = () => { view.clearTimeout(timer); player.removeAttribute('src'); player.load(); };
    player.onloadedmetadata = () => {
      const result = { durationMs: Number.isFinite(player.duration) ? player.duration * 1000 : 0, width: player.videoWidth || 0, height: player.videoHeight || 0 };
      cleanup();
      resolve(result);
    };
    player.onerror = () => { cleanup(); reject(Object.assign(new Error('This recording format is not supported by this player.'), { unsupported: true })); };
    player.src = url;
  });
}

export function mountMediaManager(mount, api) {
  const windowElement = mount.windowElement;
  const body = windowElement?.querySelector('.window-body');
  if (!windowElement || !body) return null;
  const doc = api.documentRef;
  const view = doc.defaultView;
  const el = createElementFactory(doc);
  const filter = { scope: 'overlapping', type: 'all', query: '' };
  const selected = new Set();
  const collapsed = new Set();
  let busy = null;

  body.replaceChildren();
  body.classList.add('vm-body');
  body.style.cssText = 'display:flex;flex-direction:column;gap:4px;padding:6px;overflow:hidden;font-size:12px';
  const button = (label, action) => el('button', { type: 'button', 'data-media': action }, label);
  const addButton = button('Add media…', 'add');
  const folderButton = button('Add folder…', 'add-folder');
  const newSourceButton = button('New source group…', 'new-source');
  const scopeSelect = el('select', { 'aria-label': 'Show', 'data-media': 'scope' });
  scopeSelect.append(el('option', { value: 'overlapping' }, 'Overlapping open logs'), el('option', { value: 'all' }, 'All imported media'));
  const typeSelect = el('select', { 'aria-label': 'Type', 'data-media': 'type' });
  typeSelect.append(...[['all', 'All types'], ['video', 'Video'], ['image', 'Image'], ['audio', 'Audio']].map(([v, l]) => el('option', { value: v }, l)));
  const find = el('input', { type: 'search', placeholder: 'Find', 'aria-label': 'Find', 'data-media': 'find' });
  const selectAll = button('Select all shown', 'select-all');
  const clear = button('Clear', 'clear');
  const batch = el('span', { 'data-media': 'batch', style: 'display:flex;gap:4px' });
  const batchButtons = [['Adjust time…', 'adjust'], ['Start / End…', 'reference'], ['Move to group…', 'move'], ['Reset correction…', 'reset'], ['Remove…', 'remove']]
    .map(([label, action]) => { const b = button(label, `batch-${action}`); b.addEventListener('click', () => runBatch(action, [...selected]).catch(api.fail)); return b; });
  batch.append(...batchButtons);
  const toolbar = el('div', { class: 'row', style: 'display:flex;flex-wrap:wrap;gap:4px;align-items:center' });
  toolbar.append(addButton, folderButton, newSourceButton, scopeSelect, typeSelect, find, selectAll, clear, batch);
  const progress = el('div', { 'data-media': 'progress', style: 'display:flex;gap:6px;align-items:center;color:#aebfcb' });
  const statusLine = el('div', { 'data-media': 'status', role: 'status', style: 'color:#aebfcb;min-height:14px' });
  const list = el('div', { 'data-media': 'list', style: 'flex:1;min-height:0;overflow:auto' });
  body.append(toolbar, progress, statusLine, list);

  const say = (text, error = false) => { statusLine.textContent = text || ''; statusLine.style.color = error ? '#ff8a80' : '#aebfcb'; };
  const provider = () => api.provider;
  const settings = () => api.getSettings();
  const groups = () => settings()?.groups ?? [];
  const sourceOf = (id) => groups().find((g) => g.id === id) ?? UNASSIGNED_SOURCE;

  async function commitEdit(action, fields) {
    const p = provider();
    if (!p) throw new Error('Video requires shared Core and application reads');
    try {
      await p.edit(action, fields);
    } catch (error) {
      if (!error?.catalogCommitted) throw error;
    }
    await api.afterEdit();
  }

  // ---- list ------------------------------------------------------------------------------------
  function render() {
    const logsOpen = (api.getContext()?.logs?.length ?? 0) > 0;
    const sections = listMediaSections({ media: api.getMedia(), groups: groups(), filter, logsOpen, dateOf: (ms) => api.dateTime(ms).slice(0, 10) });
    folderButton.hidden = !api.fileAccess?.canPickFolder?.();
    batch.style.display = selected.size === 0 ? 'none' : 'flex';
    const nodes = [];
    for (const section of sections) {
      const { source } = section;
      if (section.count === 0 && source.id === UNASSIGNED_SOURCE.id) continue;
      const head = el('div', { 'data-media-source': source.id, style: 'display:flex;gap:6px;align-items:center;margin-top:6px;font-weight:600' });
      const swatch = el('span', { style: `display:inline-block;width:10px;height:10px;border-radius:2px;background:${/^#[0-9a-f]{6}$/i.test(source.color) ? source.color : '#57a9e5'}` });
      const collapse = button(collapsed.has(source.id) ? '▸' : '▾', 'collapse');
      collapse.addEventListener('click', () => { if (collapsed.has(source.id)) collapsed.delete(source.id); else collapsed.add(source.id); render(); });
      head.append(collapse, swatch, el('span', {}, source.name), el('span', { style: 'font-weight:400;color:#8fa3b3' }, `${section.count}`));
      const selectGroup = button('Select group', 'select-group');
      selectGroup.addEventListener('click', () => { for (const run of section.runs) for (const item of run.items) selected.add(item.id); render(); });
      head.append(selectGroup);
      const items = section.runs.flatMap((r) => r.items);
      if (items.some((i) => !finite(i.mappedStartTsMs))) {
        const read = button('Read recording times', 'read-times');
        read.addEventListener('click', () => readRecordingTimes(items.filter((i) => !finite(i.mappedStartTsMs))).catch(api.fail));
        head.append(read);
      }
      // Every file of the source is read again, also those the filter hides.
      const sourceItems = api.getMedia().filter((i) => (i.groupId === source.id || (source.id === UNASSIGNED_SOURCE.id && !groups().some((g) => g.id === i.groupId))));
      if (sourceItems.some(isGoproItem)) {
        const repair = button('Repair GoPro chapters…', 'repair-gopro');
        repair.addEventListener('click', () => repairGoproChapters(source, sourceItems.filter((i) => i.kind === 'video')).catch((error) => say(errorText(error), true)));
        head.append(repair);
      }
      if (source.id !== UNASSIGNED_SOURCE.id) {
        const edit = button('Edit / time…', 'edit-source');
        edit.addEventListener('click', () => editSource(source).catch(api.fail));
        const remove = button('Delete…', 'delete-source');
        remove.addEventListener('click', () => deleteSource(source).catch(api.fail));
        head.append(edit, remove);
      }
      nodes.push(head);
      if (collapsed.has(source.id)) continue;
      for (const run of section.runs) {
        nodes.push(el('div', { style: 'color:#8fa3b3;margin:4px 0 2px 18px' }, run.heading));
        for (const item of run.items) nodes.push(itemRow(item));
      }
    }
    if (nodes.length === 0) nodes.push(el('div', { style: 'color:#8fa3b3;padding:12px' }, 'No media yet. Add videos, photos or sound recordings with Add media….'));
    list.replaceChildren(...nodes);
  }

  function itemRow(item) {
    const row = el('div', { 'data-media-item': item.id, style: 'display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin-left:18px;padding:2px 0;border-bottom:1px solid #ffffff10' });
    const check = el('input', { type: 'checkbox', 'aria-label': `Select ${itemName(item)}` });
    check.checked = selected.has(item.id);
    check.addEventListener('change', () => { if (check.checked) selected.add(item.id); else selected.delete(item.id); batch.style.display = selected.size === 0 ? 'none' : 'flex'; });
    const time = finite(item.mappedStartTsMs) ? api.dateTime(item.mappedStartTsMs).slice(11) : 'No time';
    const length = item.kind === 'photo' ? 'photo' : `${Math.round((item.durationMs || 0) / 1000)} s`;
    const state = el('span', { 'data-media-status': '', style: 'color:#8fa3b3' }, api.statusOf(item.id));
    row.append(check, el('span', { style: 'min-width:220px' }, itemName(item)), el('span', { style: 'color:#8fa3b3' }, `${item.kind} · ${time} · ${length}`), state);
    const actions = [['Open in Video', () => api.openInVideo(item)], ['Preview', () => api.preview(item)], ['Match video…', () => api.match(item)], ['Media info', () => mediaInfo(item)]];
    for (const [label, run] of actions) {
      const b = button(label, label.toLowerCase().replace(/[^a-z]+/g, '-').replace(/-$/, ''));
      b.addEventListener('click', () => Promise.resolve(run()).catch(api.fail));
      row.append(b);
    }
    const recovery = el('span', { style: 'display:flex;gap:4px' });
    row.append(recovery);
    const more = button('•••', 'more');
    more.addEventListener('click', () => itemMenu(item));
    row.append(more);
    // File access is checked in the background for the rows on screen.
    api.checkStatus(item).then((value) => {
      state.textContent = value;
      recovery.replaceChildren(...recoveryActions(value).map((label) => {
        const b = button(label, `recover-${label.toLowerCase().replace(/\s+/g, '-')}`);
        b.addEventListener('click', () => recover(item, label).catch(api.fail));
        return b;
      }));
    }).catch(() => undefined);
    return row;
  }

  function itemMenu(item) {
    const entries = [['Adjust time…', () => runBatch('adjust', [item.id])]];
    if (!finite(item.mappedStartTsMs)) entries.push(['Read recording time', () => readRecordingTimes([item])], ['Set recording time…', () => api.match(item)]);
    if (item.kind !== 'photo' && finite(item.captureTimestampMs)) entries.push(['Start / End…', () => runBatch('reference', [item.id])]);
    entries.push(['Move to group…', () => runBatch('move', [item.id])], ['Reset correction…', () => runBatch('reset', [item.id])], ['Remove…', () => runBatch('remove', [item.id])]);
    const fields = [
      `Recording start: ${finite(item.mappedStartTsMs) ? api.dateTime(item.mappedStartTsMs) : 'unknown'}`,
      `Individual correction: ${seconds(item.individualOffsetMs || 0)}`,
      `Timestamp: ${item.timestampReference === 'end' ? 'End' : 'Start'}`,
    ];
    const handle = openDialog(itemName(item), [...fields.map((f) => el('div', { class: 'note' }, f))],
      [...entries.map(([label, run]) => ({ label, run: () => { Promise.resolve(run()).catch(api.fail); return true; } })), { label: 'Close', value: null }]);
    return handle;
  }

  function openDialog(title, content, buttons) {
    const el2 = createElementFactory(doc);
    const modal = el2('div', { class: 'modal visible video-modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': title });
    const card = el2('div', { class: 'modal-card video-dialog' });
    const head = el2('div', { class: 'modal-head' });
    head.append(el2('h2', {}, title));
    const area = el2('div', {});
    area.append(...content);
    const actions = el2('div', { class: 'row' });
    card.append(head, area, actions);
    modal.append(card);
    (doc.fullscreenElement ?? doc.body).append(modal);
    card.tabIndex = -1;
    card.focus({ preventScroll: true });
    let settle;
    const result = new Promise((resolve) => { settle = resolve; });
    const close = (value) => { modal.remove(); settle(value); };
    for (const spec of buttons) {
      const b = el2('button', { type: 'button', ...(spec.id ? { 'data-action': spec.id } : {}) }, spec.label);
      b.addEventListener('click', async () => {
        if (spec.run) {
          try {
            if ((await spec.run()) === false) return;
          } catch (error) {
            errorNode.textContent = errorText(error);
            return;
          }
        }
        close(spec.value);
      });
      actions.append(b);
    }
    const errorNode = el2('div', { class: 'error', 'data-media': 'dialog-error' });
    card.append(errorNode);
    modal.addEventListener('keydown', (event) => { if (event.key === 'Escape') close(null); });
    return { modal, close, result, errorNode, area };
  }

  // ---- adding files ------------------------------------------------------------------------------
  async function addMedia() {
    if (busy) throw new Error(BUSY_REVIEW);
    const access = api.fileAccess;
    let selections = null;
    try {
      selections = access ? await access.pickFiles() : null;
    } catch (error) {
      selections = null;
      api.debugLog(`[video] file picker unavailable error=${errorText(error)}`, 'WARN');
    }
    if (selections === null) selections = await pickWithInput();
    if (selections.length > 0) await importSelections(selections);
  }

  // The browser's own file input: files that last for this session.
  function pickWithInput() {
    return new Promise((resolve) => {
      const input = el('input', { type: 'file', multiple: '', accept: '.mov,.mp4,.m4v,.webm,.jpg,.jpeg,.png,.heic,.heif,.mp3,.m4a,.aac,.wav,.ogg', hidden: '' });
      doc.body.append(input);
      input.addEventListener('change', () => {
        const files = Array.from(input.files || []);
        input.remove();
        resolve(files.map((file) => ({ file, name: file.name, type: file.type })));
      }, { once: true });
      input.addEventListener('cancel', () => { input.remove(); resolve([]); }, { once: true });
      input.click();
    });
  }

  async function prepare(selection, { relinking = false, cancelled }) {
    const access = api.fileAccess;
    const name = String(selection.name ?? selection.file?.name ?? '');
    if (!api.isSupportedMediaName(name)) return { failure: `${name}: unsupported file type` };
    const known = access?.findExisting ? await access.findExisting(settings()?.associations ?? [], selection).catch(() => null) : null;
    if (known && !relinking) return { skipped: true };
    const id = `media-${uuid(view)}`;
    const remembered = access ? await access.remember(id, selection) : { status: 'session-only', file: selection.file ?? null, url: null, fileRef: null };
    const file = remembered.file ?? selection.file ?? null;
    const fileRef = remembered.fileRef ?? { persistenceKind: 'session-only', name, relativePath: name, size: Number(file?.size) || 0,
      lastModifiedMs: Number(file?.lastModified) || 0, type: String(selection.type ?? file?.type ?? '') };
    const duplicate = (settings()?.associations ?? []).find((a) => a?.fileRef?.name === fileRef.name && Number(a?.fileRef?.size) === Number(fileRef.size));
    if (duplicate && !relinking && Number(duplicate.fileRef?.lastModifiedMs) === Number(fileRef.lastModifiedMs) && fileRef.persistenceKind !== 'session-only') {
      await access?.forget?.({ id, fileRef }).catch(() => undefined);
      return { skipped: true };
    }
    if (cancelled()) return { cancelled: true };
    const kind = api.mediaKindOf(name, fileRef.type || selection.type);
    let url = remembered.url;
    let ownUrl = null;
    if (!url && file) { ownUrl = view.URL.createObjectURL(file); url = ownUrl; }
    const reader = api.metadataReader();
    let metadata = null;
    if (reader && file) {
      try { metadata = await reader(file, { parseTimestamp: (text) => api.parseTimestamp(text) }); } catch { metadata = null; }
    }
    let probe = null;
    let unsupported = false;
    try {
      probe = url ? await probePlayer(doc, url, kind) : null;
    } catch (error) {
      if (error.unsupported) unsupported = true;
      else if (!(metadata?.durationMs > 0)) {
        if (ownUrl) view.URL.revokeObjectURL(ownUrl);
        return { failure: `${name}: ${errorText(error)}` };
      }
    }
    const capture = finite(metadata?.captureTimestampMs) ? metadata.captureTimestampMs : null;
    const item = {
      id, kind, groupId: UNASSIGNED_SOURCE.id, fileRef, captureTimestampMs: capture, recordedStartTsMs: null, timingKnown: finite(capture),
      durationMs: kind === 'photo' ? 0 : (metadata?.durationMs > 0 ? metadata.durationMs : (probe?.durationMs ?? 0)),
      timestampReference: 'start', timestampSourceMode: 'auto', timestampDefaultMode: 'auto',
      captureMetadataSource: metadata?.source ?? 'unknown', individualOffsetMs: 0,
      sourceMetadata: { ...(metadata ?? {}), ...(probe ? { width: probe.width || metadata?.width, height: probe.height || metadata?.height } : {}) },
    };
    return { item, url, ownUrl, file, unsupported, duplicate: Boolean(duplicate), sessionOnly: fileRef.persistenceKind === 'session-only',
      device: metadata?.deviceName || metadata?.deviceSuggestion || '', filenameTime: metadata?.source === 'filename-local-time' || metadata?.source === 'video-filename-local-time' };
  }

  async function importSelections(selections, { relink = null } = {}) {
    if (busy) throw new Error(BUSY_REVIEW);
    const token = { cancelled: false };
    busy = token;
    const prepared = [];
    const failures = [];
    let skipped = 0;
    const cancel = button('Cancel preparation', 'cancel-preparation');
    cancel.addEventListener('click', () => { token.cancelled = true; });
    try {
      for (let i = 0; i < selections.length; i += 1) {
        if (token.cancelled) break;
        const name = String(selections[i].name ?? selections[i].file?.name ?? '');
        progress.replaceChildren(el('span', {}, progressText('Preparing', i + 1, selections.length, name)), cancel);
        const outcome = await prepare(selections[i], { relinking: Boolean(relink), cancelled: () => token.cancelled });
        if (outcome.skipped) skipped += 1;
        else if (outcome.failure) failures.push(outcome.failure);
        else if (outcome.item) prepared.push(outcome);
      }
    } finally {
      progress.replaceChildren();
    }
    const forgetPrepared = () => {
      for (const p of prepared) {
        if (p.ownUrl) view.URL.revokeObjectURL(p.ownUrl);
        api.fileAccess?.forget?.(p.item).catch?.(() => undefined);
      }
    };
    if (token.cancelled) {
      forgetPrepared();
      busy = null;
      say('Adding media cancelled.');
      return { added: 0 };
    }
    if (prepared.length === 0) {
      busy = null;
      if (failures.length > 0) say(failures.join(' · '), true);
      else if (skipped > 0) say(`${skipped} files already imported.`);
      return { added: 0, skipped };
    }
    try {
      return await review(prepared, failures, relink);
    } finally {
      busy = null;
    }
  }

  async function review(prepared, failures, relink) {
    const choice = { source: 'unassigned', newName: proposeSourceName(prepared.map((p) => p.device), groups()), mode: 'auto', reference: 'keep' };
    if (choice.newName) choice.source = '__new__';
    const counts = ['video', 'photo', 'audio'].map((k) => prepared.filter((p) => p.item.kind === k).length);
    const summary = el('div', { class: 'note', 'data-media': 'review-counts' }, `${counts[0]} videos · ${counts[1]} images · ${counts[2]} audio`);
    const sourceSelect = el('select', { 'aria-label': 'Source', 'data-media': 'review-source' });
    sourceSelect.append(...[UNASSIGNED_SOURCE, ...groups()].map((g) => el('option', { value: g.id }, g.name)), el('option', { value: '__new__' }, 'New source…'));
    sourceSelect.value = choice.source;
    const nameInput = el('input', { 'aria-label': 'New source name', 'data-media': 'review-source-name', value: choice.newName });
    const modeSelect = el('select', { 'aria-label': 'Recording time from', 'data-media': 'review-mode' });
    modeSelect.append(el('option', { value: 'auto' }, 'Metadata first; filename if missing'), el('option', { value: 'filename' }, 'Filename only'));
    const refSelect = el('select', { 'aria-label': 'Timestamp interpretation', 'data-media': 'review-reference' });
    refSelect.append(el('option', { value: 'keep' }, 'Keep detected / group defaults'), el('option', { value: 'start' }, 'Start'), el('option', { value: 'end' }, 'End'));
    const rows = el('div', { 'data-media': 'review-rows' });
    const controls = el('div', { class: 'row' });
    controls.append(el('label', {}, 'Source'), sourceSelect, nameInput, el('label', {}, 'Recording time from'), modeSelect, el('label', {}, 'Timestamp interpretation'), refSelect);
    const failuresNode = el('div', { class: 'error' }, failures.join(' · '));

    function itemsFor() {
      const destination = choice.source === '__new__' ? null : groups().find((g) => g.id === choice.source);
      return prepared.map((p) => {
        const item = { ...p.item, timestampSourceMode: choice.mode };
        if (choice.mode === 'filename') {
          const fromName = p.item.sourceMetadata?.filenameTimestampMs;
          item.captureTimestampMs = finite(fromName) ? fromName : null;
          item.timingKnown = finite(fromName);
        }
        if (choice.reference === 'keep') item.timestampReference = destination?.timestampReference === 'end' && item.kind !== 'photo' ? 'end' : 'start';
        else {
          item.timestampReference = item.kind === 'photo' ? 'start' : choice.reference;
          item.timestampDefaultMode = 'manual';
          item.timestampDecision = { reference: item.timestampReference, confidence: 'manual', reason: 'Start/End chosen in import review.', needsReview: false };
        }
        return item;
      });
    }
    async function recompute() {
      const items = itemsFor();
      let plan = null;
      try {
        plan = await provider().preview('import', { items, groups: [] });
      } catch (error) {
        rows.replaceChildren(el('div', { class: 'error' }, errorText(error)));
        return;
      }
      const stored = new Map((plan?.value?.associations ?? []).map((a) => [a.id, a]));
      rows.replaceChildren(...prepared.map((p, i) => {
        const decided = stored.get(p.item.id) ?? items[i];
        const start = finite(decided.captureTimestampMs) ? decided.captureTimestampMs - (decided.timestampReference === 'end' ? decided.durationMs : 0) : null;
        const parts = [itemName(p.item), start !== null ? api.dateTime(start) : 'No recording time', p.device || ''];
        if (p.item.kind !== 'photo') parts.push(`${decided.timestampReference === 'end' ? 'End' : 'Start'}${p.filenameTime ? ' — filename' : ''}${decided.timestampDecision?.needsReview ? ' — review timing' : ''}`);
        if (p.duplicate) parts.push('Possible duplicate; both will be kept');
        if (p.unsupported) parts.push('This recording format is not supported by this player.');
        if (p.sessionOnly) parts.push('File access lasts for this session');
        return el('div', { 'data-media-review': p.item.id }, parts.filter(Boolean).join(' · '));
      }));
    }
    sourceSelect.addEventListener('change', () => { choice.source = sourceSelect.value; nameInput.hidden = choice.source !== '__new__'; recompute(); });
    nameInput.hidden = choice.source !== '__new__';
    modeSelect.addEventListener('change', () => { choice.mode = modeSelect.value; recompute(); });
    refSelect.addEventListener('change', () => { choice.reference = refSelect.value; recompute(); });
    const dialog = openDialog(relink ? 'Restore media file' : 'Add media', [summary, controls, rows, failuresNode], [
      { label: relink ? 'Restore' : 'Add', id: 'review-add', run: async () => {
        let groupId = choice.source;
        const newGroups = [];
        if (choice.source === '__new__') {
          const name = nameInput.value.trim();
          if (!name) throw new Error('Enter a source name.');
          groupId = `source-${uuid(view)}`;
          newGroups.push({ id: groupId, name, color: '#57a9e5', offsetMs: 0, timestampReference: 'auto' });
        }
        const items = itemsFor().map((item) => ({ ...item, groupId }));
        if (relink) {
          await commitEdit('replace', { item: { ...items[0], id: relink.id, groupId: relink.groupId, individualOffsetMs: relink.individualOffsetMs ?? 0 } });
          api.forgetResource(relink.id);
        } else {
          await commitEdit('import', { items, groups: newGroups });
        }
        for (const p of prepared) {
          const id = relink ? relink.id : p.item.id;
          if (p.url) api.adoptResource(id, { url: p.url, file: p.file }, p.unsupported ? 'unsupported-format' : (p.sessionOnly ? 'session-only' : 'available'));
        }
        say(relink ? 'Media file restored.' : `${items.length} file${items.length === 1 ? '' : 's'} added.`);
        render();
        return true;
      } },
      { label: 'Cancel', id: 'review-cancel', run: () => { forget(); return true; } },
    ]);
    const forget = () => { for (const p of prepared) { if (p.ownUrl) view.URL.revokeObjectURL(p.ownUrl); api.fileAccess?.forget?.(p.item)?.catch?.(() => undefined); } };
    await recompute();
    return dialog.result;
  }

  async function importDropped(dataTransfer) {
    const selections = api.fileAccess?.fromDrop ? await api.fileAccess.fromDrop(dataTransfer) : Array.from(dataTransfer?.files ?? []).map((file) => ({ file, name: file.name, type: file.type }));
    return importSelections(selections);
  }

  async function recover(item, label) {
    if (label === 'Remove') return runBatch('remove', [item.id]);
    if (label === 'Retry' || label === 'Restore access') {
      api.resetStatus(item.id);
      if (label === 'Restore access') await api.fileAccess?.restoreAccess?.(item);
      render();
      return undefined;
    }
    const selections = await (api.fileAccess ? api.fileAccess.pickFiles().catch(() => null) : null) ?? await pickWithInput();
    if (selections.length === 0) return undefined;
    if (selections.length > 1) throw new Error('Choose one replacement file.');
    return importSelections(selections, { relink: item });
  }

  // ---- batch actions -------------------------------------------------------------------------------
  async function runBatch(action, ids) {
    if (ids.length === 0) return;
    if (busy) throw new Error(BUSY);
    const count = el('div', { class: 'note' }, action === 'remove'
      ? `${ids.length} file${ids.length === 1 ? '' : 's'}: only the catalogue entry goes; the files stay where they are.`
      : `${ids.length} file${ids.length === 1 ? '' : 's'}. Changes apply only to these files.`);
    const previewNode = el('div', { 'data-media': 'batch-preview' });
    const inputs = el('div', { class: 'row' });
    const fields = () => {
      if (action === 'adjust') return { ids, deltaMs: Number(secondsInput.value) * 1000 };
      if (action === 'reference') return { ids, timestampReference: referenceSelect.value };
      if (action === 'move') {
        if (moveSelect.value === '__new__') return { ids, groupId: newGroupId, group: { id: newGroupId, name: moveName.value.trim() || 'Source', color: '#57a9e5', offsetMs: 0, timestampReference: 'auto' } };
        return { ids, groupId: moveSelect.value };
      }
      return { ids };
    };
    const secondsInput = el('input', { type: 'number', step: '0.1', value: '0', 'aria-label': 'Seconds (later +, earlier −)', 'data-media': 'adjust-seconds' });
    const referenceSelect = el('select', { 'aria-label': 'Timestamp', 'data-media': 'reference' });
    referenceSelect.append(el('option', { value: 'start' }, 'Start'), el('option', { value: 'end' }, 'End'));
    const moveSelect = el('select', { 'aria-label': 'Group', 'data-media': 'move-group' });
    moveSelect.append(...[UNASSIGNED_SOURCE, ...groups()].map((g) => el('option', { value: g.id }, g.name)), el('option', { value: '__new__' }, 'New source…'));
    const moveName = el('input', { 'aria-label': 'New source name' });
    const newGroupId = `source-${uuid(view)}`;
    if (action === 'adjust') inputs.append(el('label', {}, 'Seconds (later +, earlier −)'), secondsInput);
    if (action === 'reference') inputs.append(referenceSelect);
    if (action === 'move') inputs.append(moveSelect, moveName);
    let plan = null;
    async function recompute() {
      try {
        plan = await provider().preview(action, fields());
        const before = new Map(api.getMedia().map((m) => [m.id, m.mappedStartTsMs]));
        const after = await provider().playback({ current: plan.value });
        const byId = new Map((after?.media ?? []).map((m) => [m.id, m]));
        previewNode.replaceChildren(...ids.slice(0, 12).map((id) => {
          const old = before.get(id);
          const next = byId.get(id)?.mappedStartTsMs;
          const label = itemName(api.getMedia().find((m) => m.id === id));
          const text = action === 'remove' ? label : `${label}: ${finite(old) ? api.dateTime(old) : 'No time'} → ${finite(next) ? api.dateTime(next) : 'No time'}`;
          return el('div', {}, text);
        }));
      } catch (error) {
        plan = null;
        previewNode.replaceChildren(el('div', { class: 'error' }, errorText(error)));
      }
    }
    for (const node of [secondsInput, referenceSelect, moveSelect, moveName]) node.addEventListener('input', recompute);
    const titles = { adjust: 'Adjust time', reference: 'Start / End', move: 'Move to group', reset: 'Reset correction', remove: 'Remove' };
    busy = { dialog: action };
    const dialog = openDialog(titles[action], [count, inputs, previewNode], [
      { label: titles[action], id: 'batch-apply', run: async () => {
        await recompute();
        if (!plan) throw new Error('Nothing to apply.');
        await provider().commit(plan).catch((error) => { if (!error?.catalogCommitted) throw error; });
        if (action === 'remove') {
          for (const id of ids) {
            const item = api.getMedia().find((m) => m.id === id) ?? (settings()?.associations ?? []).find((m) => m.id === id);
            if (item) await api.fileAccess?.forget?.(item).catch?.(() => undefined);
            api.forgetResource(id);
            selected.delete(id);
          }
        }
        await api.afterEdit();
        render();
        return true;
      } },
      { label: 'Cancel', id: 'batch-cancel' },
    ]);
    await recompute();
    await dialog.result;
    busy = null;
  }

  // ---- sources -----------------------------------------------------------------------------------
  async function editSource(source = null) {
    const creating = !source;
    const group = source ? { ...source } : { id: `source-${uuid(view)}`, name: '', color: '#57a9e5', offsetMs: 0, timestampReference: 'auto' };
    const all = groups();
    const name = el('input', { 'aria-label': 'Name', value: group.name, 'data-media': 'source-name' });
    const position = el('input', { type: 'number', min: '1', max: String(all.length + (creating ? 1 : 0)), value: String(creating ? all.length + 1 : all.findIndex((g) => g.id === group.id) + 1), 'aria-label': 'Display position' });
    const color = el('input', { type: 'color', value: /^#[0-9a-f]{6}$/i.test(group.color) ? group.color.toLowerCase() : '#57a9e5', 'aria-label': 'Colour' });
    const offset = el('input', { type: 'number', step: '0.001', value: String((group.offsetMs || 0) / 1000), 'aria-label': 'Clock correction (seconds)', 'data-media': 'source-offset' });
    const reference = el('select', { 'aria-label': 'Default timestamp for future imports' });
    reference.append(el('option', { value: 'auto' }, 'Detect from file'), el('option', { value: 'start' }, 'Start'), el('option', { value: 'end' }, 'End'));
    reference.value = group.timestampReference || 'auto';
    const affected = api.getMedia().filter((m) => m.groupId === group.id).length;
    const grid = el('div', { style: 'display:grid;grid-template-columns:auto 1fr;gap:6px;align-items:center' });
    grid.append(el('label', {}, 'Name'), name, el('label', {}, 'Display position'), position, el('label', {}, 'Colour'), color,
      el('label', {}, 'Clock correction (seconds)'), offset, el('label', {}, 'Default timestamp for future imports'), reference);
    const note = el('div', { class: 'note' }, `The clock correction affects ${affected} file${affected === 1 ? '' : 's'}.`);
    const dialog = openDialog(creating ? 'New source group' : 'Edit source', [grid, note], [
      { label: 'Save', id: 'source-save', run: async () => {
        if (!name.value.trim()) throw new Error('Enter a source name.');
        const seconds2 = Number(offset.value);
        if (!Number.isFinite(seconds2)) throw new Error('Enter a valid source clock correction.');
        await commitEdit('group-save', { position: Math.max(0, Math.round(Number(position.value) || 1) - 1),
          group: { ...group, name: name.value, color: color.value.toLowerCase(), offsetMs: seconds2 * 1000, timestampReference: reference.value } });
        render();
        return true;
      } },
      { label: 'Cancel', id: 'source-cancel' },
    ]);
    return dialog.result;
  }

  async function deleteSource(source) {
    const dialog = openDialog(`Delete ${source.name}`, [el('div', { class: 'note' }, 'The files themselves stay where they are.')], [
      { label: 'Move to Unassigned and preserve times', id: 'source-keep', run: async () => { await commitEdit('group-remove', { groupId: source.id, removeMedia: false }); render(); return true; } },
      { label: 'Remove its media from the catalogue', id: 'source-drop', run: async () => { await commitEdit('group-remove', { groupId: source.id, removeMedia: true }); render(); return true; } },
      { label: 'Cancel', id: 'source-cancel' },
    ]);
    return dialog.result;
  }

  // ---- recording times and info ---------------------------------------------------------------------
  // A reading the user can cancel at once: `race(work)` gives the work's result, null when it
  // fails or the reading is cancelled first.
  function cancellable() {
    let stop;
    const stopped = new Promise((resolve) => { stop = resolve; });
    const token = {
      cancelled: false,
      cancel: () => { token.cancelled = true; stop(null); },
      race: (work) => Promise.race([Promise.resolve(work).catch(() => null), stopped]),
    };
    return token;
  }

  // Reads the metadata of each item's file, one at a time, with a cancel button beside the
  // progress line; `take` gets each item and its metadata (null when the file or its metadata is
  // missing) until the reading is cancelled. Answers whether it was, and the catalogue revision
  // the reading started from.
  async function readItemsMetadata(items, progressLabel, cancelLabel, take) {
    if (busy) throw new Error(BUSY);
    const reader = api.metadataReader();
    if (!reader) throw new Error('Recording times cannot be read in this build.');
    const token = cancellable();
    busy = token;
    const revision = api.catalogRevision();
    const cancel = button(cancelLabel, 'cancel-reading');
    cancel.addEventListener('click', token.cancel);
    try {
      for (let i = 0; i < items.length && !token.cancelled; i += 1) {
        progress.replaceChildren(el('span', {}, progressText(progressLabel, i + 1, items.length, itemName(items[i]))), cancel);
        const file = await token.race(api.openFile(items[i]));
        if (token.cancelled) break;
        const metadata = file ? await token.race(reader(file, { parseTimestamp: (t) => api.parseTimestamp(t) })) : null;
        if (token.cancelled) break;
        take(items[i], metadata);
      }
    } finally {
      progress.replaceChildren();
      busy = null;
    }
    return { cancelled: token.cancelled, revision };
  }

  async function readRecordingTimes(items) {
    const found = [];
    let missing = 0;
    const { cancelled, revision } = await readItemsMetadata(items, 'Reading recording times', 'Cancel', (item, metadata) => {
      if (finite(metadata?.captureTimestampMs)) found.push({ id: item.id, sourceMetadata: metadata });
      else missing += 1;
    });
    if (cancelled) return;
    if (api.catalogRevision() !== revision) {
      await api.reload();
      throw new Error('Media changed while reading. Read recording times again.');
    }
    if (found.length > 0) await commitEdit('metadata-refresh', { items: found });
    say(foundTimesText(found.length, missing));
    render();
  }

  // The metadata of each video of the source is read again; the GoPro files are placed chapter
  // after chapter and the plan is shown before it is stored.
  async function repairGoproChapters(source, items) {
    if (busy) throw new Error(BUSY);
    say('');
    const entries = [];
    const { cancelled, revision } = await readItemsMetadata(items, 'Reading GoPro chapters', 'Cancel reading', (item, metadata) => {
      if (metadata) entries.push({ item, metadata });
    });
    if (cancelled) {
      say('Reading cancelled.');
      return;
    }
    if (api.catalogRevision() !== revision) {
      await api.reload();
      throw new Error('Media changed while reading. Repair GoPro chapters again.');
    }
    if (!entries.some((e) => e.metadata?.deviceFamily === 'gopro')) throw new Error('No original GoPro videos were found. Restore file access first.');
    const { repairs, unplaced } = planGoproRepair(entries);
    const plan = repairs.length > 0
      ? await provider().preview('repair-gopro', { items: repairs.map(({ id, captureTimestampMs, reason, sourceMetadata }) => ({ id, captureTimestampMs, reason, sourceMetadata })) })
      : null;
    const byId = new Map(items.map((i) => [i.id, i]));
    const offset = finite(source.offsetMs) ? source.offsetMs : 0;
    const rows = repairs.map((r) => {
      const item = byId.get(r.id);
      const old = item?.mappedStartTsMs;
      return el('div', { 'data-media-repair': r.id },
        `${itemName(item)}: ${finite(old) ? api.dateTime(old) : 'No time'} → ${api.dateTime(r.captureTimestampMs + offset)} · ${r.reason}`);
    });
    const left = unplaced.map((u) => el('div', { class: 'note', 'data-media-unplaced': u.id }, `${itemName(byId.get(u.id))}: ${u.reason}`));
    busy = { dialog: 'repair-gopro' };
    try {
      const dialog = openDialog('Repair GoPro chapters', [
        el('div', { class: 'note' }, 'Source clock corrections are kept, and the original files are unchanged.'),
        ...rows, ...left,
      ], [
        ...(plan ? [{ label: 'Apply timing', id: 'repair-apply', run: async () => {
          if (api.catalogRevision() !== revision) {
            await api.reload();
            throw new Error('Media changed while reading. Repair GoPro chapters again.');
          }
          await provider().commit(plan).catch((error) => { if (!error?.catalogCommitted) throw error; });
          await api.afterEdit();
          say(`${repairs.length} GoPro file${repairs.length === 1 ? '' : 's'} repaired.`);
          render();
          return true;
        } }] : []),
        { label: 'Cancel', id: 'repair-cancel' },
      ]);
      await dialog.result;
    } finally {
      busy = null;
    }
  }

  async function mediaInfo(item) {
    let metadata = item.sourceMetadata ?? null;
    const reader = api.metadataReader();
    if (metadataIsStale(metadata) && reader) {
      const file = await api.openFile(item).catch(() => null);
      const fresh = file ? await Promise.resolve(reader(file, { parseTimestamp: (t) => api.parseTimestamp(t) })).catch(() => null) : null;
      if (fresh) metadata = { ...(metadata ?? {}), ...fresh };
    }
    const source = sourceOf(item.groupId);
    const sections = mediaInfoSections({
      item, metadata, status: api.statusOf(item.id), source,
      formatTime: (ms) => `${api.dateTime(ms)} ${api.timeZone()}`,
      formatUtc: (ms) => `${new Date(ms).toISOString().replace('T', ' ').replace('Z', '')} UTC`,
    });
    const content = sections.map(({ title, rows }) => {
      const part = el('section', { 'data-info-section': title, style: 'margin-bottom:6px' });
      part.append(el('h3', { style: 'margin:4px 0;font-size:13px' }, title));
      const grid = el('div', { style: 'display:grid;grid-template-columns:190px minmax(0,1fr);gap:1px 12px' });
      for (const [label, value] of rows) {
        grid.append(el('div', { class: 'note' }, label), el('div', { 'data-info-field': label, style: 'overflow-wrap:anywhere' }, value));
      }
      part.append(grid);
      return part;
    });
    return openDialog('Media info', content, [{ label: 'Close', id: 'info-close' }]);
  }

  // ---- wiring -------------------------------------------------------------------------------------
  addButton.addEventListener('click', () => addMedia().catch((error) => say(errorText(error), true)));
  folderButton.addEventListener('click', async () => {
    try {
      const selections = await api.fileAccess.pickFolder();
      if (selections.length > 0) await importSelections(selections);
    } catch (error) { say(errorText(error), true); }
  });
  newSourceButton.addEventListener('click', () => editSource(null).catch((error) => say(errorText(error), true)));
  scopeSelect.addEventListener('change', () => { filter.scope = scopeSelect.value; render(); });
  typeSelect.addEventListener('change', () => { filter.type = typeSelect.value; render(); });
  find.addEventListener('input', () => { filter.query = find.value; render(); });
  selectAll.addEventListener('click', () => { for (const node of list.querySelectorAll('[data-media-item]')) selected.add(node.dataset.mediaItem); render(); });
  clear.addEventListener('click', () => { selected.clear(); render(); });
  body.addEventListener('dragover', (event) => event.preventDefault());
  body.addEventListener('drop', (event) => {
    event.preventDefault();
    event.stopPropagation();
    importDropped(event.dataTransfer).catch((error) => say(errorText(error), true));
  });

  const isOpen = () => Boolean(mount.windowShell?.isVisible?.(windowElement.id));
  function open() {
    if (!isOpen()) doc.getElementById('showMediaManager')?.click();
    render();
  }
  function close() {
    if (isOpen()) doc.getElementById('showMediaManager')?.click();
  }
  const observer = new view.MutationObserver(() => { if (isOpen()) render(); });
  observer.observe(windowElement, { attributes: true, attributeFilter: ['style', 'class'] });
  render();
  return Object.freeze({
    render, open, close, isOpen, addMedia, importSelections, importDropped, isBusy: () => busy !== null,
    dispose() { observer.disconnect(); },
  });
}
