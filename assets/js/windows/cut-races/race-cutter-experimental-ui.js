// The experimental RaceSense pane of the Cut Races dialog: course options, a preview of the
// proposed races and boat cuts with their reasons, evidence and a small track drawing, the choice
// of cuts and finish-gap boundaries, and the save of the chosen cuts. A newer find makes older
// answers void (a generation counter); one save runs at a time.

import { createRaceCutElementFactory } from './race-cut-dom.js';

const text = (value) => (value === undefined || value === null ? '' : String(value));
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const errorText = (error) => (error && error.message ? error.message : text(error));
const SVG = 'http://www.w3.org/2000/svg';
const GAP_PREFIX = 'Finish crossing lies in a recording gap';

function localClock(ms) {
  if (!Number.isFinite(ms)) return 'unconfirmed';
  return new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(ms));
}

const validPoint = (p) => isObject(p) && Number.isFinite(Number(p.lat)) && Number.isFinite(Number(p.lon));

// The pane's track drawing: route, start line and finish line fitted into 340 x 330.
export function fitTrackPoints(points) {
  const usable = points.filter(validPoint);
  if (usable.length === 0) return null;
  const lats = usable.map((p) => Number(p.lat));
  const lons = usable.map((p) => Number(p.lon));
  const minLat = Math.min(...lats);
  const minLon = Math.min(...lons);
  const meanLat = lats.reduce((a, b) => a + b, 0) / lats.length;
  const cos = Math.cos((meanLat * Math.PI) / 180);
  const width = (Math.max(...lons) - minLon) * cos;
  const height = Math.max(...lats) - minLat;
  const s = 280 / Math.max(width, height, 0.000001);
  return (p) => [20 + (Number(p.lon) - minLon) * cos * s, 300 - (Number(p.lat) - minLat) * s];
}

export function createExperimentalRaceCutUi({ pane, documentRef = globalThis.document, getBridge = () => null, getContext = () => null, setStatus = () => {} } = {}) {
  let generation = 0;
  let plan = null;
  let lastOptions = null;
  let active = false;
  let saving = false;
  let built = null;

  const el = createRaceCutElementFactory(documentRef);
  const row = (label, control) => el('label', { className: 'race-cut-row' }, [el('span', { className: 'race-cut-label', text: label }), control]);
  const select = (className, entries) => el('select', { className }, entries.map(([value, label]) => el('option', { value, text: label })));

  function build() {
    const b = {};
    b.raceNumber = el('input', { type: 'number', min: '1', step: '1', value: '1', className: 'race-cut-exp-race-number' });
    b.prestart = el('input', { type: 'number', min: '0', step: '0.5', value: '2', className: 'race-cut-exp-prestart' });
    b.laps = el('input', { type: 'number', min: '1', max: '12', step: '1', className: 'race-cut-exp-laps' });
    b.windward = select('race-cut-exp-windward', [['auto', 'Infer candidates'], ['single', 'Single mark'], ['offset', 'Mark with offset'], ['gate', 'Windward gate']]);
    b.leeward = select('race-cut-exp-leeward', [['auto', 'Infer candidates'], ['single', 'Single mark'], ['gate', 'Leeward gate']]);
    b.finish = select('race-cut-exp-finish', [['start', 'Start line'], ['supplied', 'Selected finish line']]);
    b.find = el('button', { type: 'button', className: 'race-cut-exp-find', text: 'Find races' });
    b.save = el('button', { type: 'button', className: 'primary race-cut-exp-save', text: 'Save selected cuts', disabled: true });
    b.generation = el('output', { className: 'race-cut-exp-generation', hidden: true, text: '0' });
    b.status = el('div', { className: 'race-cut-exp-status', role: 'status' });
    b.preview = el('div', { className: 'race-cut-exp-preview' });
    pane.replaceChildren(
      el('div', { className: 'race-cut-exp-form' }, [row('Starting race number', b.raceNumber), row('Prestart minutes', b.prestart), row('Laps (blank: infer)', b.laps),
        row('Windward arrangement', b.windward), row('Leeward arrangement', b.leeward), row('Finish line', b.finish)]),
      el('div', { className: 'race-cut-exp-actions' }, [b.find, b.save, b.generation]), b.status, b.preview);
    for (const control of [b.raceNumber, b.prestart, b.laps, b.windward, b.leeward, b.finish]) {
      control.addEventListener('change', () => optionsChanged());
    }
    b.find.addEventListener('click', () => find());
    b.save.addEventListener('click', () => save());
    return b;
  }

  const show = (message) => {
    if (built) built.status.textContent = text(message);
    setStatus(message);
  };

  function readOptions() {
    const context = getContext() || {};
    const laps = built.laps.value.trim() === '' ? null : Math.round(Number(built.laps.value));
    return {
      startingRaceNumber: Number(built.raceNumber.value), prestartMinutes: Number(built.prestart.value),
      laps: Number.isFinite(laps) ? laps : null, windward: built.windward.value, leeward: built.leeward.value,
      finishLine: built.finish.value === 'supplied' && context.finishLine ? context.finishLine : null,
    };
  }

  function clearPreview() {
    plan = null;
    built.preview.replaceChildren();
    built.save.disabled = true;
  }

  function optionsChanged() {
    generation += 1;
    built.generation.textContent = String(generation);
    clearPreview();
    show('Course options changed. Find races again before saving.');
  }

  function checkedBoxes() {
    return [...built.preview.querySelectorAll('input.race-cut-exp-cut:checked')];
  }
  const refreshSave = () => {
    built.save.disabled = saving || !plan || checkedBoxes().length === 0;
  };

  function drawing(cut) {
    const svg = documentRef.createElementNS(SVG, 'svg');
    svg.setAttribute('width', '340');
    svg.setAttribute('height', '330');
    svg.setAttribute('viewBox', '0 0 340 330');
    svg.setAttribute('class', 'race-cut-exp-track');
    const route = Array.isArray(cut.route) ? cut.route.filter(validPoint) : [];
    const line = (l) => (isObject(l) && validPoint(l.port) && validPoint(l.stbd) ? [l.port, l.stbd] : []);
    const start = line(cut.startLine);
    const finish = line(cut.finishLine);
    const visits = Array.isArray(cut.visits) ? cut.visits.filter(validPoint) : [];
    const fit = fitTrackPoints([...route, ...start, ...finish]);
    if (!fit) return svg;
    const poly = (points, colour, width) => {
      if (points.length < 2) return;
      const node = documentRef.createElementNS(SVG, 'polyline');
      node.setAttribute('points', points.map((p) => fit(p).map((v) => v.toFixed(1)).join(',')).join(' '));
      node.setAttribute('fill', 'none');
      node.setAttribute('stroke', colour);
      node.setAttribute('stroke-width', width);
      svg.append(node);
    };
    poly(route, '#3b82f6', '1.5');
    poly(start, '#9ca3af', '2');
    poly(finish, '#dc2626', '2');
    for (const visit of visits) {
      const [x, y] = fit(visit);
      const dot = documentRef.createElementNS(SVG, 'circle');
      dot.setAttribute('cx', x.toFixed(1));
      dot.setAttribute('cy', y.toFixed(1));
      dot.setAttribute('r', '4');
      dot.setAttribute('fill', '#f59e0b');
      const title = documentRef.createElementNS(SVG, 'title');
      title.textContent = `${text(visit.kind)} ${localClock(Number(visit.ts ?? visit.tsMs))}`;
      dot.append(title);
      svg.append(dot);
    }
    return svg;
  }

  function cutCard(cut) {
    const supported = cut.status === 'supported';
    const reasons = (Array.isArray(cut.reviewReasons) ? cut.reviewReasons : []).map(text);
    const box = el('input', { type: 'checkbox', className: 'race-cut-exp-cut', checked: supported, disabled: !supported });
    box.dataset.cutId = text(cut.cutId);
    box.addEventListener('change', refreshSave);
    const parts = [
      el('label', { className: 'race-cut-exp-cut-head' }, [box, el('span', { text: `${text(cut.label)} \u00b7 ${text(cut.status).replace(/_/g, ' ')} \u00b7 laps ${cut.laps ?? '?'} \u00b7 finish ${localClock(Number(cut.finishTs))}` })]),
      ...reasons.map((reason) => el('div', { className: 'race-cut-exp-reason', text: reason })),
    ];
    const gap = isObject(cut.finishGap) && cut.finishGap.requiresDecision === true ? cut.finishGap : null;
    if (gap) {
      const choice = select('race-cut-exp-gap', [['', ''], ['last_point', `Last recorded point \u00b7 ${localClock(Number(gap.beforeTs))}`],
        ['next_point', `Next recorded point \u00b7 ${localClock(Number(gap.afterTs))}`], ['interpolated', `Estimated crossing \u00b7 ${localClock(Number(gap.estimatedTs))}`]]);
      choice.dataset.gapKey = text(gap.key);
      choice.addEventListener('change', () => {
        const onlyGap = reasons.length > 0 && reasons.every((reason) => reason.startsWith(GAP_PREFIX));
        if (choice.value !== '' && onlyGap) {
          box.disabled = false;
          box.checked = true;
        } else if (choice.value === '') {
          box.disabled = true;
          box.checked = false;
        }
        refreshSave();
      });
      parts.push(el('label', { className: 'race-cut-row' }, [el('span', { className: 'race-cut-label', text: 'Finish gap boundary' }), choice]));
    }
    const visits = (Array.isArray(cut.visits) ? cut.visits : []).map((v) => text(isObject(v) ? v.kind : v)).filter(Boolean);
    const details = el('details', { className: 'race-cut-exp-details' }, [
      el('summary', { text: 'Track and evidence' }),
      drawing(cut),
      el('div', { className: 'race-cut-exp-caption', text: ['Blue: recorded route', 'red: finish', 'dots: candidate visits'].join(' \u00b7 ') }),
      el('div', { className: 'race-cut-exp-visits', text: visits.join(' \u2192 ') }),
      ...(Array.isArray(cut.evidence) ? cut.evidence : []).map((line) => el('div', { className: 'race-cut-exp-evidence', text: text(line) })),
      el('pre', { className: 'race-cut-exp-alternatives', text: JSON.stringify(cut.alternatives ?? [], null, 2) }),
    ]);
    parts.push(details);
    return el('div', { className: 'race-cut-exp-cut-card' }, parts);
  }

  function draw(options) {
    const races = Array.isArray(plan.races) ? plan.races : [];
    const limitations = (Array.isArray(plan.limitations) ? plan.limitations : []).map(text).join(' ');
    const first = Number.isFinite(options.startingRaceNumber) ? options.startingRaceNumber : 1;
    built.preview.replaceChildren(
      el('p', { className: 'race-cut-exp-limitations', text: `No cuts have been saved. ${limitations}` }),
      ...races.map((race, index) => el('div', { className: 'race-cut-exp-race' }, [
        el('h4', { text: `Race ${first + index} \u00b7 gun ${localClock(Number(race.gunTs ?? race.gunTime))}` }),
        ...(Array.isArray(race.cuts) ? race.cuts : []).filter(isObject).map(cutCard),
      ])),
    );
  }

  async function find() {
    if (saving || !active) return;
    generation += 1;
    built.generation.textContent = String(generation);
    const mine = generation;
    clearPreview();
    const options = readOptions();
    lastOptions = options;
    show('Finding RaceSense races\u2026');
    try {
      const bridge = getBridge();
      if (!bridge || typeof bridge.loadExperimentalRacePlan !== 'function') throw new Error('Experimental RaceSense is unavailable.');
      const answer = await bridge.loadExperimentalRacePlan(options);
      if (mine !== generation || !active) return;
      plan = isObject(answer && answer.experimentalPlan) ? answer.experimentalPlan : { races: [], limitations: [] };
      draw(options);
      const count = Array.isArray(plan.races) ? plan.races.length : 0;
      show(count === 0 ? 'No RaceSense gun records found in these logs.' : `Review ${count} races before saving.`);
      refreshSave();
    } catch (error) {
      if (mine === generation) show(errorText(error));
    }
  }

  async function save() {
    if (saving || !plan || !active) return;
    const selectedCutIds = checkedBoxes().map((box) => box.dataset.cutId);
    const gapDecisions = [...built.preview.querySelectorAll('select.race-cut-exp-gap')].filter((s) => s.value !== '')
      .map((s) => ({ key: s.dataset.gapKey, choice: s.value }));
    const mine = generation;
    const isCurrent = () => mine === generation && active;
    saving = true;
    built.save.disabled = true;
    show('Revalidating reviewed races\u2026');
    try {
      const bridge = getBridge();
      const result = await bridge.saveExperimentalRacePlan({ ...lastOptions, reviewedPlanId: plan.planId, selectedCutIds, gapDecisions }, isCurrent);
      if (!isCurrent()) return;
      if (!result || result.ok === false) throw new Error(text(result && (result.error || result.reason)) || 'Saving failed.');
      show(`Saved ${result.added ?? 0} new race logs. ${result.failed ?? 0} failed.`);
      saving = false;
      built.save.disabled = true;
      return;
    } catch (error) {
      if (isCurrent()) show(errorText(error));
    } finally {
      saving = false;
    }
    if (isCurrent()) refreshSave();
  }

  return Object.freeze({
    activate() {
      if (!built) built = build();
      active = true;
      const context = getContext() || {};
      const supplied = built.finish.querySelector('option[value="supplied"]');
      supplied.disabled = !context.finishLine;
      if (supplied.disabled && built.finish.value === 'supplied') built.finish.value = 'start';
    },
    deactivate() {
      active = false;
      if (built) {
        generation += 1;
        built.generation.textContent = String(generation);
        clearPreview();
      }
    },
    cancel() {
      active = false;
      if (built) {
        generation += 1;
        built.generation.textContent = String(generation);
        clearPreview();
      }
    },
    generation: () => generation,
  });
}

globalThis.createExperimentalRaceCutUi = createExperimentalRaceCutUi;
