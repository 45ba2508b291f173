// The questions an import asks while it runs and the text of its progress overlay: the import
// details, a possible duplicate, the review of team names and boat numbers, the boat names of
// a multi-boat Expedition log and the universal CSV review. Each dialog resolves a promise with
// the user's answer and imports nothing itself.

import { TillerwiseBoatColorPolicy } from '../../shared/boat-color-policy.js';
import { validateImportIdentityReviewItems, importMergeGroupKey } from '../catalog/import-identity-review-runtime.js';
import { openUniversalCsvMappingModal, shortImportName } from './import-panels.js';

export { openUniversalCsvMappingModal, shortImportName };

const text = (value) => (value === undefined || value === null ? '' : String(value));
const singleLine = (value) => text(value).replace(/[\r\n]+/g, ' ').trim();
const positiveInteger = (value) => {
  if (value === undefined || value === null || value === '') return null;
  const number = Number(value);
  return Number.isInteger(number) && number > 0 ? number : null;
};

const STAGE_LABELS = Object.freeze({
  scan: 'Preparing file', parse: 'Reading sailing data', validate: 'Checking data', normalize: 'Preparing log details',
  identity_review: 'Reviewing log details', derive_outputs: 'Preparing logs', encode_sw2: 'Preparing log file',
  write_cache: 'Saving log', verify_cache: 'Checking saved log', catalog_commit: 'Updating log list', done: 'Import finished',
});

export function formatImportStageLabel(stage) {
  const id = text(stage).trim().toLowerCase();
  return Object.prototype.hasOwnProperty.call(STAGE_LABELS, id) ? STAGE_LABELS[id] : 'Preparing log';
}

const clampPct = (value) => Math.min(100, Math.max(0, Math.round(Number(value) || 0)));

function elapsedText(ms) {
  if (!(ms >= 1000)) return '';
  const totalSeconds = Math.floor(ms / 1000);
  if (totalSeconds < 60) return `${totalSeconds}s elapsed`;
  const minutes = Math.floor(totalSeconds / 60);
  const seconds = totalSeconds % 60;
  return seconds === 0 ? `${minutes}m elapsed` : `${minutes}m ${seconds}s elapsed`;
}

export function buildImportOverlayCopy({ fileLabel, filePct, stage, indeterminate = false, done = 0, total = 0, overallPct, elapsedMs } = {}) {
  const main = [`Importing ${shortImportName(fileLabel)}`];
  if (!indeterminate) main.push(`${clampPct(filePct)}%`);
  main.push(formatImportStageLabel(stage));
  const second = [`${done} of ${total} files`];
  if (!indeterminate) second.push(`${clampPct(overallPct)}% overall`);
  const elapsed = elapsedText(elapsedMs);
  if (elapsed) second.push(elapsed);
  return { title: main.join(' \u2014 '), detail: second.join(' \u2022 ') };
}

const LAST_CLASS_KEY = 'tiw:lastImportClass';
const LAST_EVENT_KEY = 'tiw:lastImportEvent';
const LAST_SOURCE_KEY = 'tiw:lastImportSource';

// The event and class the details dialog starts with: the file's own (`defaults`), else the last
// import's when that import read the same source (`stored.source`, the recorders of its files);
// a SailGP day's event and class are not offered to another recorder's file.
export function importDetailStartValues(defaults = {}, stored = {}, source = '') {
  const same = text(stored.source) === text(source);
  return {
    eventName: text(defaults.eventName) || (same ? text(stored.eventName) : ''),
    sailingClass: text(defaults.sailingClass) || (same ? text(stored.sailingClass) : '') || 'unknown',
  };
}

export function boatNumberColor(number) {
  const palette = TillerwiseBoatColorPolicy.palette;
  const n = positiveInteger(number);
  return n === null ? null : palette[(n - 1) % palette.length];
}

// A modal built into the document: backdrop, card, and a resolver that removes it.
function createModal(documentRef, { title, label }) {
  const backdrop = documentRef.createElement('div');
  backdrop.className = 'modal visible import-dialog';
  backdrop.setAttribute('role', 'dialog');
  backdrop.setAttribute('aria-modal', 'true');
  backdrop.setAttribute('aria-label', label || title);
  const card = documentRef.createElement('div');
  card.className = 'modal-card import-dialog-card';
  card.style.maxWidth = 'min(720px, 94vw)';
  card.style.maxHeight = '86vh';
  card.style.overflow = 'auto';
  const head = documentRef.createElement('div');
  head.className = 'modal-head';
  const h2 = documentRef.createElement('h2');
  h2.textContent = title;
  head.appendChild(h2);
  card.appendChild(head);
  backdrop.appendChild(card);
  (documentRef.body || documentRef.documentElement).appendChild(backdrop);
  return { backdrop, card, heading: h2, close: () => backdrop.remove() };
}

const FIELD_STYLE = Object.freeze({
  background: 'var(--bg, #0f1720)', color: 'var(--text, #e8eef5)', border: '1px solid var(--ui-panel-border, #44505c)',
  borderRadius: '6px', padding: '4px 6px',
});

function el(documentRef, tag, props = {}, children = []) {
  const node = documentRef.createElement(tag);
  if ((tag === 'input' && props.type !== 'checkbox') || tag === 'select' || tag === 'textarea') Object.assign(node.style, FIELD_STYLE);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else if (key === 'style') Object.assign(node.style, value);
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role' || key === 'for') node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) if (child) node.appendChild(child);
  return node;
}

function buttonRow(documentRef, buttons) {
  const row = el(documentRef, 'div', { className: 'modal-actions', style: { display: 'flex', gap: '8px', justifyContent: 'flex-end', marginTop: '12px' } });
  for (const button of buttons) row.appendChild(button);
  return row;
}

function knownEvents(catalog) {
  const logs = catalog && typeof catalog.listLogs === 'function' ? catalog.listLogs() || [] : [];
  const sorted = [...logs].sort((a, b) => (Number(b.createdAt) || 0) - (Number(a.createdAt) || 0) || (Number(b.startTs) || 0) - (Number(a.startTs) || 0));
  const seen = new Set();
  const names = [];
  for (const log of sorted) {
    const name = singleLine(log.eventName);
    if (!name || seen.has(name.toLowerCase())) continue;
    seen.add(name.toLowerCase());
    names.push(name);
  }
  return names;
}

export function createImportMetaModalController({ documentRef = globalThis.document, storage = null, catalog = null, sailingClasses = [], normalizeSailingClassName = (v) => v } = {}) {
  const read = (key) => {
    try {
      return storage ? storage.getItem(key) : null;
    } catch {
      return null;
    }
  };
  return Object.freeze({
    open(fileCount, options = {}) {
      if (!documentRef) return Promise.resolve(null);
      const save = options.mode === 'save';
      const noun = fileCount === 1 ? 'file' : `${fileCount} files`;
      const modal = createModal(documentRef, { title: `${save ? 'Save' : 'Import'} ${noun}`, label: 'Import details' });
      const defaults = options.defaults || {};
      const form = el(documentRef, 'div', { className: 'import-meta-form', style: { display: 'grid', gridTemplateColumns: 'auto 1fr', gap: '6px 10px', alignItems: 'center' } });
      const field = (labelText, input) => {
        form.appendChild(el(documentRef, 'label', { text: labelText, htmlFor: input.id }));
        form.appendChild(input);
        return input;
      };
      const input = (id, value = '') => el(documentRef, 'input', { id, type: 'text', value: text(value) });
      const showClass = save ? options.showClass === true : options.hideClass !== true;
      const showEvent = save ? options.showEvent === true : options.hideEvent !== true;
      const showMerge = save ? options.showMerge === true : options.hideMerge !== true;
      const source = text(options.source);
      const start = importDetailStartValues(defaults,
        { source: read(LAST_SOURCE_KEY), eventName: read(LAST_EVENT_KEY), sailingClass: read(LAST_CLASS_KEY) }, source);
      const eventInput = showEvent ? field('Event', input('importMetaEvent', start.eventName)) : null;
      if (eventInput) {
        const list = el(documentRef, 'datalist', { id: 'importMetaEventList' });
        for (const name of knownEvents(catalog)) list.appendChild(el(documentRef, 'option', { value: name }));
        eventInput.setAttribute('list', list.id);
        modal.card.appendChild(list);
      }
      const titleInput = field('Title', input('importMetaTitle', defaults.title || ''));
      const venueInput = field('Venue', input('importMetaVenue', defaults.venueName || ''));
      let classInput = null;
      if (showClass) {
        classInput = el(documentRef, 'select', { id: 'importMetaClass' });
        const first = normalizeSailingClassName(start.sailingClass) || 'unknown';
        const classes = [...new Set(['unknown', ...sailingClasses, first])];
        for (const name of classes) classInput.appendChild(el(documentRef, 'option', { value: name, text: name, selected: name === first }));
        field('Class', classInput);
      }
      const teamInput = field('Team', input('importMetaTeam', defaults.teamName || ''));
      const boatInput = field('Boat number', input('importMetaBoat', defaults.boatNumber || ''));
      boatInput.inputMode = 'numeric';
      const swatch = el(documentRef, 'div', { className: 'import-boat-color', style: { gridColumn: '2', fontSize: '12px' } });
      form.appendChild(el(documentRef, 'span'));
      form.appendChild(swatch);
      const paintSwatch = () => {
        boatInput.value = boatInput.value.replace(/\D+/g, '');
        const number = positiveInteger(boatInput.value);
        swatch.textContent = number ? `Boat ${number} color` : 'Per-log boat colors';
        swatch.style.borderLeft = number ? `12px solid ${boatNumberColor(number)}` : '12px solid transparent';
        swatch.style.paddingLeft = '6px';
      };
      boatInput.addEventListener('input', paintSwatch);
      paintSwatch();
      const commentsInput = el(documentRef, 'textarea', { id: 'importMetaComments', rows: 2, value: text(defaults.comments) });
      field('Comments', commentsInput);
      const check = (id, labelText, checked = false) => {
        const box = el(documentRef, 'input', { id, type: 'checkbox', checked });
        const row = el(documentRef, 'label', { style: { gridColumn: '1 / span 2' } }, [box, documentRef.createTextNode(` ${labelText}`)]);
        form.appendChild(row);
        return box;
      };
      const mergeBox = showMerge ? check('importMetaMerge', 'Append segments of the same team into one log') : null;
      const filteredBox = options.offerFilteredOnly ? check('importMetaFiltered', 'Import filtered values only') : null;
      const csvReviewBox = options.offerCsvReview ? check('importMetaCsvReview', 'Review CSV format and measurements') : null;
      if (options.sailGpIgnoreList) {
        form.appendChild(el(documentRef, 'div', { style: { gridColumn: '1 / span 2', fontSize: '12px' }, text: options.sailGpIgnoreSummary || 'Uses saved SailGP ignore list' }));
      }
      let frequencySelect = null;
      let frequencyCustom = null;
      if (Array.isArray(options.sailGpFrequencies)) {
        frequencySelect = el(documentRef, 'select', { id: 'importMetaFrequency' });
        if (options.requireFrequency) frequencySelect.appendChild(el(documentRef, 'option', { value: '', text: 'Select frequency' }));
        for (const choice of options.sailGpFrequencies) frequencySelect.appendChild(el(documentRef, 'option', { value: choice, text: choice }));
        frequencySelect.appendChild(el(documentRef, 'option', { value: '__custom__', text: 'Custom' }));
        field('SailGP frequency', frequencySelect);
        frequencyCustom = field('Custom frequency', input('importMetaFrequencyCustom'));
      }
      const error = el(documentRef, 'div', { className: 'import-dialog-error', role: 'alert', style: { color: '#d33', minHeight: '1em' } });
      modal.card.appendChild(form);
      modal.card.appendChild(error);
      const cancelButton = el(documentRef, 'button', { type: 'button', text: 'Cancel', className: 'import-cancel' });
      const applyButton = el(documentRef, 'button', { type: 'button', text: options.applyLabel || (save ? 'Save' : 'Import'), className: 'import-apply primary' });
      modal.card.appendChild(buttonRow(documentRef, [cancelButton, applyButton]));
      return new Promise((resolve) => {
        const finish = (answer) => {
          modal.close();
          resolve(answer);
        };
        const apply = () => {
          let frequency = null;
          if (frequencySelect) {
            frequency = frequencySelect.value === '__custom__'
              ? (() => {
                const raw = text(frequencyCustom.value).trim().toUpperCase();
                if (raw === '1S') return '1HZ';
                const digits = raw.replace(/\D+/g, '');
                return digits ? `${digits}HZ` : '';
              })() : frequencySelect.value;
            if (options.requireFrequency && !frequency) {
              error.textContent = 'Select a frequency.';
              return;
            }
          }
          const answer = {
            eventName: eventInput ? singleLine(eventInput.value) : '',
            title: singleLine(titleInput.value),
            comments: singleLine(commentsInput.value),
            venueName: singleLine(venueInput.value),
            teamName: singleLine(teamInput.value),
            boatNumber: positiveInteger(boatInput.value),
            sailingClass: classInput ? normalizeSailingClassName(classInput.value) || 'unknown' : '',
            mergeSameTeamSegments: mergeBox ? mergeBox.checked : false,
            filteredOnly: filteredBox ? filteredBox.checked : false,
            reviewCsvFormats: csvReviewBox ? csvReviewBox.checked : false,
            sailGpZipFrequency: frequency,
          };
          try {
            if (storage) {
              storage.setItem(LAST_SOURCE_KEY, source);
              if (classInput) storage.setItem(LAST_CLASS_KEY, answer.sailingClass || 'unknown');
              if (eventInput) {
                if (answer.eventName) storage.setItem(LAST_EVENT_KEY, answer.eventName);
                else storage.removeItem(LAST_EVENT_KEY);
              }
            }
          } catch {
            // storage is only a convenience
          }
          finish(answer);
        };
        applyButton.addEventListener('click', apply);
        cancelButton.addEventListener('click', () => finish(null));
        modal.backdrop.addEventListener('click', (event) => {
          if (event.target === modal.backdrop) finish(null);
        });
        modal.card.addEventListener('keydown', (event) => {
          if (event.key === 'Escape') finish(null);
          if (event.key === 'Enter' && event.target && event.target.tagName === 'INPUT') {
            event.preventDefault();
            apply();
          }
        });
        (titleInput || applyButton).focus();
      });
    },
  });
}

export function duplicateDialogMessage(fileLabel, existingLog) {
  const existingName = existingLog ? singleLine(existingLog.logName) : '';
  const as = existingName && existingName !== singleLine(fileLabel) ? ` as \u201c${existingName}\u201d` : '';
  return `\u201c${text(fileLabel)}\u201d may already be in Tillerwise${as}. Import it as a new log or skip it.`;
}

export function createImportDuplicateModalController({ documentRef = globalThis.document } = {}) {
  return Object.freeze({
    open(fileLabel, existingLog) {
      if (!documentRef) return Promise.resolve({ action: 'skip' });
      const modal = createModal(documentRef, { title: 'Possible duplicate', label: 'Possible duplicate log' });
      modal.card.appendChild(el(documentRef, 'p', { className: 'import-duplicate-message', text: duplicateDialogMessage(fileLabel, existingLog) }));
      const cancel = el(documentRef, 'button', { type: 'button', text: 'Cancel import', className: 'import-cancel' });
      const another = el(documentRef, 'button', { type: 'button', text: 'Import as new log', className: 'import-create-another' });
      const skip = el(documentRef, 'button', { type: 'button', text: 'Skip', className: 'import-skip primary' });
      modal.card.appendChild(buttonRow(documentRef, [cancel, another, skip]));
      return new Promise((resolve) => {
        const finish = (action) => {
          modal.close();
          resolve({ action });
        };
        skip.addEventListener('click', () => finish('skip'));
        another.addEventListener('click', () => finish('create_another'));
        cancel.addEventListener('click', () => finish('cancel'));
        modal.backdrop.addEventListener('click', (event) => {
          if (event.target === modal.backdrop) finish('cancel');
        });
        modal.backdrop.addEventListener('keydown', (event) => {
          if (event.key === 'Escape') finish('cancel');
        });
        skip.focus();
      });
    },
  });
}

const pad2 = (n) => String(n).padStart(2, '0');
export function formatReviewStart(ts) {
  if (!Number.isFinite(ts)) return '\u2014';
  const d = new Date(ts);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())} ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())} UTC`;
}
export function formatReviewDuration(ms) {
  if (!Number.isFinite(ms) || ms < 0) return '\u2014';
  const total = Math.round(ms / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(seconds)}` : `${minutes}:${pad2(seconds)}`;
}
export function formatReviewRate(rows, durationMs) {
  if (!(rows >= 2) || !(durationMs > 0)) return '';
  return `${((rows - 1) / (durationMs / 1000)).toFixed(1)} Hz`;
}

export function identityReviewSummary(items, { mergeEnabled = false } = {}) {
  const list = Array.isArray(items) ? items : [];
  const readOnly = list.filter((item) => item.readOnly).length;
  if (mergeEnabled) {
    const groups = new Map();
    for (const item of list) {
      const key = importMergeGroupKey(item, true);
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(item);
    }
    const parts = [];
    let separate = 0;
    for (const group of groups.values()) {
      if (group.length > 1) parts.push(`\u201c${text(group[0].teamName) || 'Unnamed team'}\u201d: one file made of ${group.length} segments`);
      else separate += 1;
    }
    if (separate > 0) parts.push(`${separate} separate`);
    return `Import plan: ${parts.join('; ')}.`;
  }
  if (readOnly > 0) {
    return `${list.length} logs: ${list.length - readOnly} editable, ${readOnly} preserved from SW2.`;
  }
  return `${list.length} ${list.length === 1 ? 'log' : 'logs'} ready for import. Review team names and boat numbers before saving.`;
}

export function createImportIdentityReviewModalController({ documentRef = globalThis.document, boatIdentityPrefs = null } = {}) {
  return Object.freeze({
    open(items, options = {}) {
      const working = (Array.isArray(items) ? items : []).map((item) => ({ ...item, numberSource: item.numberSource || 'fallback' }));
      if (!documentRef) return Promise.resolve({ items: working });
      const mergeEnabled = options.mergeEnabled === true;
      const modal = createModal(documentRef, { title: 'Review log details', label: 'Review log details' });
      const summary = el(documentRef, 'p', { className: 'import-review-summary', text: identityReviewSummary(working, { mergeEnabled }) });
      modal.card.appendChild(summary);
      const list = el(documentRef, 'div', { className: 'import-review-list', style: { display: 'grid', gap: '8px' } });
      const rows = [];
      for (const item of working) {
        const row = el(documentRef, 'div', { className: 'import-review-row', 'data-item-id': item.id, style: { borderTop: '1px solid var(--ui-panel-border, #444)', paddingTop: '6px' } });
        row.appendChild(el(documentRef, 'div', { className: 'import-review-name', text: item.logName || item.sourceLabel, style: { fontWeight: '600' } }));
        const controls = el(documentRef, 'div', { style: { display: 'flex', gap: '8px', alignItems: 'center', flexWrap: 'wrap' } });
        const team = el(documentRef, 'input', { type: 'text', className: 'import-review-team', value: text(item.teamName), disabled: item.readOnly, placeholder: 'Team name' });
        const boat = el(documentRef, 'button', { type: 'button', className: 'import-review-boat', disabled: item.readOnly });
        const palette = el(documentRef, 'div', { className: 'import-review-palette', hidden: true, style: { display: 'none', gap: '3px', flexWrap: 'wrap' } });
        const paint = () => {
          const number = positiveInteger(item.boatNumber);
          boat.textContent = number ? `Boat ${number}` : 'Choose boat';
          boat.style.borderLeft = number ? `12px solid ${boatNumberColor(number)}` : '';
        };
        // The 20 swatches are made when the palette is first shown.
        const fillPalette = () => {
          for (let n = 1; n <= 20; n += 1) {
            const swatch = el(documentRef, 'button', {
              type: 'button', text: String(n), className: 'import-review-swatch', 'data-boat-number': String(n),
              style: { background: boatNumberColor(n), color: '#fff', minWidth: '26px' },
            });
            swatch.addEventListener('click', () => {
              item.boatNumber = n;
              item.numberSource = 'user';
              palette.style.display = 'none';
              paint();
              refresh();
            });
            palette.appendChild(swatch);
          }
        };
        boat.addEventListener('click', () => {
          if (!palette.firstChild) fillPalette();
          palette.style.display = palette.style.display === 'none' ? 'flex' : 'none';
        });
        team.addEventListener('input', () => {
          item.teamName = team.value;
          const saved = boatIdentityPrefs && typeof boatIdentityPrefs.boatNumberForTeam === 'function' ? boatIdentityPrefs.boatNumberForTeam(team.value) : null;
          if (positiveInteger(saved) && item.numberSource !== 'user') {
            item.boatNumber = positiveInteger(saved);
            paint();
          }
          refresh();
        });
        paint();
        controls.appendChild(team);
        controls.appendChild(boat);
        row.appendChild(controls);
        row.appendChild(palette);
        const details = [item.sourceLabel, `Start ${formatReviewStart(item.startTs)}`, `Duration ${formatReviewDuration(item.durationMs)}`];
        const rate = formatReviewRate(item.rows, item.durationMs);
        if (rate) details.push(`Avg ${rate}`);
        details.push(`${item.rows || 0} rows`);
        if (item.readOnly) details.push('Identity preserved from SW2');
        row.appendChild(el(documentRef, 'div', { className: 'import-review-details', text: details.join(' \u00b7 '), style: { fontSize: '12px', opacity: '0.8' } }));
        list.appendChild(row);
        rows.push({ item, row, team });
      }
      modal.card.appendChild(list);
      const message = el(documentRef, 'div', { className: 'import-review-message', role: 'alert', style: { minHeight: '1em', marginTop: '6px' } });
      modal.card.appendChild(message);
      function refresh() {
        summary.textContent = identityReviewSummary(working, { mergeEnabled });
        const validation = validateImportIdentityReviewItems(working, { mergeEnabled });
        message.textContent = validation.warning;
        return validation;
      }
      refresh();
      const cancel = el(documentRef, 'button', { type: 'button', text: 'Cancel', className: 'import-cancel' });
      const apply = el(documentRef, 'button', { type: 'button', text: 'Save logs', className: 'import-apply primary' });
      modal.card.appendChild(buttonRow(documentRef, [cancel, apply]));
      return new Promise((resolve) => {
        const finish = (answer) => {
          modal.close();
          resolve(answer);
        };
        apply.addEventListener('click', () => {
          const validation = refresh();
          if (!validation.ok) {
            message.textContent = validation.message;
            const bad = rows.find((r) => validation.invalidIds.includes(r.item.id));
            if (bad) bad.team.focus();
            return;
          }
          finish({ items: working.map((item) => ({ ...item, teamName: singleLine(item.teamName) })) });
        });
        cancel.addEventListener('click', () => finish(null));
        modal.backdrop.addEventListener('click', (event) => {
          if (event.target === modal.backdrop) finish(null);
        });
        modal.backdrop.addEventListener('keydown', (event) => {
          if (event.key === 'Escape') finish(null);
        });
        apply.focus();
      });
    },
  });
}

export function createExpeditionBoatNamesModalController({ documentRef = globalThis.document } = {}) {
  return Object.freeze({
    open(boats, fileLabel) {
      if (!documentRef) return Promise.resolve(null);
      const modal = createModal(documentRef, { title: `Boat names in ${shortImportName(fileLabel)}`, label: 'Expedition boat names' });
      const inputs = [];
      for (const boat of Array.isArray(boats) ? boats : []) {
        const id = text(boat.boatId);
        const input = el(documentRef, 'input', { type: 'text', value: text(boat.defaultName) || `Boat ${id}`, 'data-boat-id': id });
        modal.card.appendChild(el(documentRef, 'label', { style: { display: 'block', margin: '4px 0' } }, [documentRef.createTextNode(`Boat ${id} `), input]));
        inputs.push([id, input]);
      }
      const cancel = el(documentRef, 'button', { type: 'button', text: 'Cancel' });
      const apply = el(documentRef, 'button', { type: 'button', text: 'Apply', className: 'primary' });
      modal.card.appendChild(buttonRow(documentRef, [cancel, apply]));
      return new Promise((resolve) => {
        const finish = (answer) => {
          modal.close();
          resolve(answer);
        };
        const submit = () => {
          const namesByBoatId = {};
          for (const [id, input] of inputs) namesByBoatId[id] = singleLine(input.value) || `Boat ${id}`;
          finish({ namesByBoatId });
        };
        apply.addEventListener('click', submit);
        cancel.addEventListener('click', () => finish(null));
        modal.backdrop.addEventListener('click', (event) => {
          if (event.target === modal.backdrop) finish(null);
        });
        modal.backdrop.addEventListener('keydown', (event) => {
          if (event.key === 'Escape') finish(null);
          if (event.key === 'Enter') submit();
        });
      });
    },
  });
}

if (typeof globalThis === 'object' && globalThis) {
  Object.assign(globalThis, {
    createImportMetaModalController, createImportDuplicateModalController, createImportIdentityReviewModalController,
    createExpeditionBoatNamesModalController, openUniversalCsvMappingModal, shortImportName, formatImportStageLabel, buildImportOverlayCopy,
  });
}

// The import progress overlay: the last state is repainted every second, so the elapsed time of
// the current stage keeps moving; a repeat of the same step keeps that step's start time.
export function createImportProgressOverlay({ documentRef = globalThis.document, scheduler = globalThis, now = () => Date.now() } = {}) {
  let node = null;
  let timer = null;
  let last = null;
  let stepKey = '';
  let stepStart = 0;
  const paint = () => {
    if (!node || !last) return;
    const copy = buildImportOverlayCopy({ ...last, elapsedMs: now() - stepStart });
    // A text that did not change is not written again (each write is a new text node to lay out).
    if (node.firstChild.textContent !== copy.title) node.firstChild.textContent = copy.title;
    if (node.lastChild.textContent !== copy.detail) node.lastChild.textContent = copy.detail;
  };
  return Object.freeze({
    update(state = {}) {
      if (!documentRef) return;
      if (!node) {
        node = el(documentRef, 'div', {
          className: 'import-progress-overlay', role: 'status',
          style: { position: 'fixed', left: '50%', bottom: '48px', transform: 'translateX(-50%)', zIndex: '6900', padding: '10px 16px', borderRadius: '10px', background: 'var(--panel, #222)', border: '1px solid var(--ui-panel-border, #555)' },
        }, [el(documentRef, 'div', { className: 'import-progress-title' }), el(documentRef, 'div', { className: 'import-progress-detail', style: { fontSize: '12px', opacity: '0.8' } })]);
        (documentRef.body || documentRef.documentElement).appendChild(node);
        timer = scheduler.setInterval(paint, 1000);
      }
      const key = [state.file, state.stage, state.detail, state.subStage, state.outputIndex].map(text).join('|');
      if (key !== stepKey) {
        stepKey = key;
        stepStart = now();
      }
      const fileCount = Number(state.fileCount) || 0;
      const fileIndex = Number(state.fileIndex) || 0;
      const ratio = Number.isFinite(state.ratio) ? state.ratio : null;
      last = {
        fileLabel: state.file, stage: state.stage, filePct: ratio === null ? 0 : ratio * 100, indeterminate: ratio === null,
        done: fileIndex, total: fileCount, overallPct: fileCount > 0 ? ((fileIndex + (ratio || 0)) / fileCount) * 100 : 0,
      };
      paint();
    },
    hide() {
      if (timer !== null) scheduler.clearInterval(timer);
      timer = null;
      if (node) node.remove();
      node = null;
      last = null;
      stepKey = '';
    },
  });
}
