// The page's SailGP online imports put together: the telemetry adapters on the service hosts of
// the build, the interval import saving through the library's save path for parsed logs, the
// invert timing report, and the "SailGP Data" panel in the Settings popup.

import { summarizeColumnar } from '../../metadata/import-metadata-shared-runtime.js';
import { INFLUX_QUERY_PATH, createInfluxTelemetryAdapter, createSailGpTelemetryProviderRuntime, createTimescaleTelemetryAdapter } from './telemetry-adapters.js';
import { runIntervalImport } from './interval-import.js';
import { queryInfluxInvertTimings } from './invert-timing-report.js';
import { createSailGpDataPanel } from './sailgp-data-panel.js';

const text = (value) => (value === undefined || value === null ? '' : String(value));

// options: documentRef, popup, storage, serviceHosts ({sailGpInfluxQuery, sailGpTelemetryGateway}),
// library (the library controller), hasBridge, isEnabled, debugLog, fetchImpl, runInvertReport
// (the invert timing report's runner, given the request and the telemetry) and now.
export function createSailGpOnlineRuntime(options = {}) {
  const {
    documentRef, popup, storage = null, serviceHosts = {}, library, hasBridge = false, isEnabled = () => true, debugLog = () => {},
    fetchImpl = globalThis.fetch?.bind(globalThis), now = () => Date.now(), createTemporarySession = null, platformMode = null,
    download = async () => {}, getWindDeg = () => 0, getTackFilter = () => ({ mode: 'off', settings: {} }),
  } = options;
  const influxOrigin = text(serviceHosts.sailGpInfluxQuery);
  const queryUrl = influxOrigin ? `${influxOrigin}${INFLUX_QUERY_PATH}` : '';
  let tokenOf = () => '';
  const adapters = {
    ...(queryUrl ? { influx: createInfluxTelemetryAdapter({ queryUrl, getToken: () => tokenOf(), fetchImpl }) } : {}),
    ...(serviceHosts.sailGpTelemetryGateway ? { timescale: createTimescaleTelemetryAdapter({ gatewayOrigin: serviceHosts.sailGpTelemetryGateway, fetchImpl }) } : {}),
  };
  const telemetry = createSailGpTelemetryProviderRuntime({ adapters, debugLog, now });

  async function cacheReady() {
    if (!library || !library.importEntry || !library.importEntry.pipeline) return 'missing';
    if (hasBridge) return 'ok';
    const folder = library.cacheFolder;
    if (!folder) return 'missing';
    const held = folder.hasHandle() || await folder.restoreHandle().catch(() => false);
    if (!held) return 'missing';
    return (await folder.ensurePermission(true).catch(() => false)) ? 'ok' : 'denied';
  }

  async function saveLog({ fileName, columnar, meta, logName, comments, timeZone }) {
    const registration = library.importEntry.pipeline.registration;
    const summary = summarizeColumnar(columnar);
    // The library knows telemetry logs by the "influx_" start of their entry names.
    const entryName = fileName.toLowerCase().startsWith('influx_') ? fileName : `influx_${fileName}`;
    return registration.registerImportedParsedOutput({
      fileMeta: {
        sourceType: 'influx', sourceKind: 'telemetry', name: fileName, originalFileName: fileName, size: 1, lastModified: now(),
        cacheEntryName: entryName,
      },
      columnarSw2Override: columnar, parsedMetaOverride: meta, summaryOverride: summary, importAdmission: { action: 'import' },
      catalogKey: `influx:${fileName.toLowerCase()}`, logName, applyTitle: true, comments, applyComments: true, timeZone,
      sailingClass: 'F50', persistCatalog: false,
    });
  }

  async function writeCatalogBatch(records, reason) {
    const changed = library.catalog.upsert(records.map(({ logId, ...rest }) => rest), { reason });
    return changed.length > 0 || records.length === 0;
  }

  const panel = createSailGpDataPanel({
    documentRef, popup, storage, isEnabled, debugLog,
    runImport: async (request) => {
      tokenOf = request.getToken;
      if (request.provider !== 'timescale' && !adapters.influx) {
        request.setStatus('influx telemetry adapter is unavailable.', { error: true });
        return { state: 'error' };
      }
      return runIntervalImport({
        provider: request.provider, window: request.window, boats: request.boats, valueKeys: request.valueKeys, aggregationMs: request.aggregationMs,
        cacheReady, influx: { queryUrl, getToken: request.getToken }, telemetry, fetchImpl, saveLog, writeCatalogBatch,
        setStatus: request.setStatus, debugLog, signal: request.signal,
      });
    },
    runInvert: createTemporarySession ? async (request) => {
      tokenOf = request.getToken;
      const classify = typeof platformMode === 'function' ? await platformMode() : null;
      const filter = getTackFilter() || {};
      return queryInfluxInvertTimings({
        provider: request.provider, window: request.window, boats: request.boats, queryUrl, getToken: request.getToken, fetchImpl, telemetry,
        signal: request.signal, setStatus: request.setStatus, debugLog, writeBackStart: request.writeBackStart, windDeg: Number(getWindDeg()) || 0,
        filterMode: filter.mode, filterSettings: filter.settings || {}, platformMode: classify, createTemporarySession, download, now,
      });
    } : null,
  });

  return Object.freeze({ panel, telemetry, dispose: () => panel.dispose() });
}
