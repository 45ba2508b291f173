// The Media info panel's content: what a catalogue item and its file's metadata say, grouped in
// sections of label and value rows. Values are plain texts; the page sets them as text.

export const NOT_KNOWN = '—';
export const MAX_FURTHER_FIELDS = 40;
export const DJI_CLOCK_NOTE = 'MP4 creation UTC plus sample time; not an independent GPS clock';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const text = (v) => (typeof v === 'string' ? v.trim() : '');

const SOURCE_LABELS = Object.freeze({
  'dji-metadata-utc': 'DJI metadata (UTC)',
  'quicktime-creationdate': 'QuickTime creation date',
  'quicktime-mvhd': 'Movie header (UTC)',
  'exif-original': 'EXIF original date',
  'exif-original-local-zone': 'EXIF original date in the display time zone',
  'heic-exif': 'HEIC EXIF date',
  'heic-exif-local-zone': 'HEIC EXIF date in the display time zone',
  'video-filename-local-time': 'File name in the display time zone',
  'filename-local-time': 'File name in the display time zone',
  unknown: 'Unknown',
});
const VIDEO_CODECS = Object.freeze({ h264: 'H.264', hevc: 'HEVC', vp9: 'VP9', vp8: 'VP8', av1: 'AV1' });
const AUDIO_CODECS = Object.freeze({ mp4a: 'AAC', opus: 'Opus', 'ac-3': 'AC-3', 'ec-3': 'E-AC-3', alac: 'ALAC', lpcm: 'PCM', sowt: 'PCM', twos: 'PCM', ipcm: 'PCM', fpcm: 'PCM' });
const ORIENTATIONS = Object.freeze({
  1: 'Normal', 2: 'Mirrored', 3: 'Rotated 180°', 4: 'Mirrored vertically', 5: 'Mirrored, rotated 90° anticlockwise',
  6: 'Rotated 90° clockwise', 7: 'Mirrored, rotated 90° clockwise', 8: 'Rotated 90° anticlockwise',
});

function videoCodecName(entry) {
  const key = text(entry).toLowerCase();
  const family = ['avc1', 'avc3', 'h264'].includes(key) ? 'h264' : ['hvc1', 'hev1', 'hevc', 'h265'].includes(key) ? 'hevc'
    : ['vp09', 'vp9'].includes(key) ? 'vp9' : ['vp08', 'vp8'].includes(key) ? 'vp8' : ['av01', 'av1'].includes(key) ? 'av1' : '';
  return family ? `${VIDEO_CODECS[family]} (${text(entry)})` : text(entry);
}
function audioCodecName(entry) {
  const key = text(entry).toLowerCase();
  const name = AUDIO_CODECS[key];
  if (!name) return text(entry);
  return name.toLowerCase() === key ? name : `${name} (${text(entry)})`;
}

export function fileSizeText(bytes) {
  if (!finite(bytes) || bytes < 0) return '';
  const grouped = Math.round(bytes).toLocaleString('en-US');
  if (bytes < 1000) return `${grouped} bytes`;
  const units = [['GB', 1e9], ['MB', 1e6], ['kB', 1e3]];
  const [unit, size] = units.find(([, s]) => bytes >= s);
  return `${(bytes / size).toFixed(1)} ${unit} (${grouped} bytes)`;
}

// h:mm:ss.sss, or m:ss.sss under an hour.
export function durationText(ms) {
  if (!finite(ms) || ms < 0) return '';
  const total = Math.round(ms);
  const h = Math.floor(total / 3600000);
  const m = Math.floor((total % 3600000) / 60000);
  const s = (total % 60000) / 1000;
  const seconds = s.toFixed(3).padStart(6, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${seconds}` : `${m}:${seconds}`;
}

export function correctionText(ms) {
  const value = finite(ms) ? ms / 1000 : 0;
  if (Math.abs(value) < 0.0005) return '0.000 s';
  return `${value > 0 ? '+' : ''}${value.toFixed(3)} s`;
}

export function exposureText(seconds) {
  if (!finite(seconds) || seconds <= 0) return '';
  if (seconds >= 1) return `${Number(seconds.toFixed(1))} s`;
  return `1/${Math.round(1 / seconds)} s`;
}

const frameRateText = (fps) => (finite(fps) && fps > 0 ? `${fps.toFixed(2)} fps` : '');
const channelsText = (n) => (!finite(n) || n <= 0 ? '' : n === 1 ? 'mono' : n === 2 ? 'stereo' : `${n} channels`);
const sampleRateText = (hz) => (finite(hz) && hz > 0 ? `${Number((hz / 1000).toFixed(3))} kHz` : '');
const resolutionText = (w, h) => (finite(w) && finite(h) && w > 0 && h > 0 ? `${w} × ${h}` : '');
const degrees = (v) => (finite(v) ? v.toFixed(6) : '');

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toUpperCase() : '';
}

function formatText(item, name) {
  const noun = item?.kind === 'photo' ? 'image' : item?.kind === 'audio' ? 'sound recording' : 'video';
  const ext = extensionOf(name);
  return ext ? `${ext} ${noun}` : noun;
}

function locationText(fileRef) {
  const kind = text(fileRef?.persistenceKind);
  if (kind === 'bundled-sample') return 'Sample race folder';
  const path = text(fileRef?.relativePath) || text(fileRef?.name);
  if (kind === 'session-only') return path ? `${path} (this session only)` : 'This session only';
  return path;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Sections of the panel: [{title, rows: [[label, value]]}], values "—" when not known.
// `metadata`: the file's metadata (the item's own when not read again); `status`: the file
// access status; `source`: the item's source {name, offsetMs}; `formatTime(ms)`: a time in the
// display time zone; `formatUtc(ms)`: a time in UTC.
export function mediaInfoSections({ item, metadata, status = '', source = null, formatTime, formatUtc }) {
  const m = isObject(metadata) ? metadata : isObject(item?.sourceMetadata) ? item.sourceMetadata : {};
  const show = (v) => (v === undefined || v === null || v === '' ? NOT_KNOWN : String(v));
  const time = (ms) => (finite(ms) ? formatTime(ms) : '');
  const name = String(item?.fileRef?.name ?? item?.name ?? item?.id ?? '');
  const fileRef = isObject(item?.fileRef) ? item.fileRef : {};
  const decision = isObject(item?.timestampDecision) ? item.timestampDecision : {};
  const tracks = (Array.isArray(m.tracks) ? m.tracks : []).filter((t) => isObject(t) && (t.type === 'video' || t.type === 'audio')).slice(0, 32);
  const video = tracks.find((t) => t.type === 'video');
  const section = (title, rows) => ({ title, rows: rows.map(([label, value]) => [label, show(value)]) });

  const sections = [
    section('File name', [['File name', name]]),
    section('Device', [
      ['Camera or recorder', text(m.deviceName)],
      ['Detection evidence', text(m.deviceEvidence)],
      ['File-name hint', text(m.deviceSuggestion)],
      ['Make', text(m.make)],
      ['Model', text(m.model)],
      ['Serial number', text(m.serialNumber)],
      ['Software', text(m.software)],
      ['Firmware', text(m.firmware)],
    ]),
    section('File', [
      ['Type', text(fileRef.type) || text(m.fileType)],
      ['Format', formatText(item, name)],
      ['Size', fileSizeText(Number(fileRef.size))],
      ['Location', locationText(fileRef)],
      ['File access', text(status)],
      ['Container', text(m.containerBrand)],
      ['Duration', item?.kind === 'photo' ? '' : durationText(finite(item?.durationMs) && item.durationMs > 0 ? item.durationMs : m.durationMs)],
      ['Resolution', resolutionText(m.width ?? video?.width, m.height ?? video?.height)],
    ]),
  ];
  tracks.forEach((t, i) => {
    const same = tracks.filter((o) => o.type === t.type).length > 1;
    const title = `${t.type === 'video' ? 'Video' : 'Audio'} track${same ? ` ${tracks.filter((o, j) => o.type === t.type && j <= i).length}` : ''}`;
    sections.push(section(title, t.type === 'video'
      ? [['Codec', videoCodecName(t.codec)], ['Resolution', resolutionText(t.width, t.height)], ['Average frame rate', frameRateText(t.averageFrameRate)]]
      : [['Codec', audioCodecName(t.codec)], ['Channels', channelsText(t.channels)], ['Sample rate', sampleRateText(t.sampleRateHz)]]));
  });
  const position = isObject(m.dji?.position) ? m.dji.position : null;
  if (position && finite(position.latitude) && finite(position.longitude)) {
    sections.push(section('DJI recording location', [
      ['Latitude', degrees(position.latitude)],
      ['Longitude', degrees(position.longitude)],
      ['Sample time (UTC)', finite(m.dji.positionTimestampMs) ? formatUtc(m.dji.positionTimestampMs) : ''],
      ['Note', DJI_CLOCK_NOTE],
    ]));
  }
  const reference = item?.timestampReference === 'end' ? 'End' : 'Start';
  const basis = [text(decision.reason), item?.timestampDefaultMode === 'manual' ? 'chosen by hand' : ''].filter(Boolean).join(' · ');
  sections.push(section('Recording time', [
    ['Original capture time', time(item?.captureTimestampMs)],
    ['Import time choice', item?.timestampSourceMode === 'filename' ? 'Filename only' : item?.timestampSourceMode === 'auto' ? 'Metadata first; filename if missing' : ''],
    ['Timing source', SOURCE_LABELS[text(item?.captureMetadataSource)] ?? text(item?.captureMetadataSource)],
    ['Time-zone evidence', text(m.timezoneEvidence)],
    ['Timestamp basis', reference],
    ['Basis evidence', basis],
    ['Confidence', text(decision.confidence)],
    ['Profile', text(decision.profileId)],
    ['Source group', text(source?.name)],
    ['Group correction', correctionText(source?.offsetMs)],
    ['Individual correction', correctionText(item?.individualOffsetMs)],
    ['Corrected timeline time', time(item?.mappedStartTsMs)],
    ['File-name time', time(m.filenameTimestampMs)],
    ['Container creation time', time(m.containerCreationTimestampMs)],
  ]));
  if (item?.kind === 'photo') {
    sections.push(section('Photo details', [
      ['Lens', text(m.lensModel)],
      ['ISO', finite(m.iso) ? String(m.iso) : ''],
      ['Exposure', exposureText(m.exposureSeconds)],
      ['Aperture', finite(m.aperture) && m.aperture > 0 ? `f/${Number(m.aperture.toFixed(1))}` : ''],
      ['Focal length', finite(m.focalLengthMm) && m.focalLengthMm > 0 ? `${Number(m.focalLengthMm.toFixed(1))} mm` : ''],
      ['Orientation', ORIENTATIONS[m.orientation] ?? (finite(m.orientation) ? String(m.orientation) : '')],
    ]));
  }
  const further = Object.entries(isObject(m.metadataFields) ? m.metadataFields : {}).slice(0, MAX_FURTHER_FIELDS)
    .map(([key, value]) => [key, typeof value === 'string' ? value : finite(value) ? String(Number(value.toPrecision(7))) : JSON.stringify(value)]);
  if (further.length > 0) sections.push(section('Embedded fields', further));
  return sections;
}

// Whether the stored metadata predates the current reader and should be read again.
export const metadataIsStale = (metadata) => !(isObject(metadata) && finite(metadata.metadataVersion) && metadata.metadataVersion >= 3);
