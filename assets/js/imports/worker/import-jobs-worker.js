// The page's import worker: a module worker that runs the page's own parsers (VKX, FIT) for
// files without a native provider and Expedition CSV, and answers each job with columnar outputs.

import { createVkxImportUtils } from '../providers/vkx/vkx-import-utils.js';
import { createFitImportRuntime } from '../providers/fit/fit-import-runtime.js';
import { importWorkerGeoUtils } from './import-worker-geo.js';
import { createWorkerCsvParser, runImportWorkerJob, transferablesOfOutputs } from './import-worker-core.js';
import { createExpeditionCsvRuntime } from '../providers/csv/expedition-csv-runtime.js';
import { splitCsvLine } from '../core/import-normalization-runtime.js';

const vkx = createVkxImportUtils({ geoUtils: importWorkerGeoUtils });
const fit = createFitImportRuntime();
const parsers = Object.freeze({
  vkx: async (bytes) => vkx.parseVkxBuffer(bytes),
  fit: (bytes) => fit.parseFitBuffer(bytes),
  csv: createWorkerCsvParser(createExpeditionCsvRuntime({ splitCsvLine })),
});

self.addEventListener('message', (event) => {
  const message = event.data || {};
  if (message.type !== 'run_import_job') return;
  runImportWorkerJob(message.requestId, message.payload, {
    parsers,
    post: (reply, transfer) => self.postMessage(reply, transfer || []),
    transfer: transferablesOfOutputs,
  });
});
