import { describe, expect, it } from "vitest";
import { LANGUAGES, SAME_AS_ENGLISH, TRANSLATIONS, fillPlaceholders, lookupTranslation } from "./translations";
import type { StringSection } from "./types";

// Texts by dotted key.
function flatten(section: StringSection, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, entry] of Object.entries(section)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof entry === "string") out.set(key, entry);
    else for (const [k, v] of flatten(entry, key)) out.set(k, v);
  }
  return out;
}

const tableKeys = (code: string) => flatten(TRANSLATIONS[code]);

const placeholders = (text: string) => (text.match(/\{[a-z]+\}/g) ?? []).sort();
const english = tableKeys("en");

describe("string tables", () => {
  it("hold the seven languages in order, English with 303 keys in six sections", () => {
    expect(Object.keys(TRANSLATIONS)).toEqual(["en", "es", "fr", "de", "it", "ru", "nl"]);
    expect(LANGUAGES.map((l) => l.code)).toEqual(Object.keys(TRANSLATIONS));
    expect(english.size).toBe(303);
    const counts: Record<string, number> = {};
    for (const key of english.keys()) counts[key.split(".")[0]] = (counts[key.split(".")[0]] ?? 0) + 1;
    expect(counts).toEqual({ header: 14, import_screen: 49, explorer_screen: 62, conversion_screen: 163, about: 11, close_confirmation: 4 });
    expect(english.get("explorer_screen.attachments_count")).toBe("{count} Attachments");
  });

  it.each([
    ["es", 301, ["conversion_screen.folder_name_exact", "conversion_screen.select_common_folder"]],
    ["fr", 301, ["conversion_screen.folder_name_exact", "conversion_screen.select_common_folder"]],
    ["de", 300, ["conversion_screen.folder_name_exact", "conversion_screen.select_common_folder", "import_screen.manual_import"]],
    ["it", 300, ["conversion_screen.folder_name_exact", "conversion_screen.select_common_folder", "import_screen.manual_import"]],
    ["ru", 300, ["conversion_screen.folder_name_exact", "conversion_screen.select_common_folder", "import_screen.manual_import"]],
    ["nl", 300, ["conversion_screen.folder_name_exact", "conversion_screen.select_common_folder", "import_screen.manual_import"]],
  ])("%s holds %i keys, lacking %j", (code, count, lacking) => {
    const table = tableKeys(code);
    expect(table.size).toBe(count);
    expect([...english.keys()].filter((key) => !table.has(key)).sort()).toEqual(lacking.sort());
  });

  it.each(Object.keys(TRANSLATIONS))("%s holds only English keys, non-empty, with the same placeholders", (code) => {
    const table = tableKeys(code);
    expect([...table.keys()].filter((key) => !english.has(key))).toEqual([]);
    for (const [key, text] of table) {
      expect(text.trim(), `${code} ${key}`).not.toBe("");
      expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(english.get(key)!));
    }
  });

  it.each(Object.keys(TRANSLATIONS).filter((c) => c !== "en"))("%s shows no English text unless it is marked as the same word", (code) => {
    const marked = new Set([...SAME_AS_ENGLISH.all, ...(SAME_AS_ENGLISH[code] ?? [])]);
    const english = tableKeys("en");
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
    expect(lookupTranslation("ru", "conversion_screen.create_single_pdf")).toBe("Create Single PDF");
    // A key the table lacks shows the English text.
    for (const code of ["de", "it", "ru", "nl"]) expect(lookupTranslation(code, "import_screen.manual_import")).toBe("Manual Import");
    expect(lookupTranslation("es", "import_screen.manual_import")).not.toBe("Manual Import");
    expect(lookupTranslation("fr", "conversion_screen.folder_name_exact")).toBe(lookupTranslation("en", "conversion_screen.folder_name_exact"));
  });

  it("name every language in itself, except English in the German table", () => {
    const own = ["English", "Español", "Français", "Deutsch", "Italiano", "Русский", "Nederlands"];
    for (const code of Object.keys(TRANSLATIONS)) {
      const names = LANGUAGES.map((l) => lookupTranslation(code, l.key));
      expect(names).toEqual(code === "de" ? ["Englisch", ...own.slice(1)] : own);
    }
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
