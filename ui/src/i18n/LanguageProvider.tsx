import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { formatNumber } from "./format";
import { lookupTranslation } from "./translations";

export interface LanguageContextValue {
  language: string;
  changeLanguage: (code: string) => void;
  t: (key: string) => string;
  number: (value: number) => string;
}

const LanguageContext = createContext<LanguageContextValue | null>(null);

export const LANGUAGE_STORAGE_KEY = "language";

function storedLanguage(): string {
  try {
    return localStorage.getItem(LANGUAGE_STORAGE_KEY) ?? "en";
  } catch {
    return "en";
  }
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [language, setLanguage] = useState(storedLanguage);

  useEffect(() => {
    try {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    } catch (error) {
      console.warn("Could not store the language:", error);
    }
    document.documentElement.lang = language;
  }, [language]);

  const t = useCallback((key: string) => lookupTranslation(language, key), [language]);
  const value = useMemo(
    () => ({
      language,
      changeLanguage: setLanguage,
      t,
      number: (n: number) => formatNumber(language, n),
    }),
    [language, t],
  );
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  const value = useContext(LanguageContext);
  if (!value) throw new Error("useLanguage must be used within a LanguageProvider");
  return value;
}
