// The wind a browser test sets from a raw NMEA file.

// The boat's own true wind from the raw file: the circular mean of heading plus the instrument's
// true wind angle.
export function instrumentWind(text) {
  let heading = null;
  let sin = 0;
  let cos = 0;
  for (const line of text.split(/\r?\n/)) {
    const fields = line.split('*')[0].split(',');
    if (line.slice(3, 6) === 'HDG') heading = Number.parseFloat(fields[1]);
    if (line.slice(3, 6) === 'MWV' && fields[2] === 'T' && Number.isFinite(heading)) {
      const w = ((heading + Number.parseFloat(fields[1])) * Math.PI) / 180;
      if (Number.isFinite(w)) {
        sin += Math.sin(w);
        cos += Math.cos(w);
      }
    }
  }
  return ((Math.atan2(sin, cos) * 180) / Math.PI + 360) % 360;
}

