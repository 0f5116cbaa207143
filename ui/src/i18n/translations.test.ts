import { describe, expect, it } from "vitest";
import { formatSize, pluralText } from "./format";
import { LANGUAGES, SAME_AS_ENGLISH, TRANSLATIONS, fillPlaceholders, lookupTranslation } from "./translations";
import type { StringSection } from "./types";

const CATEGORIES = new Set(["zero", "one", "two", "few", "many", "other"]);
const isPlural = (entry: StringSection) => Object.keys(entry).length > 0 && Object.keys(entry).every((k) => CATEGORIES.has(k));

// Texts by dotted key; a plural section counts as one key, its "other" form standing for it.
function flatten(section: StringSection, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, entry] of Object.entries(section)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof entry === "string") out.set(key, entry);
    else if (isPlural(entry)) out.set(key, String(entry.other ?? ""));
    else for (const [k, v] of flatten(entry, key)) out.set(k, v);
  }
  return out;
}

function plurals(section: StringSection, prefix = ""): Map<string, StringSection> {
  const out = new Map<string, StringSection>();
  for (const [name, entry] of Object.entries(section)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof entry === "string") continue;
    if (isPlural(entry)) out.set(key, entry);
    else for (const [k, v] of plurals(entry, key)) out.set(k, v);
  }
  return out;
}

const placeholders = (text: string) => (text.match(/\{[a-z]+\}/g) ?? []).sort();
const english = flatten(TRANSLATIONS.en);

describe("string tables", () => {
  it("hold the seven languages in order, English with 479 keys in seven sections", () => {
    expect(Object.keys(TRANSLATIONS)).toEqual(["en", "es", "fr", "de", "it", "ru", "nl"]);
    expect(LANGUAGES.map((l) => l.code)).toEqual(Object.keys(TRANSLATIONS));
    expect(english.size).toBe(479);
    const counts: Record<string, number> = {};
    for (const key of english.keys()) counts[key.split(".")[0]] = (counts[key.split(".")[0]] ?? 0) + 1;
    expect(counts).toEqual({ header: 19, import_screen: 68, explorer_screen: 79, conversion_screen: 268, about: 11, close_confirmation: 4, dialogs: 30 });
  });

  it.each(Object.keys(TRANSLATIONS))("%s has every English key, non-empty, with the same placeholders", (code) => {
    const table = flatten(TRANSLATIONS[code]);
    expect([...table.keys()].sort()).toEqual([...english.keys()].sort());
    for (const [key, text] of table) {
      expect(text.trim(), `${code} ${key}`).not.toBe("");
      expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(english.get(key)!));
    }
  });

  it.each(Object.keys(TRANSLATIONS).filter((c) => c !== "en"))("%s shows no English text unless it is marked as the same word", (code) => {
    const marked = new Set([...SAME_AS_ENGLISH.all, ...(SAME_AS_ENGLISH[code] ?? [])]);
    const english = flatten(TRANSLATIONS.en);
    const untranslated = [...flatten(TRANSLATIONS[code])].filter(
      ([key, text]) => text === english.get(key) && /\p{L}/u.test(text) && !marked.has(key),
    );
    expect(untranslated).toEqual([]);
    // A mark on a text that is translated after all is stale.
    for (const key of SAME_AS_ENGLISH[code] ?? []) expect(flatten(TRANSLATIONS[code]).get(key), `${code} ${key}`).toBe(english.get(key));
  });

  it("keep the telling texts", () => {
    const rows: [string, string[]][] = [
      ["header.subtitle", ["Herramienta Profesional de Conversión MBOX", "Outil de Conversion MBOX Professionnel", "Professionelles MBOX-Umwandlungs-Tool", "Strumento professionale di conversione MBOX", "Профессиональный инструмент конверсии MBOX", "Professionele MBOX-conversietool"]],
      ["close_confirmation.title", ["Confirmar Cierre de Aplicación", "Confirmer la fermeture de l'application", "Anwendung schließen bestätigen", "Conferma Chiusura dell'Applicazione", "Закрыть Приложение?", "Toepassing Sluiten?"]],
      ["import_screen.found_files", ["Se encontraron {count} archivo(s) MBOX en tu sistema:", "Trouvé {count} fichier(s) MBOX sur votre système:", "Gefundene MBOX-Datei(en): {count}", "{count} file MBOX trovati:", "Найдено {count} MBOX-файл(ов):", "{count} MBOX-bestand(en) gevonden:"]],
      ["conversion_screen.use_ssl_tls", ["Usar SSL/TLS", "Utiliser SSL/TLS", "SSL/TLS verwenden", "Usa SSL/TLS", "Использовать SSL/TLS", "SSL/TLS gebruiken"]],
    ];
    for (const [key, texts] of rows)
      ["es", "fr", "de", "it", "ru", "nl"].forEach((code, i) => expect(lookupTranslation(code, key)).toBe(texts[i]));
    expect(lookupTranslation("en", "close_confirmation.title")).toBe("Close Application?");
    expect(lookupTranslation("ru", "conversion_screen.create_single_pdf")).toBe("Создать один PDF-файл");
  });

  it("name every language in itself, except English in the German table", () => {
    const own = ["English", "Español", "Français", "Deutsch", "Italiano", "Русский", "Nederlands"];
    for (const code of Object.keys(TRANSLATIONS)) {
      const names = LANGUAGES.map((l) => lookupTranslation(code, l.key));
      expect(names).toEqual(code === "de" ? ["Englisch", ...own.slice(1)] : own);
    }
  });
});

describe("plural forms", () => {
  it.each(Object.keys(TRANSLATIONS))("%s has a form for each of its plural categories, with {count}", (code) => {
    const wanted = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
    for (const [key, forms] of plurals(TRANSLATIONS[code])) {
      for (const category of wanted) {
        const text = forms[category] ?? forms.other;
        expect(typeof text === "string" && text.includes("{count}"), `${code} ${key} ${category}`).toBe(true);
      }
    }
  });

  it.each([
    ["en", [0, 1, 2, 5, 21], ["0 Attachments", "1 Attachment", "2 Attachments", "5 Attachments", "21 Attachments"]],
    ["de", [0, 1, 2, 5, 21], ["0 Anhänge", "1 Anhang", "2 Anhänge", "5 Anhänge", "21 Anhänge"]],
    ["fr", [0, 1, 2, 5, 21], ["0 pièce jointe", "1 pièce jointe", "2 pièces jointes", "5 pièces jointes", "21 pièces jointes"]],
    ["ru", [0, 1, 2, 5, 21], ["0 вложений", "1 вложение", "2 вложения", "5 вложений", "21 вложение"]],
    ["es", [0, 1, 2, 5, 21], ["0 adjuntos", "1 adjunto", "2 adjuntos", "5 adjuntos", "21 adjuntos"]],
    ["it", [0, 1, 2, 5, 21], ["0 allegati", "1 allegato", "2 allegati", "5 allegati", "21 allegati"]],
    ["nl", [0, 1, 2, 5, 21], ["0 bijlagen", "1 bijlage", "2 bijlagen", "5 bijlagen", "21 bijlagen"]],
  ] as const)("%s counts attachments in its own forms", (code, counts, texts) => {
    expect(counts.map((n) => pluralText(code, "explorer_screen.attachments_count", n))).toEqual(texts);
  });

  it("writes numbers and sizes as the language does", () => {
    expect(pluralText("en", "explorer_screen.attachments_count", 1234)).toBe("1234 Attachments");
    expect(pluralText("de", "explorer_screen.attachments_count", 1234)).toBe("1234 Anhänge");
    expect(formatSize("en", 1_500_000)).toBe("1.43 MB");
    expect(formatSize("de", 1_500_000)).toBe("1,43 MB");
    expect(formatSize("fr", 1536)).toBe("1,5 KB");
    expect(formatSize("ru", 0)).toBe("0 Bytes");
    expect(formatSize("en", 1_073_741_824)).toBe("1 GB");
  });
});

describe("lookupTranslation", () => {
  const tables = {
    en: { a: { b: "English b", c: "English c", d: "" }, s: { menu: { about: "About" } } },
    xx: { a: { b: "", c: "Own c" } },
  };

  it.each([
    ["xx", "a.c", "Own c"],
    ["xx", "a.b", "English b"], // empty in the current table
    ["xx", "s.menu.about", "About"], // missing in the current table
    ["zz", "a.c", "English c"], // a code without a table reads English
    ["xx", "a.d", "a.d"], // empty in English too
    ["xx", "no.such.key", "no.such.key"],
    ["en", "s.menu", "s.menu"], // a section is not a text
    ["en", "a.b.deeper", "a.b.deeper"],
    ["en", "", ""],
  ])("%s %s gives %s", (code, key, text) => {
    expect(lookupTranslation(code, key, tables)).toBe(text);
  });

  it("leaves placeholders to the caller, who fills the first occurrence", () => {
    const text = lookupTranslation("en", "import_screen.found_files");
    expect(text).toBe("Found {count} MBOX file(s) on your system:");
    expect(fillPlaceholders(text, { count: 3 })).toBe("Found 3 MBOX file(s) on your system:");
    expect(fillPlaceholders("{count} and {count}", { count: "$&" })).toBe("$& and {count}");
  });
});
