// A race-tracking service race of the online event catalogue made ready to save: its boat and
// course information and its replay recording fetched through the online-events service, every
// boat of the chosen class (and every course mark) as a track; without a usable replay, each boat's
// KML export through the application's KML import.

import { fetchBounded, decodeUtf8, BodyTooLargeError } from '../../../shared/bounded-fetch.js';
import { decodeReplaySource, trackRows } from './tractrac-replay-decoder.js';

export const TRACTRAC_MESSAGES = Object.freeze({
  identity: 'The catalog has no valid TracTrac recording identity.',
  address: 'TracTrac supplied an unsupported recording address.',
  mismatch: 'The catalog’s TracTrac URLs do not match the selected race.',
  metadataMismatch: 'TracTrac boat information does not match the selected race.',
  metadataMissing: 'TracTrac boat information is unavailable for this race.',
  noBoats: 'TracTrac did not identify any boats for the selected class.',
  noRecording: 'This TracTrac race has no usable recording or KML exports.',
  tooManyKml: 'This race has too many separate KML exports. Choose a class with fewer boats.',
  dailyLimit: 'There are not enough KML downloads left today for this fleet. Choose a smaller class or try again tomorrow.',
  tooLarge: 'This TracTrac recording exceeds the download size limit.',
  gettingInfo: 'Getting TracTrac boat and course information…',
  downloading: 'Downloading the TracTrac race recording…',
});
const MIB = 1024 * 1024;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const NAME = '[A-Za-z0-9._~%-]+';
const PARAMS_PATH = new RegExp(`^/events/(${NAME})/races/(${NAME})\\.(json|txt)$`);
const DATA_PATH = new RegExp(`^/events/(${NAME})/datafiles/(${NAME})\\.mtb$`);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));
export const isUuid = (value) => UUID.test(text(value).toLowerCase()) && text(value) === text(value).toLowerCase();

// Whether `host` is the provider's web host or one of its subdomains.
export function onProviderHost(url, providerOrigin) {
  let base;
  try {
    base = new URL(providerOrigin);
  } catch {
    return false;
  }
  if (url.origin === base.origin) return true;
  return url.protocol === 'https:' && (url.hostname === base.hostname || url.hostname.endsWith(`.${base.hostname}`));
}

// A recording address of the provider: https (or the provider's own origin), no user, password,
// port, query or fragment, a path of `shape`; answers the path's match or null.
export function recordingAddressMatch(address, shape, providerOrigin) {
  let url;
  try {
    url = new URL(text(address));
  } catch {
    return null;
  }
  if (url.username || url.password || url.search || url.hash || text(address).includes('#') || text(address).includes('?')) return null;
  if (!onProviderHost(url, providerOrigin)) return null;
  if (url.protocol === 'https:' && url.port) return null;
  return shape.exec(url.pathname);
}

// The class key compared between a label and a boat's class name.
export const classNameKey = (value) => text(value).normalize('NFKC').toLowerCase().replace(/[\s_-]+/g, '');

// The sail number of a datasheet text: a line "sail[ number|no] = value".
export function sailFromDatasheet(datasheet) {
  for (const line of text(datasheet).split(/\r?\n/)) {
    const m = /^\s*sail\s*(?:number|no)?\s*=\s*(.+?)\s*$/i.exec(line);
    if (m) return m[1];
  }
  return '';
}

// The final control's passage time of a boat: its last passing of the route's final control after
// a start-line passing from 2 minutes before to 3 minutes after the race start.
export function finalPassageMs(passings, route, raceStart) {
  if (!Array.isArray(passings) || !Array.isArray(route) || route.length < 2 || !Number.isFinite(raceStart)) return null;
  const started = passings.find((p) => p.controlId === route[0] && p.ts >= raceStart - 120000 && p.ts <= raceStart + 180000);
  if (!started) return null;
  const finals = passings.filter((p) => p.controlId === route.at(-1) && p.ts > started.ts);
  return finals.length > 0 ? finals.at(-1).ts : null;
}

const rowsOf = (points) => points.map((p) => ({ ...p }));

// Options of `prepareTracTracRace`: `fetch`, `endpoint` (the online-events service address),
// `providerOrigin` (the provider's web host), `eventId`, `progress(text)`, `className`, `classId`,
// `singleClass`, `parseKml({bytes, fileName, metadataPatch})` (answers {rowCount, bytes, meta} or null),
// `buildColumnar(rows)`, `signal`, `timeoutMs`.
export async function prepareTracTracRace(descriptor, options = {}) {
  const progress = typeof options.progress === 'function' ? options.progress : () => {};
  const eventId = text(options.eventId);
  const raceId = text(descriptor && descriptor.raceId);
  if (!isUuid(raceId) || !/^tractrac:\d+$/.test(eventId)) throw new Error(TRACTRAC_MESSAGES.identity);
  const params = recordingAddressMatch(descriptor.paramsUrl, PARAMS_PATH, options.providerOrigin);
  const data = recordingAddressMatch(descriptor.mtbUrl, DATA_PATH, options.providerOrigin);
  if (!params || !data) throw new Error(TRACTRAC_MESSAGES.address);
  if (params[2] !== raceId || data[2] !== raceId) throw new Error(TRACTRAC_MESSAGES.mismatch);
  const givenEventUuid = text(descriptor.eventUuid);
  if (givenEventUuid && (!isUuid(givenEventUuid) || params[1] !== givenEventUuid)) throw new Error(TRACTRAC_MESSAGES.mismatch);
  const endpoint = text(options.endpoint);
  if (!endpoint) throw new Error('Online Events is not configured in this build.');
  let kmlBytesTotal = 0;

  async function serviceGet(action, maxBytes, extra = {}) {
    const query = new URLSearchParams({ action, id: eventId.replace(/^tractrac:/, ''), race: raceId, ...extra });
    const answer = await fetchBounded(options.fetch, `${endpoint}?${query}`, {
      maxBytes, timeoutMs: options.timeoutMs || 45000, signal: options.signal || null, tooLarge: () => new BodyTooLargeError(TRACTRAC_MESSAGES.tooLarge),
    });
    if (answer.status === 404 || answer.status === 410 || (answer.ok && answer.bytes.length === 0)) return null;
    if (!answer.ok) {
      throw new Error(`TracTrac could not supply the recording (HTTP ${answer.status}).${answer.status === 429 ? ' Try again after the source’s rate limit resets.' : ''}`);
    }
    return answer.bytes;
  }

  progress(TRACTRAC_MESSAGES.gettingInfo);
  const metaBytes = await serviceGet('recording-metadata', 2 * MIB);
  if (!metaBytes) throw new Error(TRACTRAC_MESSAGES.metadataMissing);
  let meta;
  try {
    meta = JSON.parse(decodeUtf8(metaBytes));
  } catch {
    throw new Error(TRACTRAC_MESSAGES.metadataMismatch);
  }
  if (!isObject(meta) || meta.contract !== 'TillerwiseOnlineEvents' || meta.version !== 1 || meta.raceId !== raceId
    || !isUuid(meta.eventId) || (givenEventUuid && meta.eventId !== givenEventUuid)) throw new Error(TRACTRAC_MESSAGES.metadataMismatch);
  if (!Array.isArray(meta.competitors)) throw new Error(TRACTRAC_MESSAGES.metadataMissing);

  const candidates = meta.competitors.filter((c) => isObject(c) && isUuid(c.id) && c.nonCompeting !== true);
  const byClass = candidates.filter((c) => {
    if (options.classId && text(c.classId) === text(options.classId)) return true;
    const label = text(options.className);
    return label !== '' && classNameKey(c.className) === classNameKey(label);
  });
  const sourceClass = classNameKey(meta.className);
  const boats = byClass.length > 0 ? byClass : (options.singleClass && (sourceClass === '' || sourceClass === 'class') ? candidates : []);
  if (boats.length === 0) throw new Error(TRACTRAC_MESSAGES.noBoats);
  const sortedIds = candidates.map((c) => c.id).sort();
  const boatNumberOf = (id) => sortedIds.indexOf(id) + 1;
  const zone = [meta.timeZone, meta.eventTimeZone].map(text).find((z) => z.includes('/')) || 'UTC';

  progress(TRACTRAC_MESSAGES.downloading);
  let replay = null;
  let replayError = null;
  try {
    const mtb = await serviceGet('recording-mtb', 48 * MIB);
    if (mtb) replay = decodeReplaySource(mtb, { eventUuid: meta.eventId, raceUuid: raceId });
  } catch (error) {
    if (error instanceof BodyTooLargeError || /could not supply/.test(error.message)) throw error;
    replayError = error;
  }
  if (replayError && meta.allowKml !== true) throw replayError;
  const useReplay = Boolean(replay && boats.some((b) => (replay.tracks.get(b.id)?.length || 0) > 1));
  if (!useReplay) {
    if (meta.allowKml !== true) throw new Error(TRACTRAC_MESSAGES.noRecording);
    if (boats.length > 32) throw new Error(TRACTRAC_MESSAGES.tooManyKml);
    const remaining = Number(meta.kmlRemaining);
    if (Number.isFinite(remaining) && boats.length > remaining) throw new Error(TRACTRAC_MESSAGES.dailyLimit);
  }

  const raceStart = Date.parse(text(meta.raceStart));
  const route = Array.isArray(meta.route) ? meta.route.map(text) : [];
  const tracks = [];
  for (let i = 0; i < boats.length; i += 1) {
    const boat = boats[i];
    const sail = text(boat.sailNumber) || sailFromDatasheet(boat.datasheet);
    const teamName = text(boat.name).trim() || text(boat.shortName).trim() || sail || text(boat.uniqueId).trim() || `Boat ${i + 1}`;
    const passage = replay ? finalPassageMs(replay.passings.get(boat.id), route, raceStart) : null;
    const comments = [`Event: ${text(meta.eventName || eventId)}`, `Race: ${text(meta.raceName || raceId)}`, `Competitor: ${teamName}`,
      `Sail: ${sail || '-'}`, ...(passage ? [`Finish: ${new Date(passage).toISOString()}`] : []), `Source: ${text(descriptor.mtbUrl)}`].join(' | ');
    const base = { id: boat.id, teamName, boatNumber: boatNumberOf(boat.id), comments, timeZone: zone, isMark: false, className: text(boat.className) || text(options.className) };
    if (useReplay) {
      const track = replay.tracks.get(boat.id);
      if (!track || track.length <= 1) continue;
      const rows = trackRows(track);
      tracks.push({ ...base, rows, fileSource: 'TracTrac MTB', columnar: options.buildColumnar ? options.buildColumnar(rows) : null, kml: null });
      continue;
    }
    progress(`Getting TracTrac KML ${i + 1}/${boats.length}`);
    const kml = await serviceGet('recording-kml', 2 * MIB, { competitor: boat.id });
    if (!kml) continue;
    kmlBytesTotal += kml.length;
    if (kmlBytesTotal > 48 * MIB) throw new Error(TRACTRAC_MESSAGES.tooLarge);
    const parsed = typeof options.parseKml === 'function' ? await options.parseKml({
      bytes: kml, fileName: `${boat.id}.kml`, metadataPatch: { teamName, boatNumber: base.boatNumber, headerComments: comments, fileSource: 'TracTrac KML', timeZone: zone },
    }) : null;
    const rowCount = parsed ? Number(parsed.rowCount) : 0;
    if (!(rowCount > 1)) continue;
    tracks.push({ ...base, rows: null, rowCount, fileSource: 'TracTrac KML', kml, prepared: parsed, columnar: null });
  }
  if (useReplay) {
    const marksNamed = (Array.isArray(meta.course) ? meta.course : []).filter((item) => isObject(item) && isUuid(item.id));
    let next = sortedIds.length;
    for (const mark of marksNamed) {
      const points = replay.marks.get(mark.id) || [];
      if (points.length < 2) continue;
      next += 1;
      const rows = rowsOf(points);
      tracks.push({
        id: `mark:${mark.id}`, teamName: text(mark.name) || 'Mark', boatNumber: next, className: 'Mark', isMark: true, timeZone: zone,
        comments: `Event: ${text(meta.eventName || eventId)} | Race: ${text(meta.raceName || raceId)} | Mark: ${text(mark.name) || 'Mark'}`,
        rows, fileSource: 'TracTrac MTB', columnar: options.buildColumnar ? options.buildColumnar(rows) : null, kml: null,
      });
    }
  }
  return tracks;
}
