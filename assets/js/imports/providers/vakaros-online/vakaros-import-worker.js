// The Vakaros import worker: a module worker that downloads and cuts one event at a time.

import { createVakarosWorkerProtocol } from './vakaros-worker-protocol.js';

const protocol = createVakarosWorkerProtocol({ post: (message) => self.postMessage(message), fetch: (...args) => self.fetch(...args) });
self.addEventListener('message', (event) => protocol.onMessage(event.data));
