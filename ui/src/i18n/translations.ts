import de from "./de";
import en from "./en";
import es from "./es";
import fr from "./fr";
import it from "./it";
import nl from "./nl";
import ru from "./ru";
import type { StringSection, StringTable } from "./types";

export const TRANSLATIONS: Record<string, StringTable> = { en, es, fr, de, it, ru, nl };

export const LANGUAGES = [
  { code: "en", key: "header.english" },
  { code: "es", key: "header.spanish" },
  { code: "fr", key: "header.french" },
  { code: "de", key: "header.german" },
  { code: "it", key: "header.italian" },
  { code: "ru", key: "header.russian" },
  { code: "nl", key: "header.dutch" },
] as const;

// Keys whose text is rightly the English one: names, technical words, words that are
// spelt alike. Texts without letters need no mark.
export const SAME_AS_ENGLISH: Record<string, readonly string[]> = {
  all: [
    "header.english",
    "header.spanish",
    "header.french",
    "header.german",
    "header.italian",
    "header.russian",
    "header.dutch",
    "header.title",
    "conversion_screen.imap_server_placeholder",
    "conversion_screen.port_placeholder",
    "conversion_screen.ssl_tls",
    "conversion_screen.ssl_tls_option",
    "conversion_screen.label_office365",
  ],
  de: ["header.explorer", "import_screen.status", "import_screen.import", "import_screen.explorer", "explorer_screen.import", "explorer_screen.explorer", "conversion_screen.port", "conversion_screen.format"],
  fr: ["import_screen.actions", "explorer_screen.date", "conversion_screen.port", "conversion_screen.format", "conversion_screen.options", "conversion_screen.button_pause"],
  es: ["explorer_screen.no"],
  it: ["import_screen.file", "explorer_screen.no", "conversion_screen.password"],
  ru: ["conversion_screen.create_single_pdf"],
  nl: ["import_screen.status", "conversion_screen.filters"],
};

type Entry = string | StringSection | undefined;

// The entry at the dotted path, or undefined when a step is missing or empty.
function walk(table: StringTable, pieces: string[]): Entry {
  let entry: Entry = table;
  for (const piece of pieces) {
    if (typeof entry !== "object" || entry === null || !Object.hasOwn(entry, piece)) return undefined;
    entry = entry[piece];
    if (entry === undefined || entry === "") return undefined;
  }
  return entry;
}

// The text of a key in a language, else in English, else the key itself. A key that
// names a whole section gives the key too, so a view never renders an object.
export function lookupTranslation(code: string, key: string, tables: Record<string, StringTable> = TRANSLATIONS): string {
  const pieces = key.split(".");
  const own = walk(Object.hasOwn(tables, code) ? tables[code] : tables.en, pieces);
  if (typeof own === "string") return own;
  const english = walk(tables.en, pieces);
  if (typeof english === "string") return english;
  return key;
}

// Fills each named placeholder's first occurrence, as the screens do with "{count}".
export function fillPlaceholders(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, () => String(value));
  return out;
}
