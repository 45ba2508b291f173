// The Compass Analytics window's UI: controls, the assessment, the two charts, the sector buttons,
// the runs table and the minimum-speed form. Texts from logs and results are set as text; the
// SVG charts are parsed from escaped SVG text.
import { TillerwiseCompassPresentationContract as CONTRACT } from './compass-presentation-contract.js';
import { formatSigned, renderCompassPolar, renderCompassSectors } from './compass-render.js';
import { validateCompassMinimumSpeed } from './compass-window-runtime.js';
import { adoptWindowStyles, createElementFactory } from '../window-dom.js';

export const COMPASS_RUN_LIMIT = 100;
const STYLE_ID = '__twCompassStyles';
const STYLES = `
.window-body.compass-body{overflow:auto;padding:8px;font-size:12px;color:var(--text,#e6f0f8)}
.compass-toolbar{display:flex;flex-wrap:wrap;gap:6px 12px;align-items:center;margin-bottom:6px}
.compass-toolbar select,.compass-form input{background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.compass-status{min-height:1em;opacity:.8;margin:2px 0}
.compass-assessment{border-left:4px solid #87939e;padding:4px 8px;margin:6px 0}
.compass-assessment.compass-good{border-left-color:#249aca}
.compass-assessment h3{margin:0 0 3px;font-size:14px}
.compass-assessment p{margin:2px 0}
.compass-charts{display:flex;flex-wrap:wrap;gap:8px}
.compass-chart{background:#17212b;border-radius:6px;flex:1 1 340px;max-width:560px}
body.app-light .compass-chart{background:#f4f8fd}
.compass-chart svg{width:100%;height:auto;display:block}
.compass-sectors{display:grid;grid-template-columns:repeat(auto-fill,minmax(110px,1fr));gap:4px;margin:8px 0}
.compass-sectors button{font-size:11px;text-align:left;padding:3px 5px}
.compass-sectors button[aria-pressed="true"]{outline:2px solid #249aca}
.compass-runs table{border-collapse:collapse;width:100%}
.compass-runs td,.compass-runs th{padding:2px 6px;text-align:left;border-bottom:1px solid #87939e40}
.compass-message{padding:14px;opacity:.9}
.compass-form{display:flex;gap:6px;align-items:center;margin:4px 0}
.compass-form[hidden]{display:none}
.compass-form-error{color:#ff9a9a}
.compass-setting{display:flex;gap:8px;align-items:center}
.compass-setting input{width:6em;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px;padding:2px 4px}
.compass-setting-help{margin:6px 0 0;color:#87939e;font-size:12px}
.compass-foot{opacity:.75;margin-top:8px}
`;
const GOOD = new Set(['repeated_asymmetry', 'no_clear_inconsistency', 'sector_evidence_only']);
const pad = (n) => String(n).padStart(2, '0');
const clock = (ms) => {
  const d = new Date(ms);
  return Number.isFinite(d.getTime()) ? `${d.getHours()}:${pad(d.getMinutes())}:${pad(d.getSeconds())}` : '—';
};
const fixed = (v, digits = 1) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '—');

// The runs the table lists for a sector (or all), and whether the list was cut.
export function compassRunsForTable(runs, selectedSector, limit = COMPASS_RUN_LIMIT) {
  const list = (Array.isArray(runs) ? runs : []).filter((run) => {
    if (!Number.isInteger(selectedSector)) return true;
    const indices = Array.isArray(run.sectorIndices) ? run.sectorIndices : [run.sectorIndex];
    return indices.includes(selectedSector);
  });
  return { rows: list.slice(0, limit), total: list.length, truncated: list.length > limit };
}

// The assessment block's texts.
export function compassAssessmentTexts(payload) {
  const out = { heading: '', notes: [], evidence: '', common: '' };
  if (payload.runCount > 0) {
    out.heading = 'HDG − COG across sailed directions';
    out.notes.push('Examine each sailed heading sector. Unsailed sectors are ignored.');
    const pairs = Number(payload.matchedPairCount) || 0;
    out.notes.push(pairs < 3 ? `${pairs} of 3 comparable pairs; more pairs are needed for a repeated pattern` : String(payload.assessmentText ?? ''));
  } else out.heading = String(payload.assessmentText ?? '');
  out.evidence = `${fixed(Number(payload.acceptedMinutes))} sailing min · ${Number(payload.runCount) || 0} steady runs · `
    + `${Number(payload.matchedPairCount) || 0} tack pairs · ${Number(payload.directionalCoverageDeg) || 0}° compass coverage`;
  const sym = payload.symmetry ?? {};
  if (typeof sym.commonComponentDeg === 'number' && Number.isFinite(sym.commonComponentDeg)) {
    out.common = `Matched tacks share ${formatSigned(sym.commonComponentDeg)}° of difference`;
    if (typeof sym.signAgreement === 'number' && Number.isFinite(sym.signAgreement)) out.common += ` · ${Math.round(sym.signAgreement * 100)}% of pairs agree in sign`;
  }
  return out;
}

// deps: documentRef, body, runtime, commitSettings(minimumSpeedKn) -> message or "",
// onExport(), unitLabel(unit), getSettings() -> the committed settings, settingsPopup and closeSettingsPopup() (the host's settings popup, optional).
export function createCompassWindowUi(deps = {}) {
  const doc = deps.documentRef;
  const body = deps.body;
  const runtime = deps.runtime;
  const el = createElementFactory(doc);
  const unitLabel = deps.unitLabel ?? ((u) => ({ kn: 'kn', kmh: 'km/h', ms: 'm/s' }[u] ?? 'kn'));
  const parts = {};
  let last = null;
  let drawn = { payload: null, key: '' };

  function parseSvg(textSvg) {
    const parsed = new doc.defaultView.DOMParser().parseFromString(textSvg, 'image/svg+xml');
    return doc.importNode(parsed.documentElement, true);
  }
  const selectOf = (key, list, onChange) => {
    const s = el('select', { 'data-compass': key, 'aria-label': CONTRACT.controls.find((c) => c.id === key)?.label ?? key });
    for (const o of list) s.append(el('option', { value: o.value }, o.label));
    s.addEventListener('change', () => onChange(s.value));
    return s;
  };

  function mount() {
    adoptWindowStyles(doc, STYLE_ID, STYLES);
    body.replaceChildren();
    body.classList.add('compass-body');
    const toolbar = el('div', { class: 'compass-toolbar' });
    parts.log = el('select', { 'data-compass': 'log', 'aria-label': 'Log' });
    parts.log.addEventListener('change', () => runtime.setLog(parts.log.value));
    parts.range = selectOf('rangeScope', CONTRACT.options.rangeScopes, (v) => runtime.setRangeScope(v));
    parts.mode = selectOf('sailingMode', CONTRACT.options.sailingModes, (v) => runtime.setSailingMode(v));
    parts.transparency = el('input', { type: 'range', min: 0, max: 100, step: 1, 'data-compass': 'transparency', 'aria-label': 'Transparency' });
    parts.transparency.addEventListener('input', () => runtime.setAppearance({ transparency: Number(parts.transparency.value) }));
    parts.headingOnTop = el('input', { type: 'checkbox', 'data-compass': 'headingOnTop' });
    parts.headingOnTop.addEventListener('change', () => runtime.setAppearance({ headingOnTop: parts.headingOnTop.checked }));
    const topLabel = el('label', {}, 'HDG on top');
    topLabel.prepend(parts.headingOnTop);
    const transparencyLabel = el('label', {}, 'Transparency ');
    transparencyLabel.append(parts.transparency);
    parts.settingsButton = el('button', { type: 'button', 'data-compass': 'settings' }, 'Settings');
    parts.settingsButton.addEventListener('click', () => (parts.form.hidden ? openForm() : closeForm()));
    parts.exportButton = el('button', { type: 'button', 'data-compass': 'export' }, 'Save image');
    parts.exportButton.addEventListener('click', () => deps.onExport?.());
    toolbar.append(parts.log, parts.range, parts.mode, transparencyLabel, topLabel, parts.settingsButton, parts.exportButton);

    parts.form = el('div', { class: 'compass-form', 'data-compass': 'settingsForm' });
    parts.form.hidden = true;
    parts.speed = el('input', { type: 'number', min: 0, max: 100, step: 0.5, 'data-compass': 'minimumSpeedKn', 'aria-label': 'Minimum speed (kn)' });
    parts.formError = el('span', { class: 'compass-form-error', 'data-compass': 'settingsError' });
    const ok = el('button', { type: 'button', 'data-compass': 'apply' }, 'OK');
    const cancel = el('button', { type: 'button', 'data-compass': 'cancel' }, 'Cancel');
    ok.addEventListener('click', () => {
      const message = validateCompassMinimumSpeed(parts.speed.value);
      const answer = message || (deps.commitSettings?.(Number(parts.speed.value)) ?? '');
      parts.formError.textContent = answer;
      if (!answer) closeForm();
    });
    cancel.addEventListener('click', () => closeForm());
    parts.form.append(el('span', {}, 'Minimum speed (kn)'), parts.speed, ok, cancel, parts.formError);

    parts.status = el('div', { class: 'compass-status', 'data-compass': 'status' });
    parts.content = el('div', { 'data-compass': 'content' });
    body.append(toolbar, parts.form, parts.status, parts.content);
    mountPopup();
  }
  // The host's settings popup: every valid minimum speed is committed as it is typed.
  function mountPopup() {
    const popup = deps.settingsPopup;
    const popupBody = popup ? (popup.querySelector('.popup-body') || popup) : null;
    if (!popupBody) return;
    const control = CONTRACT.controls.find((c) => c.id === 'minimumSpeedKn');
    parts.popupSpeed = el('input', { type: 'number', min: 0, max: 100, step: 0.5, 'data-compass-setting': 'minimumSpeedKn', 'aria-label': control.label });
    parts.popupError = el('p', { class: 'compass-form-error', 'data-compass-setting': 'error', role: 'alert' });
    const label = el('label', { class: 'compass-setting' }, `${control.label} `);
    label.append(parts.popupSpeed);
    const onEdit = () => {
      const message = validateCompassMinimumSpeed(parts.popupSpeed.value);
      const value = Number(parts.popupSpeed.value);
      const answer = message || (value === currentMinimumSpeed() ? '' : (deps.commitSettings?.(value) ?? ''));
      parts.popupError.textContent = answer;
    };
    parts.popupSpeed.addEventListener('input', onEdit);
    parts.popupSpeed.addEventListener('change', onEdit);
    popupBody.replaceChildren(label, el('p', { class: 'compass-setting-help' }, control.effect), parts.popupError);
    syncPopup();
  }
  const currentMinimumSpeed = () => Number(deps.getSettings?.()?.minimumSpeedKn ?? last?.settings?.minimumSpeedKn ?? 4);
  function syncPopup() {
    if (!parts.popupSpeed || doc.activeElement === parts.popupSpeed) return;
    parts.popupSpeed.value = String(currentMinimumSpeed());
    parts.popupError.textContent = '';
  }
  function openForm() {
    parts.speed.value = String(last?.settings?.minimumSpeedKn ?? 4);
    parts.formError.textContent = '';
    parts.form.hidden = false;
  }
  function closeForm() {
    if (!parts.form) return;
    parts.form.hidden = true;
    parts.formError.textContent = '';
  }

  function emptyState(snapshot) {
    if (snapshot.logs.length === 0) return el('div', { class: 'compass-message', 'data-compass': 'empty' }, 'Open a sailing log to check its compass.');
    if (snapshot.busy) return el('div', { class: 'compass-message', 'data-compass': 'empty' }, 'Finding steady sailing and comparing the two tacks…');
    if (snapshot.error) {
      const box = el('div', { class: 'compass-message', 'data-compass': 'error' });
      const retry = el('button', { type: 'button', 'data-compass': 'retry' }, 'Try again');
      retry.addEventListener('click', () => runtime.retry());
      box.append(el('p', {}, 'Could not finish the compass check.'), el('p', {}, snapshot.error), el('p', {}, 'No compass result is available for this check.'), retry);
      return box;
    }
    return el('div', { class: 'compass-message', 'data-compass': 'empty' }, 'Waiting for current sailing data.');
  }

  function result(snapshot) {
    const payload = snapshot.payload;
    const frag = doc.createDocumentFragment();
    const texts = compassAssessmentTexts(payload);
    const block = el('div', { class: `compass-assessment${GOOD.has(payload.assessment) ? ' compass-good' : ''}`, 'data-compass': 'assessment' });
    block.append(el('h3', {}, texts.heading));
    for (const note of texts.notes) block.append(el('p', {}, note));
    block.append(el('p', { 'data-compass': 'evidence' }, texts.evidence));
    if (texts.common) block.append(el('p', {}, texts.common));
    const reasons = Array.isArray(payload.reasons) ? payload.reasons : [];
    const details = el('details', { 'data-compass': 'reasons' });
    details.append(el('summary', {}, `Evidence and exclusions (${reasons.length})`));
    const list = el('ul');
    for (const reason of reasons) list.append(el('li', {}, reason));
    details.append(list);
    block.append(details);
    frag.append(block);

    const context = { speedScale: snapshot.speedScale, unitLabel: unitLabel(snapshot.speedUnit) };
    const charts = el('div', { class: 'compass-charts' });
    const polar = el('div', { class: 'compass-chart', 'data-compass': 'polar' });
    polar.append(parseSvg(renderCompassPolar(payload, snapshot.selectedSector, context, snapshot.appearance)));
    const sectorsChart = el('div', { class: 'compass-chart', 'data-compass': 'sectorChart' });
    sectorsChart.append(parseSvg(renderCompassSectors(payload, snapshot.selectedSector)));
    charts.append(polar, sectorsChart);
    frag.append(charts);

    const buttons = el('div', { class: 'compass-sectors', 'data-compass': 'sectors' });
    for (const sector of Array.isArray(payload.sectors) ? payload.sectors : []) {
      const has = sector.runCount > 0;
      const button = el('button', { type: 'button', 'data-compass-sector': sector.index, 'aria-pressed': String(snapshot.selectedSector === sector.index) });
      button.append(el('div', {}, `${sector.startDeg}–${sector.endDeg}°`));
      if (has) {
        button.append(el('div', {}, `${formatSigned(sector.medianDifferenceDeg)}°`), el('div', {}, `${sector.runCount} runs · ${fixed(Number(sector.acceptedMinutes))} min`));
        button.addEventListener('click', () => runtime.selectSector(sector.index));
      } else {
        button.disabled = true;
        button.append(el('div', {}, 'No sailing data'));
      }
      buttons.append(button);
    }
    const showAll = el('button', { type: 'button', 'data-compass': 'clearSector' }, 'Show all');
    showAll.addEventListener('click', () => runtime.clearSector());
    buttons.append(showAll);
    frag.append(buttons);

    const { rows, total, truncated } = compassRunsForTable(payload.runs, snapshot.selectedSector);
    const runs = el('details', { class: 'compass-runs', 'data-compass': 'runs' });
    if (Number.isInteger(snapshot.selectedSector)) runs.open = true;
    runs.append(el('summary', {}, `Steady sailing runs (${total})`));
    const table = el('table');
    const head = el('tr');
    for (const title of ['Time', 'Tack', 'Speed', 'Wind angle', 'HDG − COG']) head.append(el('th', {}, title));
    table.append(head);
    const unit = unitLabel(snapshot.speedUnit);
    for (const run of rows) {
      const tr = el('tr', { 'data-compass-run': run.id });
      for (const cell of [`${clock(run.startMs)}–${clock(run.endMs)}`, String(run.tack ?? ''), `${fixed(Number(run.speedKn) * snapshot.speedScale)} ${unit}`,
        typeof run.absoluteWindAngleDeg === 'number' ? `${fixed(run.absoluteWindAngleDeg)}°` : '—', `${formatSigned(run.differenceDeg)}°`]) tr.append(el('td', {}, cell));
      table.append(tr);
    }
    runs.append(table);
    if (truncated) runs.append(el('p', { 'data-compass': 'runLimit' }, `Showing the first ${COMPASS_RUN_LIMIT} runs. Select a sector to narrow the list.`));
    frag.append(runs);
    frag.append(el('p', { class: 'compass-foot' }, `Steady sailing above ${payload.minimumSpeedKn} kn · ${payload.windSource ?? 'unknown'} wind. `
      + 'HDG − COG also holds current, leeway and sensor timing: only a difference that repeats on both tacks points at the compass.'));
    return frag;
  }

  function render(snapshot) {
    last = snapshot;
    if (!parts.content) return;
    syncPopup();
    const current = [...parts.log.options].map((o) => o.value).join('\n');
    if (current !== snapshot.logs.map((l) => l.logId).join('\n')) {
      parts.log.replaceChildren(...snapshot.logs.map((l) => el('option', { value: l.logId }, l.boatLabel || l.title || l.logId)));
    }
    parts.log.value = snapshot.logId ?? '';
    parts.range.value = snapshot.rangeScope;
    parts.mode.value = snapshot.sailingMode;
    parts.transparency.value = String(snapshot.appearance.transparency);
    parts.headingOnTop.checked = snapshot.appearance.headingOnTop;
    let status = '';
    if (snapshot.payload && snapshot.stale) {
      status = snapshot.busy ? 'Previous check shown while current sailing data is prepared.'
        : snapshot.error ? 'Previous check shown; the current check could not finish.' : 'Previous check shown while waiting for current sailing data.';
    }
    parts.status.textContent = status;
    // A change of transparency or layer order alone restyles the drawn polar in place.
    const drawnKey = JSON.stringify([snapshot.logs.length > 0, snapshot.busy, snapshot.error, snapshot.selectedSector, snapshot.speedScale, snapshot.speedUnit]);
    const polar = parts.content.querySelector('[data-compass="polar"] svg');
    if (snapshot.payload && snapshot.payload === drawn.payload && drawnKey === drawn.key && polar) {
      const opacity = String(Math.round((1 - Math.min(100, Math.max(0, Number(snapshot.appearance.transparency))) / 100) * 100) / 100);
      const cog = polar.querySelector('[data-layer="cog"]');
      const heading = polar.querySelector('[data-layer="heading"]');
      if (cog && heading) {
        cog.setAttribute('opacity', opacity);
        heading.setAttribute('opacity', opacity);
        if (snapshot.appearance.headingOnTop !== false) polar.append(cog, heading);
        else polar.append(heading, cog);
      }
      return;
    }
    drawn = { payload: snapshot.payload, key: drawnKey };
    parts.content.replaceChildren(snapshot.payload && snapshot.logs.length > 0 ? result(snapshot) : emptyState(snapshot));
  }

  // The 1200 × 790 image of the current check: texts and both charts.
  async function exportCanvas(snapshot) {
    if (!snapshot?.payload) throw new Error('Finish a compass check before saving an image');
    if (snapshot.busy || snapshot.stale) throw new Error('Wait for the current compass check before saving an image');
    const payload = snapshot.payload;
    const canvas = doc.createElement('canvas');
    canvas.width = 1200;
    canvas.height = 790;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#17212b';
    ctx.fillRect(0, 0, 1200, 790);
    const texts = compassAssessmentTexts(payload);
    ctx.fillStyle = '#e6f0f8';
    ctx.font = 'bold 28px sans-serif';
    ctx.fillText('Compass Analytics', 24, 44);
    ctx.font = '18px sans-serif';
    ctx.fillText(String(payload.title ?? ''), 24, 76);
    ctx.fillText(texts.heading, 24, 108);
    ctx.fillStyle = CONTRACT.colors.text;
    ctx.font = '15px sans-serif';
    ctx.fillText(texts.evidence, 24, 136);
    const scope = CONTRACT.options.rangeScopes.find((o) => o.value === payload.rangeScope)?.label ?? payload.rangeScope;
    const mode = CONTRACT.options.sailingModes.find((o) => o.value === payload.sailingMode)?.label ?? payload.sailingMode;
    ctx.fillText(`${scope} · ${mode} · above ${payload.minimumSpeedKn} kn · ${payload.windSource ?? 'unknown'} wind`, 24, 162);
    const context = { speedScale: snapshot.speedScale, unitLabel: unitLabel(snapshot.speedUnit) };
    const view = doc.defaultView;
    const drawSvg = (svgText, x) => new Promise((resolve, reject) => {
      const image = new view.Image();
      image.onload = () => {
        ctx.drawImage(image, x, 190, 550, 475);
        resolve();
      };
      image.onerror = () => reject(new Error('chart image failed'));
      image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svgText)}`;
    });
    await drawSvg(renderCompassPolar(payload, snapshot.selectedSector, context, snapshot.appearance), 24);
    await drawSvg(renderCompassSectors(payload, snapshot.selectedSector), 610);
    ctx.fillStyle = CONTRACT.colors.cog;
    ctx.fillRect(24, 690, 12, 12);
    ctx.fillStyle = CONTRACT.colors.heading;
    ctx.beginPath();
    ctx.arc(150, 696, 6, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = CONTRACT.colors.text;
    ctx.fillText('COG', 44, 702);
    ctx.fillText('Heading', 162, 702);
    ctx.fillText('HDG − COG also holds current, leeway and sensor timing: only a difference that repeats on both tacks points at the compass.', 24, 750);
    return canvas;
  }

  return Object.freeze({
    mount,
    render,
    dismissSettings() {
      closeForm();
      if (deps.settingsPopup && !deps.settingsPopup.classList.contains('hidden')) deps.closeSettingsPopup?.();
    },
    exportCanvas,
    dispose() {
      body.replaceChildren();
      parts.popupSpeed?.closest('.popup-body')?.replaceChildren();
    },
  });
}
