// The page's own CSV import: the registry names the recorder of a CSV file; the page parses only
// Expedition logs itself (in the import worker's row pipeline). Every other recorder is read by
// the native import, so the page refuses it with a message that names it.

export function createCsvImportRuntime({ csvFormatRegistry, expeditionRuntime } = {}) {
  if (!csvFormatRegistry || typeof csvFormatRegistry.detectFromBuffer !== 'function') {
    throw new Error('CSV import runtime requires the canonical CSV Format Registry');
  }
  if (!expeditionRuntime || typeof expeditionRuntime.parseBuffer !== 'function') {
    throw new Error('CSV import runtime requires the Expedition CSV runtime');
  }
  // bytes, {fileName, addGainByKey} -> the parse with its rows, or throws for other recorders.
  function parseBuffer(bytes, options = {}) {
    const detected = csvFormatRegistry.detectFromBuffer(bytes, options.fileName || '');
    const providerId = detected && detected.providerId ? String(detected.providerId) : 'unknown-csv';
    if (providerId !== 'expedition-csv') {
      const label = detected && detected.label ? String(detected.label) : providerId;
      throw new Error(`The page has no CSV parser for ${label} (${providerId}); CSV logs are read by the native import.`);
    }
    const parsed = expeditionRuntime.parseBuffer(bytes, { addGainByKey: options.addGainByKey || {} });
    return {
      ...parsed,
      providerId,
      error: parsed.parseError || null,
      warnings: parsed.parseWarnings || [],
      diagnostics: parsed.parseDiagnostics || {},
    };
  }
  return Object.freeze({ parseBuffer });
}
