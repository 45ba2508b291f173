// Names for logs the user chose to import again beside an existing one.

const lower = (value) => String(value === undefined || value === null ? '' : value).trim().toLowerCase();
const escape = (value) => value.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The base name when no existing log uses it; else "base (n)" with n above every number in use.
export function buildImportDuplicateLogName(baseName, existingNames) {
  const base = String(baseName === undefined || baseName === null ? '' : baseName).trim();
  const names = new Set((Array.isArray(existingNames) ? existingNames : []).map(lower));
  if (!names.has(lower(base))) return base;
  const pattern = new RegExp(`^${escape(lower(base))} \\((\\d+)\\)$`);
  let n = 2;
  for (const name of names) {
    const match = pattern.exec(name);
    if (match) n = Math.max(n, Number(match[1]) + 1);
  }
  while (names.has(lower(`${base} (${n})`))) n += 1;
  return `${base} (${n})`;
}
