// File-name dates of cameras and phones, maker hints in file names, and the camera identity
// (family and display name) from a make and model.
import { cleanText, localTimeToInstant } from './media-metadata-bytes.js';

const DATED_NAME = /^(?:VID[ _-])?(\d{4})(\d{2})(\d{2})[ _-](\d{2})(\d{2})(\d{2})(?:[ _-]\d+)?\.(?:mov|mp4|m4v|webm|mp3|m4a|aac|wav|ogg|jpg|jpeg|png|heic|heif)$/i;
const DJI_NAME = /^DJI[_-](\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})[ _-]\d+(?:[ _-][A-Za-z])?\.(?:mov|mp4)$/i;
const GOPRO_HINT = /^(?:G[HXSLP]\d{6}|GOPR\d{4})\.(?:mp4|mov|lrv|thm|jpg|360)$/i;
const DJI_HINT = /^DJI[_-]\d/i;

export function baseName(name) {
  const text = String(name ?? '');
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

export function fileNameOf(file, options) {
  const name = options && typeof options.fileName === 'string' ? options.fileName : file && typeof file.name === 'string' ? file.name : '';
  return baseName(name);
}

// The local time a camera or phone wrote into the file name, or null.
export function parseVideoFilenameTimestamp(fileName, options) {
  const name = baseName(fileName);
  if (name.length > 255) return null;
  const m = DATED_NAME.exec(name) || DJI_NAME.exec(name);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number);
  return localTimeToInstant(y, mo, d, h, mi, s, options);
}

export function deviceSuggestionFor(fileName) {
  const name = baseName(fileName);
  if (GOPRO_HINT.test(name)) return 'GoPro (filename hint)';
  if (DJI_HINT.test(name)) return 'DJI (filename hint)';
  return '';
}

export function deviceFamilyOf(make, model) {
  const both = `${make} ${model}`;
  if (/iphone/i.test(both)) return 'iphone';
  if (/gopro|hero\d/i.test(both)) return 'gopro';
  if (/insta ?360/i.test(both)) return 'insta360';
  if (/samsung|\bgalaxy\b/i.test(both)) return 'samsung';
  if (/\bdji\b/i.test(both)) return 'dji';
  if (/apple/i.test(make)) return 'apple';
  return 'unknown';
}

// {make, model, deviceFamily, deviceName}: the name is the make and model unless the model
// already names the make.
export function deviceIdentity(make, model) {
  const cleanMake = cleanText(make);
  const cleanModel = cleanText(model);
  let deviceName = cleanModel || cleanMake;
  if (cleanMake && cleanModel && !cleanModel.toLowerCase().includes(cleanMake.toLowerCase())) deviceName = `${cleanMake} ${cleanModel}`;
  return { make: cleanMake, model: cleanModel, deviceFamily: deviceFamilyOf(cleanMake, cleanModel), deviceName };
}
