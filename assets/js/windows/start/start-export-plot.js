// The start scene of an export document, painted from the document's own payload (the start
// payload's metadata and its packed paths and hulls) rather than from the window on screen: the
// same painter as the window, at the export size, fitted automatically.
import { adaptStartPayload } from './start-core-payload.js';
import { createAppRenderStartUtils } from './start-render.js';
import { TillerwiseStartPresentationContract as CONTRACT } from './start-presentation-contract.js';

const asBytes = (value) => {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  return new Uint8Array(0);
};

// The size of the export plot in pixels.
export function startExportPlotSize() {
  const e = CONTRACT.export;
  return {
    width: Math.max(320, Math.round(Number(e.logicalPlotWidth) || 0)),
    height: Math.max(220, Math.round(Number(e.logicalPlotHeight) || 0)),
  };
}

// A document plot {preparedPayload, packedBytes} as the scene's payload.
export function adaptStartExportPlot(plot) {
  const metadata = plot?.preparedPayload;
  if (!metadata || typeof metadata !== 'object' || Array.isArray(metadata)) throw new Error('Start export plot has no payload');
  const bytes = asBytes(plot.packedBytes);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return adaptStartPayload({ metadata, view, pointCount: Math.floor(bytes.byteLength / 8) });
}

// The drawing settings of a plot's options: names and values on unless false, distance lines and
// heading hulls off unless true.
export function startExportPlotSettings(options = {}) {
  const o = options && typeof options === 'object' ? options : {};
  return {
    showTeamNames: o.showTeamNames !== false, showValues: o.showValues !== false,
    showDistanceLines: o.showDistanceLines === true, showHeadingHull: o.showHeadingHull === true,
  };
}

export const START_EXPORT_VIEW = Object.freeze({ autoFit: true, zoom: 1, panX: 0, panY: 0 });

// What the export renderer asks of the start window: the plot's size, the adapter of a document
// plot and the scene painter.
export function createStartExportPlotPainter() {
  const painter = createAppRenderStartUtils();
  const { width, height } = startExportPlotSize();
  return Object.freeze({
    width, height,
    adapt: adaptStartExportPlot,
    draw: ({ ctx, width: w, height: h, payload, options }) => painter.drawStartWindow({
      ctx, width: w, height: h, payload, settings: startExportPlotSettings(options), view: START_EXPORT_VIEW,
    }),
  });
}
