// Hover inspection of the graph window: one inspection in flight, the newest pointer time
// queued; answers for an ended hover, another frame or generation, or another time are dropped.
import { formatGraphClock } from './graph-render.js';

export function createGraphHoverRuntime({ inspect, onResult = () => {}, onError = () => {} }) {
  let inFlight = null;
  let queued = null;
  let generation = 0;
  let frame = null;
  let active = false;

  function pump() {
    if (inFlight || !queued) return;
    const ask = queued;
    queued = null;
    inFlight = ask;
    Promise.resolve().then(() => inspect(ask.timestampMs)).then((result) => {
      inFlight = null;
      const entry = result && Array.isArray(result.timestamps) ? result.timestamps[0] : null;
      const current = active && ask.generation === generation && ask.frame === frame;
      if (current && entry && Math.abs(entry.timestampMs - ask.timestampMs) <= 0.01) onResult(entry, ask);
      else if (current && !queued) queued = { ...ask };
      pump();
    }, (error) => {
      inFlight = null;
      if (ask.generation === generation) onError(error);
      pump();
    });
  }

  return Object.freeze({
    hover(timestampMs, frameId) {
      if (!Number.isFinite(timestampMs)) return;
      active = true;
      if (frameId !== frame) {
        frame = frameId;
        generation += 1;
      }
      queued = { timestampMs, frame, generation };
      pump();
    },
    end() {
      active = false;
      queued = null;
      generation += 1;
    },
    invalidate() {
      generation += 1;
      queued = null;
    },
    get inFlight() { return inFlight !== null; },
    get active() { return active; },
  });
}

const ROLE_RANK = { focus: 0, watch: 1 };

// The rows of the hover panel for one inspection answer over the drawn graph.
export function graphHoverPanelModel(graph, entry, { mode = 'time_data', timeZone = 'UTC' } = {}) {
  const rows = [{ kind: 'time', text: formatGraphClock(entry.timestampMs, timeZone, true) }];
  if (!graph) return [...rows, { kind: 'empty', text: 'No rendered graph data' }];
  if (mode === 'time_only') return rows;
  const order = new Map(graph.drawOrder.map((id, i) => [id, i]));
  const logs = new Map(graph.logs.map((log) => [log.logId, log]));
  const samples = (entry.logs || []).filter((s) => logs.has(s.logId)).sort((a, b) => {
    const la = logs.get(a.logId);
    const lb = logs.get(b.logId);
    return (ROLE_RANK[la.fleetRole] ?? 2) - (ROLE_RANK[lb.fleetRole] ?? 2) || order.get(a.logId) - order.get(b.logId);
  });
  for (const pane of graph.panes) {
    rows.push({ kind: 'pane', text: pane.units ? `${pane.label} (${pane.units})` : pane.label });
    const values = [];
    for (const sample of samples) {
      const value = (sample.values || []).find((v) => v.metricKey === pane.key);
      if (!value || !Number.isFinite(value.value)) continue;
      const log = logs.get(sample.logId);
      values.push({ kind: 'value', color: log.color, label: log.teamLabel, text: value.formattedValue });
    }
    if (values.length === 0) {
      rows.push({ kind: 'empty', text: 'No value at this time' });
      continue;
    }
    if (pane.key === 'swd') {
      rows.push({ ...values[0], label: pane.abbreviation });
      continue;
    }
    rows.push(...values);
    const summary = (entry.summaries || []).find((s) => s.metricKey === pane.key);
    if (summary) {
      const f = (v) => (Number.isFinite(v) ? v.toFixed(pane.digits) : '-');
      rows.push({ kind: 'summary', text: `min ${f(summary.minimum)} \u00b7 avg ${f(summary.average)} \u00b7 max ${f(summary.maximum)}` });
    }
  }
  return rows;
}

// The rows of the hover panel over a maneuver label: its maneuvers as team · type · time, each
// with its number.
export function graphManeuverLabelPanelModel(label, { timeZone = 'UTC', field = 'updistLabel' } = {}) {
  const members = (label && label.members ? label.members : []).slice().sort((a, b) => a.timestampMs - b.timestampMs || a.order - b.order);
  const rows = [{ kind: 'time', text: members.length === 1 ? 'Maneuver' : `${members.length} maneuvers` }];
  for (const member of members) {
    const marker = member.marker || member;
    const number = Number.isFinite(marker[field]) ? String(Math.round(marker[field])) : '-';
    rows.push({ kind: 'value', color: marker.color, label: `${marker.teamLabel} \u00b7 ${marker.maneuverType} \u00b7 ${formatGraphClock(marker.timestampMs, timeZone, true)}`, text: number });
  }
  return rows;
}

// The placed maneuver label under a point of the canvas, or null.
export function hitGraphManeuverLabel(drawn, x, y, { topPaddingPx = 3, rowStepPx = 10, heightPx = 11 } = {}) {
  if (!drawn || !Array.isArray(drawn.labels) || !drawn.panes || drawn.panes.length === 0) return null;
  const top = drawn.panes[0].top + topPaddingPx;
  return drawn.labels.find((label) => x >= label.left && x <= label.left + label.width
    && y >= top + label.row * rowStepPx && y <= top + label.row * rowStepPx + heightPx) || null;
}
