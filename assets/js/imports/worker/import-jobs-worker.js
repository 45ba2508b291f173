// The page's import worker: a module worker that runs the page's own parsers (VKX, FIT) for
// files without a native provider and Expedition CSV, and answers each job with columnar outputs;
// it also reads a SailGP CSV's race columns off the page's thread.

import { createVkxImportUtils } from '../providers/vkx/vkx-import-utils.js';
import { createFitImportRuntime } from '../providers/fit/fit-import-runtime.js';
import { importWorkerGeoUtils } from './import-worker-geo.js';
import { answerSailGpRaceColumns, requestBytes, runImportWorkerJob, transferablesOfOutputs } from './import-worker-core.js';
import { createExpeditionCsvRuntime } from '../providers/csv/expedition-csv-runtime.js';
import { createCsvFormatSignatureRuntime } from '../providers/csv/csv-format-signature-runtime.js';
import { createCsvFormatRegistryRuntime } from '../providers/csv/csv-format-registry-runtime.js';
import { createCsvImportRuntime } from '../providers/csv/csv-import-runtime.js';
import { splitCsvLine } from '../../shared/import-normalization-runtime.js';

const vkx = createVkxImportUtils({ geoUtils: importWorkerGeoUtils });
const fit = createFitImportRuntime();
const signatureRuntime = createCsvFormatSignatureRuntime();
const expeditionRuntime = createExpeditionCsvRuntime({ cleanCsvHeader: signatureRuntime.cleanCsvHeader, splitCsvLine });
const csv = createCsvImportRuntime({
  csvFormatRegistry: createCsvFormatRegistryRuntime({ signatureRuntime, expeditionSignature: expeditionRuntime, splitCsvLine }),
  expeditionRuntime,
});
const parsers = Object.freeze({
  vkx: async (bytes) => vkx.parseVkxBuffer(bytes),
  fit: (bytes) => fit.parseFitBuffer(bytes),
  csv: (bytes, options) => csv.parseBuffer(bytes, options),
});

self.addEventListener('message', (event) => {
  const message = event.data || {};
  if (message.type === 'read_sailgp_race_columns') {
    const post = (reply, transfer) => self.postMessage(reply, transfer || []);
    requestBytes(message.bytes).then((bytes) => answerSailGpRaceColumns(message.requestId, bytes, post), (error) => {
      post({ type: 'error', requestId: message.requestId, error: error && error.message ? error.message : String(error), stage: 'race_columns' });
    });
    return;
  }
  if (message.type !== 'run_import_job') return;
  runImportWorkerJob(message.requestId, message.payload, {
    parsers,
    post: (reply, transfer) => self.postMessage(reply, transfer || []),
    transfer: transferablesOfOutputs,
  });
});
