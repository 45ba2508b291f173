// Screenshots and overlay videos of the video window: the picture with the data table and clock
// drawn over it, either as one image or recorded in real time with the chosen sound into a new
// video file by the page's own decoder and encoder.

export const EXPORT_MIME_TYPES = Object.freeze(['video/mp4;codecs=avc1.42E01E,mp4a.40.2', 'video/mp4', 'video/webm;codecs=vp8,opus', 'video/webm']);
export const EXPORT_LIMIT_BYTES = 402653184;
const MAX_SCREEN_PIXELS = 32000000;
const WAIT_MS = 20000;
const STALL_MS = 20000;
const SCREENSHOT_SEEK_WAIT_MS = 5000;
const INSPECT_EVERY_MS = 200;
const PROGRESS_EVERY_MS = 500;
const AUDIO_RESEEK_S = 0.2;
const FPS = 30;

export const MESSAGES = Object.freeze({
  range: 'Choose a start and end in mm:ss.sss within this recording.',
  decode: 'The recording could not be decoded for export.',
  timeout: 'Timed out preparing the recording for export.',
  tooLarge: 'This export is too large. Choose a shorter section and export the rest separately.',
  stalled: 'Playback stalled during export. Try a shorter section.',
  empty: 'The encoder produced an empty video.',
  workspace: 'The workspace changed. Start the export again with the updated data.',
  hidden: 'Export stopped because the app was hidden. Keep Video visible during export.',
  noPicture: 'Open a video or photo and wait for the picture before taking a screenshot.',
  tooBig: 'Resize Video smaller before taking a screenshot.',
  seeking: 'The video is still seeking. Try Screenshot again when the picture is ready.',
  changed: 'Video changed while preparing the screenshot. Try again.',
});

// Seconds as mm:ss.sss (minutes with at least two digits).
export function formatTime(seconds) {
  const totalMs = Math.max(0, Math.round((Number(seconds) || 0) * 1000));
  const minutes = Math.floor(totalMs / 60000);
  const rest = totalMs - minutes * 60000;
  const secs = Math.floor(rest / 1000);
  const ms = rest - secs * 1000;
  return `${String(minutes).padStart(2, '0')}:${String(secs).padStart(2, '0')}.${String(ms).padStart(3, '0')}`;
}

// Minutes, a colon, two-digit seconds below 60 and an optional fraction of up to three digits.
export function parseTime(text) {
  const match = /^(\d+):([0-5]\d)(?:\.(\d{1,3}))?$/.exec(typeof text === 'string' ? text.trim() : '');
  if (!match) return Number.NaN;
  return Number(match[1]) * 60 + Number(match[2]) + (match[3] ? Number(match[3].padEnd(3, '0')) / 1000 : 0);
}

// The section of a recording typed as Start and End; an End typed as the formatted duration
// means the true end.
export function exportSection(startText, endText, durationS) {
  const duration = Number(durationS);
  const start = parseTime(startText);
  let end = parseTime(endText);
  if (Number.isFinite(duration) && typeof endText === 'string' && endText.trim() === formatTime(duration)) end = duration;
  if (!Number.isFinite(duration) || duration <= 0 || !Number.isFinite(start) || !Number.isFinite(end) || start < 0 || start >= end || end > duration) {
    return { error: MESSAGES.range };
  }
  return { startS: start, endS: end };
}

export function chooseRecorderType(isTypeSupported) {
  return EXPORT_MIME_TYPES.find((type) => { try { return isTypeSupported(type); } catch { return false; } }) ?? null;
}

export const videoBitRate = (width, height) => Math.min(60000000, Math.max(2000000, Math.round(width * height * FPS * 0.12)));

export function exportFileName(name, mimeType) {
  const base = String(name || 'video').replace(/\.[^./\\]*$/, '') || 'video';
  return `${base}-overlay.${String(mimeType).startsWith('video/mp4') ? 'mp4' : 'webm'}`;
}

export function available(view = globalThis) {
  const Recorder = view.MediaRecorder;
  const canvas = view.HTMLCanvasElement?.prototype;
  return Boolean(Recorder && typeof Recorder.isTypeSupported === 'function' && chooseRecorderType((t) => Recorder.isTypeSupported(t))
    && canvas && typeof canvas.captureStream === 'function' && (view.AudioContext || view.webkitAudioContext));
}

// Draws a laid-out overlay element (table or clock) onto `ctx`: its background, each cell's
// background, then its text character by character where the page placed it. `origin` is the
// page position of the picture's top-left corner; `scale` maps page pixels to canvas pixels.
export function drawLaidOutLayer(ctx, element, origin, scale) {
  const view = element.ownerDocument.defaultView;
  const fillBox = (el) => {
    const style = view.getComputedStyle(el);
    const colour = style.backgroundColor;
    if (!colour || colour === 'transparent' || /rgba\([^)]*,\s*0\)$/.test(colour)) return;
    const r = el.getBoundingClientRect();
    ctx.fillStyle = colour;
    ctx.fillRect((r.left - origin.x) * scale, (r.top - origin.y) * scale, r.width * scale, r.height * scale);
  };
  fillBox(element);
  const cells = element.querySelectorAll('th,td,[data-video-cell]');
  for (const cell of cells) fillBox(cell);
  for (const cell of cells) {
    const r = cell.getBoundingClientRect();
    ctx.fillStyle = '#ffffff15';
    ctx.fillRect((r.left - origin.x) * scale, (r.bottom - origin.y) * scale - scale, r.width * scale, scale);
  }
  const walker = element.ownerDocument.createTreeWalker(element, 4);
  const range = element.ownerDocument.createRange();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    const style = view.getComputedStyle(parent);
    if (style.visibility === 'hidden' || style.display === 'none') continue;
    ctx.font = `${style.fontWeight} ${parseFloat(style.fontSize) * scale}px ${style.fontFamily}`;
    ctx.textBaseline = 'alphabetic';
    const shadow = style.textShadow && style.textShadow !== 'none';
    const text = node.textContent;
    for (let i = 0; i < text.length; i += 1) {
      if (text[i].trim() === '') continue;
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rect = range.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      const x = (rect.left - origin.x) * scale;
      const y = (rect.bottom - origin.y) * scale - rect.height * scale * 0.22;
      if (shadow) {
        ctx.fillStyle = '#000000';
        ctx.fillText(text[i], x + 2 * scale / 2, y + 2 * scale / 2);
      }
      ctx.fillStyle = style.color;
      ctx.fillText(text[i], x, y);
    }
  }
}

function fitRect(srcW, srcH, dstW, dstH) {
  const s = Math.min(dstW / srcW, dstH / srcH);
  const w = srcW * s;
  const h = srcH * s;
  return { x: (dstW - w) / 2, y: (dstH - h) / 2, w, h };
}

// The window's frame as a canvas: `frame` is the element that holds the picture, `picture` the
// video or image, `layers` the overlay elements drawn over it.
export function captureFrame({ frame, picture, layers = [], devicePixelRatio = 1 }) {
  const doc = frame.ownerDocument;
  const naturalW = picture ? (picture.videoWidth || picture.naturalWidth || 0) : 0;
  const naturalH = picture ? (picture.videoHeight || picture.naturalHeight || 0) : 0;
  if (!picture || !naturalW || !naturalH || (picture.readyState !== undefined && picture.readyState < 2)) throw new Error(MESSAGES.noPicture);
  const box = frame.getBoundingClientRect();
  const ratio = Math.min(2, Math.max(1, Number(devicePixelRatio) || 1));
  const width = Math.round(box.width * ratio);
  const height = Math.round(box.height * ratio);
  if (!width || !height || width * height > MAX_SCREEN_PIXELS) throw new Error(MESSAGES.tooBig);
  const canvas = doc.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#000000';
  ctx.fillRect(0, 0, width, height);
  const fit = fitRect(naturalW, naturalH, width, height);
  ctx.drawImage(picture, fit.x, fit.y, fit.w, fit.h);
  for (const layer of layers) if (layer && layer.isConnected && layer.getClientRects().length > 0) drawLaidOutLayer(ctx, layer, { x: box.left, y: box.top }, ratio);
  return canvas;
}

export async function waitForSeek(video, timeoutMs = SCREENSHOT_SEEK_WAIT_MS) {
  if (!video || !video.seeking) return;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => { video.removeEventListener('seeked', done); reject(new Error(MESSAGES.seeking)); }, timeoutMs);
    function done() { clearTimeout(timer); resolve(); }
    video.addEventListener('seeked', done, { once: true });
  });
}

function waitFor(target, event, { timeoutMs = WAIT_MS, errorEvent = 'error', errorMessage = MESSAGES.decode, signal } = {}) {
  return new Promise((resolve, reject) => {
    const cleanup = () => {
      clearTimeout(timer);
      target.removeEventListener(event, ok);
      target.removeEventListener(errorEvent, bad);
      signal?.removeEventListener('abort', aborted);
    };
    const ok = () => { cleanup(); resolve(); };
    const bad = () => { cleanup(); reject(new Error(errorMessage)); };
    const aborted = () => { cleanup(); reject(signal.reason ?? new Error('aborted')); };
    const timer = setTimeout(() => { cleanup(); reject(new Error(MESSAGES.timeout)); }, timeoutMs);
    target.addEventListener(event, ok, { once: true });
    target.addEventListener(errorEvent, bad, { once: true });
    signal?.addEventListener('abort', aborted, { once: true });
  });
}

async function loadPlayer(doc, tag, url, signal) {
  const player = doc.createElement(tag);
  player.preload = 'auto';
  player.muted = false;
  player.crossOrigin = 'anonymous';
  player.src = url;
  if (player.readyState < 1) await waitFor(player, 'loadedmetadata', { signal });
  return player;
}

async function seekPlayer(player, seconds, signal) {
  if (Math.abs(player.currentTime - seconds) < 0.0005 && !player.seeking) return;
  const done = waitFor(player, 'seeked', { signal });
  player.currentTime = seconds;
  await done;
}

// Records a section of one recording with the overlay. Options:
// documentRef, url, name, startS, endS, drawOverlay(ctx, width, height, mediaTimeMs) (the data
// layer and clock at the recording's position), refreshOverlay(mediaTimeMs) (a new inspection, at
// most every 200 ms), soundAt(mediaTimeMs) → {mute, audio: {url, localTimeS} | null}, save(blob,
// fileName), onProgress(text), signal (cancel), isHidden(), workspaceChanged().
export async function run(options) {
  const doc = options.documentRef;
  const view = doc.defaultView;
  const signal = options.signal;
  const created = { video: null, audio: null, context: null, stream: null, recorder: null };
  const release = () => {
    try { if (created.recorder && created.recorder.state !== 'inactive') created.recorder.stop(); } catch { /* stopped */ }
    for (const track of created.stream ? created.stream.getTracks() : []) track.stop();
    for (const player of [created.video, created.audio]) {
      if (!player) continue;
      player.pause();
      player.removeAttribute('src');
      player.load();
    }
    if (created.context) created.context.close().catch(() => undefined);
  };
  try {
    const video = await loadPlayer(doc, 'video', options.url, signal);
    created.video = video;
    const decoded = video.duration;
    if (Number.isFinite(decoded) && (options.startS >= decoded || options.endS > decoded + 0.25)) {
      throw new Error(`Choose a section within the decoded video duration (${decoded.toFixed(3)} seconds).`);
    }
    const endS = Number.isFinite(decoded) ? Math.min(options.endS, decoded) : options.endS;
    await seekPlayer(video, options.startS, signal);
    const width = video.videoWidth;
    const height = video.videoHeight;
    if (!width || !height) throw new Error(MESSAGES.decode);
    const canvas = doc.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    const Context = view.AudioContext || view.webkitAudioContext;
    const audioContext = new Context();
    created.context = audioContext;
    const destination = audioContext.createMediaStreamDestination();
    const cameraGain = audioContext.createGain();
    const recordingGain = audioContext.createGain();
    audioContext.createMediaElementSource(video).connect(cameraGain).connect(destination);
    recordingGain.connect(destination);
    let recordingSource = null;
    const stream = canvas.captureStream(FPS);
    created.stream = stream;
    for (const track of destination.stream.getAudioTracks()) stream.addTrack(track);
    const mimeType = chooseRecorderType((type) => view.MediaRecorder.isTypeSupported(type));
    if (!mimeType) throw new Error(MESSAGES.decode);
    const recorder = new view.MediaRecorder(stream, { mimeType, videoBitsPerSecond: videoBitRate(width, height), audioBitsPerSecond: 128000 });
    created.recorder = recorder;
    const chunks = [];
    let bytes = 0;
    let failure = null;
    let finish = null;
    const finished = new Promise((resolve) => { finish = resolve; });
    const fail = (error) => {
      if (!failure) failure = error;
      finish();
    };
    recorder.ondataavailable = (event) => {
      if (!event.data || event.data.size === 0) return;
      chunks.push(event.data);
      bytes += event.data.size;
      if (bytes > EXPORT_LIMIT_BYTES) fail(new Error(MESSAGES.tooLarge));
    };
    recorder.onerror = (event) => fail(event.error || new Error(MESSAGES.decode));
    video.addEventListener('error', () => fail(new Error(MESSAGES.decode)));
    video.addEventListener('ended', () => finish());
    let stallTimer = null;
    video.addEventListener('waiting', () => {
      if (recorder.state === 'recording') recorder.pause();
      stallTimer = stallTimer ?? setTimeout(() => fail(new Error(MESSAGES.stalled)), STALL_MS);
    });
    video.addEventListener('playing', () => {
      clearTimeout(stallTimer);
      stallTimer = null;
      if (recorder.state === 'paused') recorder.resume();
    });
    signal?.addEventListener('abort', () => fail(signal.reason ?? new Error('aborted')), { once: true });

    let lastInspect = -Infinity;
    let lastProgress = -Infinity;
    const mediaMs = () => video.currentTime * 1000;
    async function applySound() {
      const sound = options.soundAt ? await options.soundAt(mediaMs()) : { mute: false, audio: null };
      const mute = Boolean(sound?.mute);
      const separate = !mute && sound?.audio?.url;
      cameraGain.gain.value = mute || separate ? 0 : 1;
      recordingGain.gain.value = separate ? 1 : 0;
      if (!separate) {
        created.audio?.pause();
        return;
      }
      if (!created.audio || created.audio.dataset.url !== sound.audio.url) {
        created.audio?.pause();
        created.audio = await loadPlayer(doc, 'audio', sound.audio.url, signal);
        created.audio.dataset.url = sound.audio.url;
        recordingSource = audioContext.createMediaElementSource(created.audio);
        recordingSource.connect(recordingGain);
      }
      if (Math.abs(created.audio.currentTime - sound.audio.localTimeS) > AUDIO_RESEEK_S) created.audio.currentTime = sound.audio.localTimeS;
      if (created.audio.paused) created.audio.play().catch(() => undefined);
    }
    const draw = () => {
      ctx.fillStyle = '#000000';
      ctx.fillRect(0, 0, width, height);
      ctx.drawImage(video, 0, 0, width, height);
      options.drawOverlay?.(ctx, width, height, mediaMs());
    };
    const tick = (now) => {
      if (failure || recorder.state === 'inactive') return;
      if (options.isHidden?.()) return fail(new Error(MESSAGES.hidden));
      if (options.workspaceChanged?.()) return fail(new Error(MESSAGES.workspace));
      if (now - lastInspect >= INSPECT_EVERY_MS) {
        lastInspect = now;
        Promise.resolve(options.refreshOverlay?.(mediaMs())).then(() => applySound()).catch(fail);
      }
      draw();
      if (now - lastProgress >= PROGRESS_EVERY_MS) {
        lastProgress = now;
        const done = Math.max(0, video.currentTime - options.startS);
        const length = endS - options.startS;
        options.onProgress?.(`Exporting ${Math.min(100, Math.round((done / length) * 100))}% · ${done.toFixed(1)} / ${length.toFixed(1)} seconds`);
      }
      if (video.currentTime >= endS) return finish();
      view.requestAnimationFrame(tick);
    };
    await options.refreshOverlay?.(mediaMs());
    await applySound();
    draw();
    recorder.start(1000);
    await video.play().catch((error) => { throw new Error(`${MESSAGES.decode} ${error && error.message ? error.message : ''}`.trim()); });
    view.requestAnimationFrame(tick);
    await finished;
    clearTimeout(stallTimer);
    video.pause();
    if (failure) throw failure;
    const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
    if (recorder.state !== 'inactive') recorder.stop();
    await stopped;
    if (failure) throw failure;
    const blob = new view.Blob(chunks, { type: mimeType.split(';')[0] });
    if (blob.size === 0) throw new Error(MESSAGES.empty);
    options.onProgress?.('Saving video…');
    const fileName = exportFileName(options.name, mimeType);
    await options.save(blob, fileName);
    return { fileName, bytes: blob.size, mimeType };
  } finally {
    release();
  }
}

export const TillerwiseVideoExport = Object.freeze({ available, run, captureFrame, formatTime, parseTime });
if (typeof globalThis === 'object' && globalThis && !globalThis.TillerwiseVideoExport) globalThis.TillerwiseVideoExport = TillerwiseVideoExport;
