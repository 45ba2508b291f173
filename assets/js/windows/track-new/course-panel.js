// The Course panel: reviews and edits the course of one race through the session's course editor
// and applies it. Every change of the draft is sent to the editor as a preview and the panel shows
// its answer; Apply and "Return to automatic" commit the editor's atomic plan. The course's
// positions are drawn as markers over the track canvas, where they are placed and dragged.

export const COURSE_REQUEST_CONTRACT = 'TillerwiseCourseEditorRequest';
export const NO_COMMIT_PLAN = 'No Course commit plan was prepared.';
export const EVIDENCE_CHANGED = 'Race evidence changed before Apply. Reopen Course.';
export const PLACE_A_FIRST = 'Place A first, then the second member.';
export const COURSE_APPLY_REASON = 'wind:course_editor_apply';
export const UNSAVED_COURSE = 'The course was applied, but the saved copy of these logs could not be updated:';
const HIGHLIGHT_PAD_MS = 60000;
const DRAG_THRESHOLD_PX = 4;
const LABEL = Object.freeze({ step: 36, attempts: 28, width: 184, height: 34, side: 92, top: 52, bottom: 18 });

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const messageOf = (error) => (error && error.message ? error.message : String(error));
const finite = (value) => (value !== null && value !== undefined && Number.isFinite(Number(value)) ? Number(value) : null);

// The commit of an "apply" or "automatic" answer. deps: dispatchBatch(plan) -> {committed},
// saveBoatMetadata(logId, patch), refreshProjection(), scheduleRecalc(reason). The boats' stored
// metadata is written only once the batch has committed, so a refused batch leaves it as it was.
export function createCourseCommit(deps = {}) {
  return async function commit(answer) {
    const plan = answer?.atomicPlan;
    if (!isObject(plan) || !Array.isArray(plan.mutations) || plan.mutations.length === 0) throw new Error(NO_COMMIT_PLAN);
    let outcome;
    try {
      outcome = await deps.dispatchBatch(plan);
    } catch (error) {
      if (/revision|stale|did not commit/i.test(messageOf(error))) throw new Error(EVIDENCE_CHANGED);
      throw error;
    }
    if (!outcome || outcome.committed !== true) throw new Error(EVIDENCE_CHANGED);
    const corrections = plan.mutations[0]?.metadataPatch?.courseCorrections ?? null;
    const failures = [];
    for (const boat of Array.isArray(answer.boats) ? answer.boats : []) {
      if (typeof boat?.logId !== 'string' || boat.logId === '') continue;
      try {
        const saved = await deps.saveBoatMetadata?.(boat.logId, { courseCorrections: copy(corrections) });
        if (saved && saved.ok === false) failures.push(boat.logId);
      } catch {
        failures.push(boat.logId);
      }
    }
    await deps.refreshProjection?.();
    deps.scheduleRecalc?.(COURSE_APPLY_REASON);
    return { committed: true, unsavedLogIds: failures };
  };
}

// A visit's state text in the sequence.
export function visitStateText(visit, position) {
  if (visit?.kind === 'line') return '';
  if (!position || !isObject(position.a) || (visit?.kind === 'gate' && !isObject(position.b))) return 'Review needed';
  return position.status === 'recorded' || position.status === 'confirmed' ? 'Confirmed' : 'Estimated';
}

// A typed local clock time ("hh:mm" or "hh:mm:ss") as the instant nearest `refMs` showing it, the
// clock of `refMs` read through `formatTime`; null when either does not read as a time.
export function localTimeNear(text, refMs, formatTime) {
  const parse = (value) => {
    const m = /^\s*(\d{1,2}):(\d{2})(?::(\d{2}))?\s*$/.exec(String(value ?? ''));
    if (!m || Number(m[1]) > 23 || Number(m[2]) > 59 || Number(m[3] ?? 0) > 59) return null;
    return Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3] ?? 0);
  };
  const typed = parse(text);
  const ref = finite(refMs);
  if (typed === null || ref === null) return null;
  let shown;
  try {
    shown = parse(formatTime(ref));
  } catch {
    shown = null;
  }
  if (shown === null) return null;
  let diff = typed - shown;
  if (diff > 43200) diff -= 86400;
  if (diff <= -43200) diff += 86400;
  return ref - (((ref % 1000) + 1000) % 1000) + diff * 1000;
}

// Labels pushed up or down until no other label lies near, kept inside the canvas.
export function placeMarkerLabels(points, size) {
  const placed = [];
  for (const p of points) {
    const x = Math.min(Math.max(p.x, LABEL.side), Math.max(LABEL.side, size.width - LABEL.side));
    let y = p.y;
    for (let attempt = 0; attempt < LABEL.attempts; attempt += 1) {
      const clash = placed.some((q) => Math.abs(q.x - x) < LABEL.width && Math.abs(q.y - y) < LABEL.height);
      if (!clash) break;
      const k = Math.floor(attempt / 2) + 1;
      y = p.y + (attempt % 2 === 0 ? -k : k) * LABEL.step;
    }
    y = Math.min(Math.max(y, LABEL.top), Math.max(LABEL.top, size.height - LABEL.bottom));
    placed.push({ ...p, labelX: x, labelY: y });
  }
  return placed;
}

// options: documentRef, element (the popup), read(request), commit(answer), getRevisions(),
// getWindDeg(), openElement() (raises the popup), confirmDiscard(ids), formatTime(ms), diagnostic(stage, context), dismissPopups(),
// getViewSnapshot(), restoreView(snapshot), markerLayer (an element over the track canvas),
// (or getMarkerLayer()), project({lat, lon}) -> {x, y} on it, metersToPixels(m), geoFromClientPoint(x, y) -> {lat, lon}, onHighlights(intervals),
// isDialogOpen().
export function createCoursePanel(options = {}) {
  const doc = options.documentRef ?? options.element?.ownerDocument;
  const element = options.element;
  if (!doc || !element) return null;
  const body = element.querySelector('.popup-body') ?? element;
  const sink = (stage, context = {}) => {
    try {
      options.diagnostic?.(stage, context);
    } catch {
      // the sink never stops the panel
    }
  };
  const state = {
    visible: false, editing: false, busy: false, result: null, draft: null, selected: null, error: '', generation: 0,
    undo: [], redo: [], placing: null, highlights: [], wholeGate: false,
  };
  let viewOnOpen = null;

  const shownCourse = () => (state.editing ? state.draft : state.result?.course ?? null);
  const visits = () => (Array.isArray(state.result?.visits) ? state.result.visits : []);
  const boats = () => (Array.isArray(state.result?.boats) ? state.result.boats : []);

  function baseRequest(action) {
    const last = state.result;
    return {
      contractName: COURSE_REQUEST_CONTRACT, contractVersion: 1, action,
      raceKey: typeof last?.raceKey === 'string' ? last.raceKey : null,
      expectedRevisions: last?.revisions ?? options.getRevisions?.() ?? { modelRevision: 0 },
      expectedSources: Array.isArray(last?.sources) ? last.sources : [],
      windDeg: finite(options.getWindDeg?.()) ?? 0,
    };
  }

  // One editor request; the answer, or null when it failed or a newer one started.
  async function send(request) {
    state.generation += 1;
    const mine = state.generation;
    state.busy = true;
    state.error = '';
    render();
    try {
      const answer = await options.read(request);
      if (!state.visible || mine !== state.generation) return null;
      if (!isObject(answer)) throw new Error('The course editor gave no answer.');
      return answer;
    } catch (error) {
      if (!state.visible || mine !== state.generation) return null;
      state.error = messageOf(error);
      sink('error', { action: request.action, message: state.error });
      return null;
    } finally {
      if (mine === state.generation) {
        state.busy = false;
        render();
      }
    }
  }

  async function review(raceKey) {
    const request = { contractName: COURSE_REQUEST_CONTRACT, contractVersion: 1, action: 'review', raceKey: raceKey ?? null,
      expectedRevisions: options.getRevisions?.() ?? { modelRevision: 0 }, windDeg: finite(options.getWindDeg?.()) ?? 0 };
    const answer = await send(request);
    if (answer) {
      state.result = answer;
      state.selected = null;
      updateHighlights();
    }
    render();
    return answer;
  }

  // A change of the draft; false when refused, declined or failed.
  async function change(nextCourse, extra = {}) {
    if (!state.editing || !isObject(nextCourse)) return false;
    const request = { ...baseRequest('preview'), course: nextCourse, previousCourse: state.draft, ...extra };
    let answer = await send(request);
    if (!answer) return false;
    const incompatible = Array.isArray(answer.incompatibleEdits) ? answer.incompatibleEdits : [];
    if (incompatible.length > 0) {
      const ids = incompatible.map((e) => (isObject(e) ? String(e.visitId ?? e.id ?? '') : String(e)));
      const confirmed = await options.confirmDiscard?.(ids);
      if (confirmed !== true) return false;
      answer = await send({ ...request, discardIncompatible: true });
      if (!answer) return false;
    }
    state.undo.push(state.draft);
    state.redo = [];
    state.result = answer;
    state.draft = copy(answer.course);
    updateHighlights();
    render();
    return true;
  }

  async function step(from, to) {
    if (!state.editing || from.length === 0) return false;
    const course = from[from.length - 1];
    const answer = await send({ ...baseRequest('preview'), course });
    if (!answer) return false;
    from.pop();
    to.push(state.draft);
    state.result = answer;
    state.draft = copy(answer.course);
    updateHighlights();
    render();
    return true;
  }

  async function commitAction(action) {
    const request = { ...baseRequest(action), course: shownCourse() };
    const answer = await send(request);
    if (!answer) return false;
    state.busy = true;
    render();
    let committed;
    try {
      committed = await options.commit(answer);
    } catch (error) {
      state.error = messageOf(error);
      sink('error', { action, message: state.error });
      state.busy = false;
      render();
      return false;
    }
    state.busy = false;
    const raceKey = answer.raceKey ?? state.result?.raceKey ?? null;
    state.editing = false;
    state.draft = null;
    state.undo = [];
    state.redo = [];
    state.placing = null;
    sink('applied', { raceKey, automatic: action === 'automatic' });
    await review(raceKey);
    // Applied in the session, yet not kept with every saved copy: said, not passed over.
    const unsaved = Array.isArray(committed?.unsavedLogIds) ? committed.unsavedLogIds : [];
    if (unsaved.length > 0 && state.visible) {
      state.error = `${UNSAVED_COURSE} ${unsaved.join(', ')}`;
      sink('error', { action, message: state.error });
      render();
    }
    return true;
  }

  // ---- course edits ------------------------------------------------------------------------------
  const withDraft = (edit) => {
    const next = copy(state.draft);
    edit(next);
    return next;
  };
  const visitById = (id) => visits().find((v) => v.id === id) ?? null;

  function placeAt(point) {
    const member = state.placing;
    const selected = state.selected?.type === 'visit' ? visitById(state.selected.id) : null;
    if (!member || !selected || !state.editing || !point || !Number.isFinite(point.lat) || !Number.isFinite(point.lon)) return Promise.resolve(false);
    const existing = state.draft?.positions?.[selected.id] ?? null;
    if (member === 'b' && !existing) {
      state.error = PLACE_A_FIRST;
      render();
      return Promise.resolve(false);
    }
    const next = withDraft((course) => {
      course.positions = isObject(course.positions) ? course.positions : {};
      const p = { lat: point.lat, lon: point.lon };
      if (!existing) {
        course.positions[selected.id] = { a: p, b: null, radiusM: 40, status: 'confirmed' };
      } else {
        const held = course.positions[selected.id];
        if (state.wholeGate && isObject(held.b)) {
          const from = member === 'a' ? held.a : held.b;
          const dLat = p.lat - from.lat;
          const dLon = p.lon - from.lon;
          held.a = { lat: held.a.lat + dLat, lon: held.a.lon + dLon };
          held.b = { lat: held.b.lat + dLat, lon: held.b.lon + dLon };
        } else {
          held[member] = p;
        }
        held.status = 'confirmed';
      }
    });
    state.placing = null;
    return change(next);
  }

  function setPassage(logId, visitId, ts) {
    const t = finite(ts);
    if (!state.editing || t === null) return Promise.resolve(false);
    return change(withDraft((course) => {
      course.passages = isObject(course.passages) ? course.passages : {};
      course.passages[logId] = { ...(course.passages[logId] ?? {}), [visitId]: t };
    }));
  }

  function toggleOffsetAfter(visit) {
    return change(withDraft((course) => {
      const set = new Set(Array.isArray(course.removedOffsets) ? course.removedOffsets : []);
      if (set.has(visit.lap)) set.delete(visit.lap);
      else set.add(visit.lap);
      course.removedOffsets = [...set].sort((a, b) => a - b);
    }));
  }

  // ---- highlights --------------------------------------------------------------------------------
  const passageTs = (boat, visitId) => finite((boat.passages ?? []).find((p) => p.visitId === visitId)?.ts);
  const committedLeg = (boat, number) => (boat.committedLegs ?? []).find((l) => Number(l.legNo ?? l.leg ?? l.number) === number) ?? null;

  function computeHighlights() {
    const sel = state.selected;
    if (!sel) return [];
    const list = visits();
    const out = [];
    const index = sel.type === 'leg' ? sel.index : list.findIndex((v) => v.id === sel.id);
    if (index < 0) return [];
    for (const boat of boats()) {
      const leg = committedLeg(boat, index);
      const start = finite(leg?.startTsMs);
      const end = finite(leg?.endTsMs);
      if (!state.editing && start !== null && end !== null) {
        if (sel.type === 'leg') out.push({ logId: boat.logId, startTs: start, endTs: end });
        else out.push({ logId: boat.logId, startTs: end - HIGHLIGHT_PAD_MS, endTs: end + HIGHLIGHT_PAD_MS });
        continue;
      }
      if (sel.type === 'leg') {
        const from = list[index - 1] ? passageTs(boat, list[index - 1].id) : null;
        const to = list[index] ? passageTs(boat, list[index].id) : null;
        if (from !== null && to !== null) out.push({ logId: boat.logId, startTs: from, endTs: to });
      } else {
        const t = passageTs(boat, sel.id);
        if (t !== null) out.push({ logId: boat.logId, startTs: t - HIGHLIGHT_PAD_MS, endTs: t + HIGHLIGHT_PAD_MS });
      }
    }
    if (out.length === 0 && sel.type === 'visit') {
      for (const boat of boats()) {
        const end = finite(committedLeg(boat, index)?.endTsMs);
        if (end !== null) out.push({ logId: boat.logId, startTs: end - HIGHLIGHT_PAD_MS, endTs: end + HIGHLIGHT_PAD_MS });
      }
    }
    return out;
  }

  function updateHighlights() {
    state.highlights = computeHighlights();
    try {
      options.onHighlights?.(state.highlights.map((h) => ({ ...h })));
    } catch {
      // the track's redraw is its own
    }
  }

  // ---- drawing -----------------------------------------------------------------------------------
  const el = (tag, attrs = {}, text) => {
    const node = doc.createElement(tag);
    for (const [name, value] of Object.entries(attrs)) {
      if (value === false || value === null || value === undefined) continue;
      node.setAttribute(name, value === true ? '' : String(value));
      if (name === 'disabled') node.disabled = true;
    }
    if (text !== undefined) node.textContent = String(text);
    return node;
  };
  const button = (label, action, { disabled = false, pressed = null } = {}) => el('button', { type: 'button', 'data-course-action': action,
    disabled: disabled || state.busy, 'aria-pressed': pressed === null ? null : String(pressed) }, label);
  const time = (ms) => {
    try {
      return options.formatTime ? String(options.formatTime(ms)) : new Date(ms).toISOString();
    } catch {
      return String(ms);
    }
  };

  function courseForm(course) {
    const form = el('div', { class: 'course-form', 'data-course': 'form' });
    const select = (name, label, values, current, firstEmpty) => {
      const s = el('select', { 'data-course-field': name, 'aria-label': label, disabled: state.busy });
      if (firstEmpty) s.append(el('option', { value: '' }, firstEmpty));
      for (const [value, text] of values) s.append(el('option', { value }, text));
      s.value = current ?? '';
      return el('label', { class: 'course-field' }, label).appendChild(s).parentNode;
    };
    const confirmed = course.familyConfirmed !== false;
    form.append(select('family', 'Family', [['ww-lw', 'Windward / leeward'], ['outer', 'Outer loop'], ['inner', 'Inner loop']],
      confirmed ? course.family : '', confirmed ? null : 'Choose Outer or Inner loop'));
    const laps = el('input', { type: 'number', min: '1', max: '12', step: '1', value: String(course.laps ?? 1), 'data-course-field': 'laps',
      'aria-label': 'Laps', disabled: state.busy });
    form.append(el('label', { class: 'course-field' }, 'Laps').appendChild(laps).parentNode);
    form.append(select('finish', 'Finish', [['downwind', 'downwind'], ['upwind', 'upwind'], ['reach', 'reach']], course.finish));
    if (course.family === 'ww-lw') {
      form.append(select('top', 'Windward', [['mark', 'mark'], ['offset', 'offset'], ['gate', 'gate']], course.top));
      form.append(select('bottom', 'Leeward', [['mark', 'mark'], ['gate', 'gate']], course.bottom));
    }
    return form;
  }

  function passageLine(boat, visitId) {
    const p = (boat.passages ?? []).find((entry) => entry.visitId === visitId) ?? null;
    const parts = [String(boat.label ?? boat.logId ?? '')];
    const t = finite(p?.ts);
    if (t !== null) parts.push(p.status === 'confirmed' ? 'Confirmed' : 'Estimated', time(t));
    else parts.push('Review needed');
    if (typeof p?.gateMember === 'string' && p.gateMember !== '') parts.push(p.gateMember.toUpperCase());
    if (typeof p?.issue === 'string' && p.issue !== '') parts.push(p.issue);
    return { text: parts.join(' \u00b7 '), passage: p };
  }

  function visitDetails(visit) {
    const box = el('div', { class: 'course-details', 'data-course': 'details' });
    box.append(el('div', { class: 'course-details-title' }, visit.label ?? visit.id));
    const course = shownCourse() ?? {};
    const position = course.positions?.[visit.id] ?? null;
    if (typeof position?.evidence === 'string' && position.evidence !== '') box.append(el('div', { class: 'course-evidence' }, position.evidence));
    for (const boat of boats()) {
      const { text, passage } = passageLine(boat, visit.id);
      const row = el('div', { class: 'course-boat', 'data-course-boat': boat.logId ?? '' }, text);
      if (state.editing && passage) {
        for (const candidate of (passage.candidates ?? []).slice(0, 4)) {
          const b = button(time(candidate), 'passage');
          b.dataset.logId = boat.logId;
          b.dataset.visitId = visit.id;
          b.dataset.ts = String(candidate);
          row.append(b);
        }
        const typed = el('input', { type: 'text', size: '8', placeholder: 'hh:mm:ss', 'aria-label': `Passage time of ${boat.label ?? boat.logId}`,
          'data-course-field': 'passage-time', disabled: state.busy });
        typed.dataset.logId = boat.logId;
        typed.dataset.visitId = visit.id;
        row.append(typed);
      }
      box.append(row);
    }
    if (state.editing && visit.kind !== 'line') {
      const tools = el('div', { class: 'course-tools' });
      tools.append(button('Place A', 'arm-a', { pressed: state.placing === 'a' }));
      if (visit.kind === 'gate') {
        tools.append(button('Place B', 'arm-b', { pressed: state.placing === 'b' }));
        const whole = el('input', { type: 'checkbox', 'data-course-field': 'wholeGate' });
        whole.checked = state.wholeGate;
        tools.append(el('label', {}, 'Move whole gate').insertBefore(whole, null).parentNode);
      }
      const later = visits().some((v) => v.markId === visit.markId && v.kind === visit.kind && (v.lap ?? 0) > (visit.lap ?? 0));
      if (later) tools.append(button('Use this position for later visits', 'propagate', { disabled: !position }));
      if (course.top === 'offset' && /^(windward|top|ww)/i.test(String(visit.kind ?? visit.markId ?? ''))) {
        const removed = (course.removedOffsets ?? []).includes(visit.lap);
        tools.append(button(removed ? 'Restore offset after this visit' : 'Remove offset after this visit', 'offset'));
      }
      for (const evidence of (state.result?.recordedEvidence ?? []).filter((e) => e.visitId === visit.id)) {
        for (const member of visit.kind === 'gate' ? ['a', 'b'] : ['a']) {
          const name = evidence.label || evidence.logId;
          const b = button(visit.kind === 'gate' ? `Use ${name} as ${member.toUpperCase()}` : `Use ${name}`, 'recorded');
          b.dataset.logId = evidence.logId;
          b.dataset.member = member;
          tools.append(b);
        }
      }
      box.append(tools);
    }
    return box;
  }

  function legDetails(index) {
    const list = visits();
    const box = el('div', { class: 'course-details', 'data-course': 'details' });
    box.append(el('div', { class: 'course-details-title' }, `Leg ${index}`));
    for (const boat of boats()) {
      const parts = [list[index - 1], list[index]].filter(Boolean).map((v) => passageLine(boat, v.id).text);
      if (state.editing) {
        const leg = committedLeg(boat, index);
        if (finite(leg?.startTsMs) !== null) parts.push(`committed ${time(leg.startTsMs)}`);
        if (finite(leg?.endTsMs) !== null) parts.push(`to ${time(leg.endTsMs)}`);
      }
      box.append(el('div', { class: 'course-boat', 'data-course-boat': boat.logId ?? '' }, parts.join(' | ')));
    }
    return box;
  }

  function render() {
    if (!state.visible) return;
    const parts = [];
    const result = state.result;
    const races = Array.isArray(result?.races) ? result.races : [];
    if (races.length > 1) {
      const s = el('select', { 'data-course-field': 'race', 'aria-label': 'Race', disabled: state.editing || state.busy });
      s.append(el('option', { value: '' }, 'Choose a race'));
      for (const race of races) s.append(el('option', { value: String(race.key ?? '') }, `${race.label ?? race.key} ${finite(race.startTsMs) !== null ? time(race.startTsMs) : ''}`.trim()));
      s.value = typeof result?.raceKey === 'string' ? result.raceKey : '';
      parts.push(s);
    }
    const bar = el('div', { class: 'course-toolbar' });
    if (state.editing) {
      bar.append(button('Undo', 'undo', { disabled: state.undo.length === 0 }), button('Redo', 'redo', { disabled: state.redo.length === 0 }),
        button('Cancel', 'cancel'), button('Apply', 'apply'));
    } else {
      bar.append(button('Edit', 'edit', { disabled: !result?.course }), button('Apply', 'apply', { disabled: !result?.course }),
        button('Return to automatic', 'automatic', { disabled: result?.hasCorrections !== true }));
    }
    parts.push(bar);
    const status = el('div', { class: 'course-status', role: 'status', 'data-course': 'status' });
    status.textContent = state.error || (state.busy ? 'Working\u2026' : state.placing ? `Tap the track to place ${state.placing.toUpperCase()}.` : '');
    if (state.error) status.classList.add('error');
    parts.push(status);
    const course = shownCourse();
    if (state.editing && course) parts.push(courseForm(course));
    const list = visits();
    if (list.length > 0) {
      const seq = el('ol', { class: 'course-sequence', 'data-course': 'sequence' });
      list.forEach((visit, i) => {
        if (i > 0) {
          const leg = button(`Leg ${i} \u00b7 ${visit.incoming ?? ''}`, 'select-leg', { pressed: state.selected?.type === 'leg' && state.selected.index === i });
          leg.dataset.index = String(i);
          seq.append(el('li', { class: 'course-leg' }).appendChild(leg).parentNode);
        }
        const v = button(visit.label ?? visit.id, 'select-visit', { pressed: state.selected?.type === 'visit' && state.selected.id === visit.id });
        v.dataset.visitId = visit.id;
        const item = el('li', { class: 'course-visit' });
        item.append(v);
        const stateText = visitStateText(visit, course?.positions?.[visit.id]);
        if (stateText) item.append(el('span', { class: 'course-visit-state' }, stateText));
        seq.append(item);
      });
      parts.push(seq);
    } else if (result && races.length > 1 && typeof result.raceKey !== 'string') {
      parts.push(el('div', { class: 'course-empty' }, 'Choose a race to review its course.'));
    }
    if (state.selected?.type === 'visit' && visitById(state.selected.id)) parts.push(visitDetails(visitById(state.selected.id)));
    if (state.selected?.type === 'leg') parts.push(legDetails(state.selected.index));
    body.replaceChildren(...parts);
    drawMarkers();
  }

  // ---- markers -----------------------------------------------------------------------------------
  const markerLayer = () => options.getMarkerLayer?.() ?? options.markerLayer ?? null;
  let drag = null;
  function markerVisits() {
    const list = visits();
    const sel = state.selected?.type === 'visit' ? visitById(state.selected.id) : null;
    if (!sel) return list.filter((v) => (v.lap ?? 1) === 1);
    return list.filter((v) => v.markId === sel.markId && Math.abs((v.lap ?? 1) - (sel.lap ?? 1)) <= 1);
  }
  function drawMarkers() {
    const layer = markerLayer();
    if (!layer) return;
    layer.replaceChildren();
    if (!state.visible || typeof options.project !== 'function') return;
    const course = shownCourse();
    const points = [];
    for (const visit of markerVisits()) {
      const position = course?.positions?.[visit.id];
      if (!position) continue;
      for (const member of ['a', 'b']) {
        const p = position[member];
        if (!isObject(p) || !Number.isFinite(p.lat) || !Number.isFinite(p.lon)) continue;
        const screen = options.project(p);
        if (!screen || !Number.isFinite(screen.x) || !Number.isFinite(screen.y)) continue;
        points.push({ visit, member, x: screen.x, y: screen.y, position });
      }
    }
    const size = { width: layer.clientWidth || 0, height: layer.clientHeight || 0 };
    for (const p of placeMarkerLabels(points, size)) {
      const selected = state.selected?.type === 'visit' && state.selected.id === p.visit.id;
      const marker = el('div', { class: `course-marker${selected ? ' selected' : ''}`, 'data-course-marker': `${p.visit.id}:${p.member}` });
      marker.style.left = `${p.x}px`;
      marker.style.top = `${p.y}px`;
      if (selected && p.position.status === 'estimated' && finite(p.position.radiusM) !== null && typeof options.metersToPixels === 'function') {
        const r = options.metersToPixels(p.position.radiusM);
        const ring = el('div', { class: 'course-marker-radius' });
        ring.style.width = ring.style.height = `${2 * r}px`;
        marker.append(ring);
      }
      const label = el('div', { class: 'course-marker-label' }, `${p.visit.label ?? p.visit.id}${p.position.b ? ` ${p.member.toUpperCase()}` : ''}`);
      label.style.transform = `translate(${p.labelX - p.x}px, ${p.labelY - p.y}px)`;
      marker.append(label);
      marker.addEventListener('pointerdown', (event) => {
        if (!state.editing) return;
        event.stopPropagation();
        drag = { visitId: p.visit.id, member: p.member, startX: event.clientX, startY: event.clientY, origin: { ...p.position[p.member] } };
      });
      layer.append(marker);
    }
  }
  const onPointerUp = (event) => {
    if (!drag) return;
    const d = drag;
    drag = null;
    if (Math.hypot(event.clientX - d.startX, event.clientY - d.startY) <= DRAG_THRESHOLD_PX) return;
    const from = options.geoFromClientPoint?.(d.startX, d.startY);
    const to = options.geoFromClientPoint?.(event.clientX, event.clientY);
    if (!from || !to) return;
    state.selected = { type: 'visit', id: d.visitId };
    state.placing = d.member;
    placeAt({ lat: d.origin.lat + (to.lat - from.lat), lon: d.origin.lon + (to.lon - from.lon) });
  };
  doc.addEventListener('pointerup', onPointerUp);

  // ---- input -------------------------------------------------------------------------------------
  function onClick(event) {
    const target = event.target?.closest?.('[data-course-action]');
    if (!target || !element.contains(target) || target.disabled) return;
    const action = target.getAttribute('data-course-action');
    if (action === 'edit') startEdit();
    else if (action === 'cancel') cancelEdit();
    else if (action === 'undo') step(state.undo, state.redo);
    else if (action === 'redo') step(state.redo, state.undo);
    else if (action === 'apply') commitAction('apply');
    else if (action === 'automatic') commitAction('automatic');
    else if (action === 'select-visit') {
      state.selected = { type: 'visit', id: target.dataset.visitId };
      updateHighlights();
      render();
    } else if (action === 'select-leg') {
      state.selected = { type: 'leg', index: Number(target.dataset.index) };
      updateHighlights();
      render();
    } else if (action === 'arm-a' || action === 'arm-b') {
      const member = action === 'arm-a' ? 'a' : 'b';
      state.placing = state.placing === member ? null : member;
      state.error = '';
      render();
    } else if (action === 'passage') setPassage(target.dataset.logId, target.dataset.visitId, Number(target.dataset.ts));
    else if (action === 'propagate' && state.selected?.type === 'visit') change(copy(state.draft), { propagateVisit: state.selected.id });
    else if (action === 'offset' && state.selected?.type === 'visit') toggleOffsetAfter(visitById(state.selected.id));
    else if (action === 'recorded' && state.selected?.type === 'visit') {
      const visit = visitById(state.selected.id);
      const member = visit?.kind === 'gate' && target.dataset.member === 'b' ? 'b' : 'a';
      change(copy(state.draft), { recordedPosition: { visitId: state.selected.id, logId: target.dataset.logId, member } });
    }
  }

  function startEdit() {
    if (!state.result?.course || state.busy) return false;
    state.editing = true;
    state.draft = copy(state.result.course);
    state.undo = [];
    state.redo = [];
    render();
    return true;
  }

  function cancelEdit() {
    state.editing = false;
    state.draft = null;
    state.undo = [];
    state.redo = [];
    state.placing = null;
    return review(state.result?.raceKey ?? null);
  }

  function onChange(event) {
    const field = event.target?.getAttribute?.('data-course-field');
    if (!field) return;
    if (field === 'race') {
      if (event.target.value) review(event.target.value);
      return;
    }
    if (field === 'passage-time') {
      const { logId, visitId } = event.target.dataset;
      const boat = boats().find((b) => b.logId === logId);
      const p = (boat?.passages ?? []).find((entry) => entry.visitId === visitId);
      const ref = finite(p?.ts) ?? finite(p?.candidates?.[0]) ?? finite((state.result?.races ?? []).find((r) => r.key === state.result?.raceKey)?.startTsMs);
      const ts = localTimeNear(event.target.value, ref, time);
      if (ts === null) {
        state.error = 'Type the passage time as hh:mm:ss.';
        render();
        return;
      }
      setPassage(logId, visitId, ts);
      return;
    }
    if (field === 'wholeGate') {
      state.wholeGate = event.target.checked === true;
      return;
    }
    if (!state.editing) return;
    const value = event.target.value;
    if (field === 'laps') {
      const laps = Math.round(Number(value));
      if (!(laps >= 1 && laps <= 12)) {
        render();
        return;
      }
      change(withDraft((c) => { c.laps = laps; }));
      return;
    }
    if (value === '') return;
    change(withDraft((c) => {
      c[field] = value;
      if (field === 'family') c.familyConfirmed = true;
    }));
  }

  const focusInField = () => {
    const active = doc.activeElement;
    return Boolean(active && /^(INPUT|SELECT|TEXTAREA)$/.test(active.tagName));
  };
  // Escape cancels an armed placement before anything else hears it (capture phase); otherwise
  // it closes the panel unless the page already closed something with it.
  function onKeyFirst(event) {
    if (!state.visible || !state.placing || event.key !== 'Escape') return;
    if (options.isDialogOpen?.() === true || focusInField()) return;
    state.placing = null;
    render();
    event.preventDefault();
    event.stopImmediatePropagation?.();
  }
  function onKey(event) {
    if (!state.visible || event.key !== 'Escape' || event.defaultPrevented) return;
    if (options.isDialogOpen?.() === true || focusInField()) return;
    hide();
    event.preventDefault();
  }
  element.addEventListener('click', onClick);
  element.addEventListener('change', onChange);
  doc.addEventListener('keydown', onKeyFirst, true);
  doc.addEventListener('keydown', onKey);
  // Closed from outside (its close button, another popup): the panel closes as by Escape.
  const closeObserver = doc.defaultView?.MutationObserver ? new doc.defaultView.MutationObserver(() => {
    if (state.visible && element.classList.contains('hidden')) hide();
  }) : null;
  closeObserver?.observe(element, { attributes: true, attributeFilter: ['class'] });

  function show() {
    options.dismissPopups?.();
    if (typeof options.openElement === 'function') options.openElement();
    element.classList.remove('hidden');
    if (state.visible) return Promise.resolve(state.result);
    state.visible = true;
    state.result = null;
    viewOnOpen = options.getViewSnapshot?.() ?? null;
    render();
    return review(null);
  }

  function hide() {
    const wasVisible = state.visible;
    state.visible = false;
    state.generation += 1;
    state.editing = false;
    state.draft = null;
    state.undo = [];
    state.redo = [];
    state.placing = null;
    state.selected = null;
    state.busy = false;
    element.classList.add('hidden');
    markerLayer()?.replaceChildren();
    if (state.highlights.length > 0) {
      state.highlights = [];
      options.onHighlights?.([]);
    }
    if (wasVisible && viewOnOpen) options.restoreView?.(viewOnOpen);
    viewOnOpen = null;
  }

  return Object.freeze({
    show,
    hide,
    // A tap on the track while a member is armed: its place as {lat, lon}. True when it was taken.
    handleTrackTap: (point) => (state.placing && state.visible ? (placeAt(point), true) : false),
    isPlacing: () => state.visible && state.placing !== null,
    redrawMarkers: drawMarkers,
    getSnapshot: () => ({
      visible: state.visible, editing: state.editing, busy: state.busy, error: state.error, generation: state.generation,
      result: state.result, draft: copy(state.draft), selected: state.selected ? { ...state.selected } : null,
      undoDepth: state.undo.length, redoDepth: state.redo.length, placing: state.placing, wholeGate: state.wholeGate,
    }),
    getHighlights: () => state.highlights.map((h) => ({ ...h })),
    // The steps the controls run, for the page's own callers.
    edit: startEdit,
    cancel: cancelEdit,
    change,
    undo: () => step(state.undo, state.redo),
    redo: () => step(state.redo, state.undo),
    apply: () => commitAction('apply'),
    returnToAutomatic: () => commitAction('automatic'),
    selectVisit(id) {
      state.selected = { type: 'visit', id };
      updateHighlights();
      render();
    },
    selectLeg(index) {
      state.selected = { type: 'leg', index };
      updateHighlights();
      render();
    },
    arm(member) {
      state.placing = member === 'a' || member === 'b' ? member : null;
      render();
    },
    setWholeGate(on) { state.wholeGate = on === true; },
    dispose() {
      hide();
      element.removeEventListener('click', onClick);
      element.removeEventListener('change', onChange);
      doc.removeEventListener('keydown', onKey);
      doc.removeEventListener('keydown', onKeyFirst, true);
      doc.removeEventListener('pointerup', onPointerUp);
      closeObserver?.disconnect();
    },
  });
}
