// The HTML of an export document: the document's own page, with the start plot put in as an
// image before the first table when the document has one.
import { normalizeExportDocument } from './document-pdf.js';
import { printableText } from './pdf-writer.js';

const escapeAttr = (text) => String(text ?? '').replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

// The start plot of a document: null without a plot of kind "start"; else a canvas of the
// painter's size with the scene drawn from the plot's payload, fitted, without zoom or pan.
// painter: {width, height, adapt(plot) -> scene payload, draw({ctx, width, height, payload, options})}.
export function renderStartDocumentPlotCanvas(document, { painter = null, documentRef = globalThis.document } = {}) {
  const plot = document?.plot;
  if (!plot || plot.kind !== 'start') return null;
  if (!painter || typeof painter.adapt !== 'function' || typeof painter.draw !== 'function') throw new Error('Start export painter is unavailable');
  const canvas = typeof documentRef?.createElement === 'function' ? documentRef.createElement('canvas') : null;
  const ctx = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  if (!ctx) throw new Error('Start export canvas is unavailable');
  const width = Math.max(320, Math.round(Number(painter.width) || 1200));
  const height = Math.max(220, Math.round(Number(painter.height) || 760));
  canvas.width = width;
  canvas.height = height;
  const payload = painter.adapt(plot);
  painter.draw({ ctx, width, height, payload, options: plot.options || {} });
  return canvas;
}

// renderPlot(normalisedDocument) -> a canvas or null (only asked for a plot of kind "start").
export async function buildExportDocumentHtml(document, { renderPlot = null } = {}) {
  const doc = normalizeExportDocument(document);
  if (!doc.plot || doc.plot.kind !== 'start' || typeof renderPlot !== 'function') return doc.html;
  const canvas = await renderPlot(doc);
  if (!canvas) return doc.html;
  const figure = `<figure class="tillerwise-export-plot" style="margin:16px 0 24px"><img src="${canvas.toDataURL('image/png')}" alt="${escapeAttr(`${doc.title} plot`)}" style="display:block;width:100%;height:auto;max-width:${canvas.width}px"></figure>`;
  const html = doc.html;
  const table = html.search(/<table/i);
  if (table >= 0) return html.slice(0, table) + figure + html.slice(table);
  const body = html.search(/<\/body>/i);
  if (body >= 0) return html.slice(0, body) + figure + html.slice(body);
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escapeAttr(printableText(doc.title))}</title></head><body>${figure}${html}</body></html>`;
}
