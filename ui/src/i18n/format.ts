// Numbers, sizes, dates and plural forms in the interface's language.
import { lookupTranslation } from "./translations";
import type { StringSection, StringTable } from "./types";
import { TRANSLATIONS } from "./translations";

const SIZE_UNITS = ["Bytes", "KB", "MB", "GB"];

// Formatters are made once per language: list rows format on every render.
const numberFormats = new Map<string, Intl.NumberFormat>();
const sizeFormats = new Map<string, Intl.NumberFormat>();
const dateTimeFormats = new Map<string, Intl.DateTimeFormat>();
const dateFormats = new Map<string, Intl.DateTimeFormat>();
const pluralRules = new Map<string, Intl.PluralRules>();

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

export function dateTimeFormat(language: string): Intl.DateTimeFormat {
  return cached(
    dateTimeFormats,
    language,
    () =>
      new Intl.DateTimeFormat(language, {
        year: "numeric",
        month: "2-digit",
        day: "2-digit",
        hour: "2-digit",
        minute: "2-digit",
        second: "2-digit",
      }),
  );
}

// A date value as the language writes a date and time; a value that is no date is shown
// as it stands, a missing one as `unknownText`.
export function formatDateTime(language: string, value: unknown, unknownText: string): string {
  if (value === undefined || value === null || value === "") return unknownText;
  const date = value instanceof Date ? value : new Date(value as string);
  if (Number.isNaN(date.getTime())) return String(value);
  return dateTimeFormat(language).format(date);
}

export function formatDate(language: string, date: Date): string {
  return cached(dateFormats, language, () => new Intl.DateTimeFormat(language, { dateStyle: "medium", timeZone: "UTC" })).format(date);
}

export function pluralCategory(language: string, count: number): Intl.LDMLPluralRule {
  return cached(pluralRules, language, () => new Intl.PluralRules(language)).select(count);
}

function section(table: StringTable | undefined, key: string): StringSection | undefined {
  let entry: string | StringSection | undefined = table;
  for (const piece of key.split(".")) {
    if (typeof entry !== "object" || entry === null || !Object.hasOwn(entry, piece)) return undefined;
    entry = entry[piece];
  }
  return typeof entry === "object" ? entry : undefined;
}

// The plural form of `key` for `count`: the table entry is a section of the language's
// plural categories ("one", "few", "many", "other"); a category the language's table
// lacks falls back to its "other", then to English. "{count}" is filled with the number
// as the language writes it; other placeholders are the caller's.
export function pluralText(
  language: string,
  key: string,
  count: number,
  tables: Record<string, StringTable> = TRANSLATIONS,
): string {
  const category = pluralCategory(language, count);
  const own = section(Object.hasOwn(tables, language) ? tables[language] : undefined, key);
  let text: string | undefined;
  if (own) {
    const pick = own[category] ?? own.other;
    if (typeof pick === "string" && pick !== "") text = pick;
  }
  if (text === undefined) {
    const english = section(tables.en, key);
    const pick = english ? (english[pluralCategory("en", count)] ?? english.other) : undefined;
    text = typeof pick === "string" && pick !== "" ? pick : lookupTranslation(language, key, tables);
  }
  const number = formatNumber(language, count);
  return text.replace(/\{count\}/g, () => number);
}
