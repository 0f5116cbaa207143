// Dates typed as text: the language's numeric order (31.12.2024, 12/31/2024) or ISO
// (2024-12-31), read into and written from the "YYYY-MM-DD" form the filters keep.

export type DateOrder = ("day" | "month" | "year")[];

interface Pattern {
  order: DateOrder;
  separator: string;
}

const patterns = new Map<string, Pattern>();

export function datePattern(language: string): Pattern {
  let pattern = patterns.get(language);
  if (!pattern) {
    const parts = new Intl.DateTimeFormat(language, { year: "numeric", month: "2-digit", day: "2-digit", timeZone: "UTC" }).formatToParts(
      new Date(Date.UTC(2001, 10, 22)),
    );
    const order = parts.filter((p) => p.type === "day" || p.type === "month" || p.type === "year").map((p) => p.type) as DateOrder;
    const literal = parts.find((p) => p.type === "literal");
    pattern = {
      order: order.length === 3 ? order : ["year", "month", "day"],
      separator: literal ? literal.value.trim() || "/" : "-",
    };
    patterns.set(language, pattern);
  }
  return pattern;
}

// "DD.MM.YYYY", "MM/DD/YYYY", ... for the field's placeholder.
export function datePlaceholder(language: string, letters: { day: string; month: string; year: string }): string {
  const { order, separator } = datePattern(language);
  return order.map((part) => (part === "year" ? letters.year.repeat(4) : letters[part].repeat(2))).join(separator);
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

export function isoDate(year: number, month: number, day: number): string | null {
  if (!Number.isInteger(year) || year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return null;
  const date = new Date(Date.UTC(year, month - 1, day));
  date.setUTCFullYear(year);
  if (date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  return `${pad(year, 4)}-${pad(month)}-${pad(day)}`;
}

// The "YYYY-MM-DD" of a typed text, "" for an empty one, null for one that is no date.
export function parseTypedDate(text: string, language: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return "";
  const iso = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(trimmed);
  if (iso) return isoDate(Number(iso[1]), Number(iso[2]), Number(iso[3]));
  const pieces = trimmed.split(/\s*[./\-\s]\s*/).filter((p) => p !== "");
  if (pieces.length !== 3 || pieces.some((p) => !/^\d+$/.test(p))) return null;
  const { order } = datePattern(language);
  const value: Record<string, number> = {};
  order.forEach((part, i) => (value[part] = Number(pieces[i])));
  if (pieces[order.indexOf("year")].length !== 4) return null;
  return isoDate(value.year, value.month, value.day);
}

// A kept "YYYY-MM-DD" as the language writes it; other text as it stands.
export function formatTypedDate(iso: string, language: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso);
  if (!match) return iso;
  const { order, separator } = datePattern(language);
  const value = { year: match[1], month: match[2], day: match[3] };
  return order.map((part) => value[part]).join(separator);
}
