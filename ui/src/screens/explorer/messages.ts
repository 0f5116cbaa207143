// Search, the count line and date formatting of the message list.
import { formatNumber, pluralText } from "../../i18n/format";
import type { MessageRecord } from "../../native/types";

interface Lowered {
  subject: string | null;
  from: string | null;
  to: string | null;
}

// Lower-cased fields per record, made once: a search over 300,000 records then only
// runs substring tests.
const loweredCache = new WeakMap<MessageRecord, Lowered>();

const lower = (value: unknown) => (typeof value === "string" ? value.toLowerCase() : null);

function lowered(message: MessageRecord): Lowered {
  let entry = loweredCache.get(message);
  if (!entry) {
    entry = { subject: lower(message.Subject), from: lower(message.From), to: lower(message.To) };
    loweredCache.set(message, entry);
  }
  return entry;
}

export function matchesSearch(message: MessageRecord, search: string): boolean {
  if (search === "") return true;
  const needle = search.toLowerCase();
  const fields = lowered(message);
  return (
    (fields.subject !== null && fields.subject.includes(needle)) ||
    (fields.from !== null && fields.from.includes(needle)) ||
    (fields.to !== null && fields.to.includes(needle))
  );
}

export function filterMessages(messages: MessageRecord[], search: string): MessageRecord[] {
  if (search === "") return messages;
  const needle = search.toLowerCase();
  const out: MessageRecord[] = [];
  for (const message of messages) {
    const f = lowered(message);
    if (
      (f.subject !== null && f.subject.includes(needle)) ||
      (f.from !== null && f.from.includes(needle)) ||
      (f.to !== null && f.to.includes(needle))
    )
      out.push(message);
  }
  return out;
}

// "3 of 10 messages", in the language's plural form of the folder's count.
export function countLine(language: string, listed: number, total: number, filteredText: string): string {
  const line = pluralText(language, "explorer_screen.count_line", total).replace("{listed}", formatNumber(language, listed));
  return listed !== total ? `${line} ${filteredText}` : line;
}

// The list's dates: day and minute, which fit their column; the whole date and time
// shows on hover and in the message view.
const listDateFormats = new Map<string, Intl.DateTimeFormat>();

function listDateFormat(language: string): Intl.DateTimeFormat {
  let format = listDateFormats.get(language);
  if (!format) {
    format = new Intl.DateTimeFormat(language, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
    listDateFormats.set(language, format);
  }
  return format;
}

export function listDate(language: string, value: unknown, unknownText: string): { short: string; full?: string } {
  if (value === undefined || value === null || value === "") return { short: unknownText };
  const date = new Date(value as string);
  if (Number.isNaN(date.getTime())) return { short: String(value), full: String(value) };
  return { short: listDateFormat(language).format(date), full: date.toLocaleString(language) };
}

// Width per character of the list's small text, with room for the widest digits and letters.
const CHAR_REM = 0.44;
const columnsCache = new Map<string, string>();

// Subject and From share what Date, Size and the paper-clip leave, 5 to 3; Date and Size are
// as wide as their longest text in the language, so they are never cut.
export function listColumns(language: string, headings: { date?: string; size?: string; att?: string } = {}): string {
  const key = `${language}\u0000${headings.date ?? ""}\u0000${headings.size ?? ""}\u0000${headings.att ?? ""}`;
  let columns = columnsCache.get(key);
  if (!columns) {
    const widest = listDateFormat(language).format(new Date(2026, 11, 28, 23, 58));
    const rem = (chars: number) => `${(chars * CHAR_REM + 0.5).toFixed(2)}rem`;
    const date = rem(Math.max(widest.length, headings.date?.length ?? 0));
    const size = rem(Math.max("1023.99 Bytes".length - 3, headings.size?.length ?? 0));
    const att = rem(Math.max(3, headings.att?.length ?? 0));
    columns = `minmax(0,5fr) minmax(0,3fr) ${date} ${size} ${att}`;
    columnsCache.set(key, columns);
  }
  return columns;
}
