// Numbers and sizes in the interface's language.

const SIZE_UNITS = ["Bytes", "KB", "MB", "GB"];

// Formatters are made once per language: list rows format on every render.
const numberFormats = new Map<string, Intl.NumberFormat>();
const sizeFormats = new Map<string, Intl.NumberFormat>();

function cached<T>(map: Map<string, T>, language: string, make: () => T): T {
  let value = map.get(language);
  if (!value) {
    value = make();
    map.set(language, value);
  }
  return value;
}

// Counts as the language writes them, without digit grouping, so the English texts stay
// as they are ("10000 of 10000 messages").
export function formatNumber(language: string, value: number): string {
  return cached(numberFormats, language, () => new Intl.NumberFormat(language, { useGrouping: false })).format(value);
}

// A byte count with the units "Bytes", "KB", "MB", "GB", at most two decimals, in the
// language's digits and separators.
export function formatSize(language: string, bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return `0 ${SIZE_UNITS[0]}`;
  const i = Math.min(SIZE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = parseFloat((bytes / Math.pow(1024, i)).toFixed(2));
  const format = cached(sizeFormats, language, () => new Intl.NumberFormat(language, { maximumFractionDigits: 2, useGrouping: false }));
  return `${format.format(value)} ${SIZE_UNITS[i]}`;
}
