// Numbers in the interface's language.

// Formatters are made once per language: list rows format on every render.
const numberFormats = new Map<string, Intl.NumberFormat>();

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
