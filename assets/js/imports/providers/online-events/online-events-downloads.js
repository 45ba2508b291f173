// Downloads of online event races into the library: every boat (and mark) of a Vakaros or TracTrac
// race saved as a log carrying its online source record. A race already complete is skipped, and a
// check reports only the tracks whose data changed.

import { columnarOfLog, columnarOfRows, createVakarosApiImportUtils, sanitizeToken } from '../vakaros-online/vakaros-api-import-utils.js';
import { prepareTracTracRace } from '../tractrac/tractrac-race-runtime.js';

export const MAX_RACES_PER_DOWNLOAD = 8;
export const VAKAROS_PACE_MS = 350;
export const VAKAROS_BACKOFF_MS = 30000;
export const DOWNLOAD_MESSAGES = Object.freeze({
  running: 'A recording download is already running.',
  tooMany: 'Choose up to eight races per download.',
  noFolder: 'Choose a writable Library storage folder to save recordings.',
  unavailable: 'The selected source is unavailable.',
  archived: 'This selection has archived recordings. Restore them in Library before downloading again.',
  archivedMeanwhile: 'A recording was archived while downloading. Restore it in Library to continue.',
  vakarosEvent: 'The catalog’s Vakaros race does not match the selected event.',
  vakarosChanged: 'Vakaros changed the selected race. Refresh the event and choose the race again.',
  limited: 'Vakaros is limiting downloads. Wait for the source limit to reset before trying again.',
  ambiguous: 'The source returned ambiguous track identities.',
});
const VAKAROS_EVENT_ID = /^[A-Za-z0-9_-]{1,100}$/;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));
const parseJson = (value) => {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return null;
  }
};

export async function sha256Hex(input) {
  const bytes = typeof input === 'string' ? new TextEncoder().encode(input) : input;
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// "online-PROVIDER-" and the SHA-256 of [eventId, raceId, classId, trackId].
export async function onlineFileName(provider, eventId, raceId, classId, trackId) {
  return `online-${provider}-${await sha256Hex(JSON.stringify([text(eventId), text(raceId), text(classId), text(trackId)]))}.sw2`;
}

const bytesOf = (typed) => new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);

// A track's fingerprint: the KML's SHA-256, else the SHA-256 of the sorted [column, SHA-256] list.
export async function trackFingerprint(track) {
  if (track.kml) return sha256Hex(track.kml);
  const c = track.columnar;
  const columns = [['ts', c.columns.ts], ['lat', c.columns.lat], ['lon', c.columns.lon], ...Object.entries(c.valueColumnsByKey || {})];
  columns.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const list = [];
  for (const [name, column] of columns) list.push([name, await sha256Hex(bytesOf(column))]);
  return sha256Hex(JSON.stringify(list));
}

// Whether a race's descriptor can be downloaded.
export function canDownload(race) {
  if (!isObject(race) || race.availability === 'unavailable' || !isObject(race.download)) return false;
  const d = race.download;
  if (d.kind === 'vakaros') return VAKAROS_EVENT_ID.test(text(d.eventId)) && text(d.division).trim() !== '';
  if (d.kind === 'tractrac') return text(d.paramsUrl) !== '' && text(d.mtbUrl) !== '';
  return false;
}

const raceClasses = (race) => (Array.isArray(race.classIds) ? race.classIds.map(text).filter(Boolean) : []);

// The class of a selection: Vakaros races and races of a single class keep theirs.
export function selectionClassId(event, race, classId) {
  const classes = raceClasses(race);
  if ((event.provider === 'vakaros' || classes.length === 1) && classes.length > 0) return classes[0];
  return text(classId);
}

const sameSelection = (record, wanted) => isObject(record) && record.version === 1 && record.provider === wanted.provider
  && text(record.eventId) === wanted.eventId && text(record.raceId) === wanted.raceId && text(record.classId) === wanted.classId;

// Seconds of back-off a 429 answer asks for: at least 30.
function backoffMs(headers, now) {
  const get = (name) => (headers && typeof headers.get === 'function' ? headers.get(name) : null);
  let ms = VAKAROS_BACKOFF_MS;
  const retryAfter = Number(get('retry-after'));
  if (Number.isFinite(retryAfter)) ms = Math.max(ms, retryAfter * 1000);
  const reset = Number(get('x-ratelimit-reset'));
  if (Number.isFinite(reset)) ms = Math.max(ms, reset > 1e9 ? reset * 1000 - now : reset * 1000);
  return ms;
}

// Options: `catalog` (listLogs), `registration` (the save path), `withImportLock`,
// `refreshCatalog()`, `ensureWritableFolder()`, `fetch`, `endpoint` (online-events service address),
// `telemetryBase`, `tractracOrigin`, `resolveTimeZone({lat, lon})`, `parseKml`, `now`, `sleep`.
export function createOnlineEventsDownloads(options = {}) {
  const now = typeof options.now === 'function' ? options.now : () => Date.now();
  const sleep = typeof options.sleep === 'function' ? options.sleep : (ms) => new Promise((r) => setTimeout(r, ms));
  const withImportLock = typeof options.withImportLock === 'function' ? options.withImportLock : (work) => work();
  const resolveTimeZone = typeof options.resolveTimeZone === 'function' ? options.resolveTimeZone : async () => 'UTC';
  let running = false;
  let lastVakarosRequest = Number.NEGATIVE_INFINITY;
  let backoffUntil = 0;

  function selectionOf(event, race, classId) {
    return { provider: text(event.provider), eventId: text(event.id), raceId: text(race.id), classId: selectionClassId(event, race, classId) };
  }

  function status(event, race, classId) {
    const wanted = selectionOf(event, race, classId);
    const all = (options.catalog ? options.catalog.listLogs() : []).filter((log) => sameSelection(parseJson(log.onlineEventSource), wanted));
    const logs = all.filter((log) => log.archived !== true);
    const trackIds = new Set(logs.map((log) => text(parseJson(log.onlineEventSource).trackId)));
    const expected = Math.max(0, ...logs.map((log) => Number(parseJson(log.onlineEventSource).trackCount) || 0));
    return { logs, complete: trackIds.size >= 1 && trackIds.size >= expected, archived: all.some((log) => log.archived === true) };
  }

  // Vakaros requests: 350 ms apart, 45 s each; a 429 starts a back-off.
  async function pace() {
    const at = now();
    if (at < backoffUntil) throw new Error(`Vakaros is limiting downloads. Try again in about ${Math.ceil((backoffUntil - at) / 1000)} seconds.`);
    const wait = lastVakarosRequest + VAKAROS_PACE_MS - at;
    if (wait > 0) await sleep(wait);
    lastVakarosRequest = now();
  }
  function onAnswer(answer) {
    if (answer.status === 429) {
      backoffUntil = now() + backoffMs(answer.headers, now());
      throw Object.assign(new Error(DOWNLOAD_MESSAGES.limited), { final: true });
    }
  }

  async function prepareVakaros(event, race, vakaros, signal, progress) {
    const d = race.download;
    if (text(event.sourceId || d.eventId) !== text(d.eventId)) throw new Error(DOWNLOAD_MESSAGES.vakarosEvent);
    if (!vakaros.options) vakaros.options = await vakaros.utils.loadRaceOptions(d.eventId);
    const same = (a, b) => a === null || a === undefined || b === null || b === undefined || Number(a) === Number(b);
    const known = (v) => v !== undefined && v !== null && v !== '';
    const inDivision = vakaros.options.windows.filter((w) => w.division === text(d.division).trim());
    let matches = inDivision.filter((w) => same(w.raceNumber, d.raceNumber) && same(w.startNumber, d.startNumber)
      && (!known(d.begin) || w.begin === Number(d.begin)) && (!known(d.end) || w.end === Number(d.end)));
    if (matches.length !== 1) matches = inDivision.filter((w) => known(d.raceNumber) && w.raceNumber === Number(d.raceNumber));
    if (matches.length !== 1) throw new Error(DOWNLOAD_MESSAGES.vakarosChanged);
    const collected = [];
    await vakaros.utils.importRaceId(d.eventId, {
      options: vakaros.options, selectedRaceKey: matches[0].key, resolveClass: async () => text(event.className || race.className),
      resolveTimeZone, onStatus: progress,
      saveLog: async (log, meta) => {
        collected.push({ log, meta });
        return { status: 'added' };
      },
    });
    if (signal && signal.aborted) throw new Error('The download was canceled.');
    return collected.map(({ log, meta }) => ({
      id: log.isMark ? `mark:${sanitizeToken(log.teamName)}` : `boat:${sanitizeToken(log.teamName)}`,
      teamName: log.teamName, boatNumber: log.boatNumber, isMark: log.isMark, className: log.className, comments: log.comments,
      timeZone: meta.timeZone, fileSource: meta.fileSource, columnar: columnarOfLog(log), kml: null,
    }));
  }

  // The saved title of a track of `race` among the event's races.
  function titleOf(event, race, track) {
    const races = Array.isArray(event.races) ? event.races : [];
    const dateOf = (r) => text(r.startTime).slice(0, 10);
    const parts = [text(event.name), text(race.name)];
    if (raceClasses(race).length > 1 && track.className) parts.push(track.className);
    const sameName = races.filter((r) => r !== race && text(r.id) !== text(race.id) && text(r.name) === text(race.name));
    if (sameName.length > 0) {
      parts.push(dateOf(race));
      if (sameName.some((r) => dateOf(r) === dateOf(race))) parts.push(text(race.id).slice(-8));
    }
    const title = parts.filter(Boolean).join(' · ');
    return track.isMark ? `Marks · ${title}` : title;
  }

  async function saveTrack(event, race, selection, track, trackCount, fingerprint) {
    const fileName = await onlineFileName(selection.provider, selection.eventId, selection.raceId, selection.classId, track.id);
    const title = titleOf(event, race, track);
    const source = {
      version: 1, provider: selection.provider, eventId: selection.eventId, raceId: selection.raceId, classId: selection.classId,
      trackId: track.id, trackCount, trackFingerprint: fingerprint, role: track.isMark ? 'mark' : 'boat',
      ...(race.sourceUrl ? { sourceUrl: text(race.sourceUrl) } : {}),
    };
    const venueName = [event.location, event.country].map(text).filter(Boolean).join(', ');
    const meta = {
      eventName: text(event.name), venueName, sailingClass: track.isMark ? 'Mark' : text(track.className), headerTitle: title,
      headerComments: track.comments, logKind: track.isMark ? 'mark' : 'boat', originalFileName: fileName, onlineEventSource: source,
      teamName: track.teamName, boatNumber: track.boatNumber, timeZone: track.timeZone || 'UTC', fileSource: track.fileSource,
    };
    let prepared = null;
    if (track.kml) {
      prepared = await options.parseKml({ bytes: track.kml, fileName: `${track.id}.kml`, metadataPatch: meta });
      if (!prepared || !prepared.bytes) throw new Error(`${title}: the KML export could not be prepared.`);
    }
    const registered = await options.registration.registerImportedParsedOutput({
      fileMeta: { name: fileName, originalFileName: fileName, cacheEntryName: fileName, size: 0, lastModified: now() },
      ...(prepared ? { sw2BytesOverride: prepared.bytes } : { columnarSw2Override: track.columnar }),
      parsedMetaOverride: meta, importAdmission: { action: 'import' }, catalogKey: `online:${fileName}`,
      logName: title, applyTitle: true, comments: track.comments, applyComments: true, eventName: meta.eventName, venueName,
      sailingClass: meta.sailingClass, timeZone: meta.timeZone,
      reviewedBoatIdentity: { teamName: track.teamName, boatNumber: track.boatNumber }, persistCatalog: false,
    });
    if (!registered || registered.ok !== true) throw new Error(registered && registered.error ? registered.error : `${title} could not be saved.`);
    return registered.logRef;
  }

  async function run({ event, races, classId = '', check = false, signal = null, progress = () => {} } = {}) {
    if (running) throw new Error(DOWNLOAD_MESSAGES.running);
    const chosen = Array.isArray(races) ? races : [];
    if (chosen.length > MAX_RACES_PER_DOWNLOAD) throw new Error(DOWNLOAD_MESSAGES.tooMany);
    running = true;
    let added = 0;
    let changed = 0;
    const logs = [];
    try {
      let writable = false;
      try {
        writable = await options.ensureWritableFolder();
      } catch {
        writable = false;
      }
      if (!writable) throw new Error(DOWNLOAD_MESSAGES.noFolder);
      const vakaros = {
        utils: createVakarosApiImportUtils({ fetch: options.fetch, apiBase: options.telemetryBase, retries: 0, pace, onAnswer, timeoutMs: 45000, signal }),
        options: null,
      };
      for (const race of chosen) {
        if (signal && signal.aborted) throw new Error('The download was canceled.');
        if (!canDownload(race) || race.download.kind !== event.provider) throw new Error(DOWNLOAD_MESSAGES.unavailable);
        const selection = selectionOf(event, race, classId);
        const before = status(event, race, classId);
        if (before.complete && !check) continue;
        if (before.archived) throw new Error(DOWNLOAD_MESSAGES.archived);
        progress(`Getting ${text(race.name)}`);
        const classes = raceClasses(race);
        const tracks = race.download.kind === 'vakaros'
          ? await prepareVakaros(event, race, vakaros, signal, progress)
          : await prepareTracTracRace(race.download, {
            fetch: options.fetch, endpoint: options.endpoint, providerOrigin: options.tractracOrigin, eventId: event.id, progress,
            className: text(options.classNameOf ? options.classNameOf(selection.classId) : selection.classId), classId: selection.classId,
            singleClass: classes.length <= 1, parseKml: options.parseKml, buildColumnar: columnarOfRows, signal,
          });
        if (!tracks.some((t) => !t.isMark)) throw new Error(`${text(race.name)} has no usable boat recordings.`);
        const ids = tracks.map((t) => text(t.id));
        if (ids.some((id) => id === '') || new Set(ids).size !== ids.length) throw new Error(DOWNLOAD_MESSAGES.ambiguous);
        await withImportLock(async () => {
          if (typeof options.refreshCatalog === 'function') await options.refreshCatalog();
          for (const track of tracks) {
            const fingerprint = await trackFingerprint(track);
            const now = status(event, race, classId);
            if (now.archived) throw new Error(DOWNLOAD_MESSAGES.archivedMeanwhile);
            const saved = now.logs.find((log) => text(parseJson(log.onlineEventSource).trackId) === track.id);
            if (saved) {
              if (check && text(parseJson(saved.onlineEventSource).trackFingerprint) !== fingerprint) changed += 1;
              continue;
            }
            const logRef = await saveTrack(event, race, selection, track, tracks.length, fingerprint);
            added += 1;
            logs.push(logRef);
          }
        });
      }
      return { added, changed, logs };
    } catch (error) {
      const message = error && error.message ? error.message : String(error);
      throw Object.assign(new Error(added > 0 ? `${message} Saved ${added} logs before the failure.` : message), { added, logs });
    } finally {
      running = false;
    }
  }

  return Object.freeze({ status, canDownload, run, isRunning: () => running });
}
