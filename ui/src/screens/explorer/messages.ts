// Search, the count line and date formatting of the message list.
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

// "3 of 10 messages (filtered)"; the words are the same in every language.
export function countLine(listed: number, total: number, filteredText: string): string {
  const line = `${listed} of ${total} message${total === 1 ? "" : "s"}`;
  return listed !== total ? `${line} ${filteredText}` : line;
}

// A message's date in the web view's own locale and form, whatever the interface language;
// a text that is no date is shown as it stands.
export function formatMessageDate(value: unknown, unknownText: string): string {
  if (value === undefined || value === null || value === "") return unknownText;
  const date = new Date(value as string);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString();
}
