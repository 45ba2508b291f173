// The share worker (a module service worker over the page's base path): a shared form post
// (multipart form data sent to a page of its scope) has its files stored as one batch of the
// share inbox; the open pages are told with {type: "tw:incoming-logs"} and the sender is sent on to
// the entry page, which imports the batch.
import { openWebShareInbox, WEB_SHARE_INBOX_SAVE_FAILED } from './js/imports/core/web-share-inbox.mjs?twbuild=__TW_ASSET_VERSION__';

const entryPage = () => new URL('index.html', self.location.href).href;

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

async function notifyPages() {
  const pages = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  for (const page of pages) page.postMessage({ type: 'tw:incoming-logs' });
}

async function receiveShare(request) {
  let inbox = null;
  try {
    const form = await request.formData();
    const files = [];
    for (const [, value] of form.entries()) {
      if (typeof value === 'object' && value !== null && typeof value.arrayBuffer === 'function' && value.size > 0) files.push(value);
    }
    if (files.length > 0) {
      inbox = await openWebShareInbox({ indexedDb: self.indexedDB, scopePath: new URL(self.registration.scope).pathname });
      await inbox.put({ id: self.crypto.randomUUID(), files });
      await notifyPages();
    }
  } catch {
    return new Response(WEB_SHARE_INBOX_SAVE_FAILED, { status: 500, headers: { 'Content-Type': 'text/plain; charset=utf-8' } });
  } finally {
    if (inbox) inbox.close();
  }
  return Response.redirect(entryPage(), 303);
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'POST' || request.mode !== 'navigate') return;
  if (new URL(request.url).origin !== self.location.origin) return;
  if (!/^multipart\/form-data/i.test(request.headers.get('Content-Type') || '')) return;
  event.respondWith(receiveShare(request));
});
