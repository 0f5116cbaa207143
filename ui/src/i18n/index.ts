export { LanguageProvider, useLanguage, type LanguageContextValue } from "./LanguageProvider";
export { LANGUAGES, TRANSLATIONS, fillPlaceholders, lookupTranslation } from "./translations";
export type { StringSection, StringTable } from "./types";
export { formatNumber } from "./format";
