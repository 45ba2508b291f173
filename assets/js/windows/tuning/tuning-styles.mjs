// The Tuning window's styles, adopted as a constructed style sheet (no inline style element).
import { adoptWindowStyles } from '../window-dom.js';
const CSS = `
#tuningBody { display: flex; flex-direction: column; gap: 8px; padding: 8px; overflow: auto; font-size: 12px; }
#tuningBody .tuning-controls { display: flex; flex-wrap: wrap; gap: 8px 14px; align-items: center; }
#tuningBody .tuning-controls label { display: inline-flex; gap: 4px; align-items: center; }
#tuningBody select, #tuningBody input:not([type="range"]):not([type="checkbox"]), #tuningBody textarea { background: var(--bg); color: var(--text); border: 1px solid var(--ui-panel-border); border-radius: 4px; padding: 1px 4px; color-scheme: dark; }
body.app-light #tuningBody select, body.app-light #tuningBody input, body.app-light #tuningBody textarea { color-scheme: light; }
#tuningBody select:disabled, #tuningBody input:disabled { opacity: 0.6; }
#tuningBody .tuning-status { min-height: 16px; color: #e7b14a; }
#tuningBody .tuning-status.error { color: #ff7a7a; }
#tuningBody .tuning-policy { opacity: 0.85; }
#tuningBody .tuning-main { display: flex; flex-wrap: wrap; gap: 10px; min-height: 0; flex: 1; }
#tuningBody .tuning-rows { flex: 2 1 600px; overflow: auto; min-width: 0; }
#tuningBody .tuning-rows td[data-tuning="notes"] { max-width: 180px; overflow-wrap: anywhere; }
#tuningBody .tuning-rows table { width: 100%; border-collapse: collapse; }
#tuningBody .tuning-rows th, #tuningBody .tuning-rows td { text-align: left; padding: 3px 5px; border-bottom: 1px solid rgba(128,128,128,0.25); vertical-align: top; }
#tuningBody .tuning-rows tr.selected { background: rgba(80,150,255,0.18); }
#tuningBody .tuning-rows .tuning-row-actions { display: flex; flex-wrap: wrap; gap: 3px; min-width: 190px; }
#tuningBody .tuning-rows .tuning-row-actions button { padding: 1px 5px; font-size: 11px; white-space: nowrap; }
#tuningBody .tuning-rows td { white-space: nowrap; }
#tuningBody .tuning-rows td[data-tuning="notes"] { white-space: normal; }
#tuningBody .tuning-preview { flex: 1 1 340px; display: flex; flex-direction: column; gap: 6px; min-width: 320px; }
#tuningBody .tuning-preview canvas { width: 100%; display: block; }
#tuningBody .tuning-track { height: 220px; }
#tuningBody .tuning-traces { height: 240px; }
#tuningBody .tuning-editor { border: 1px solid rgba(128,128,128,0.5); padding: 8px; display: flex; flex-direction: column; gap: 6px; }
#tuningBody .tuning-editor[hidden] { display: none; }
#tuningBody .tuning-editor textarea { min-height: 60px; }
#tuningBody .tuning-editor .tuning-editor-error { color: #ff7a7a; min-height: 14px; }
#tuningBody .tuning-legend span { margin-right: 12px; }
`;

export function adoptTuningStyles(doc) {
  adoptWindowStyles(doc, '__twTuningStyles', CSS);
}
