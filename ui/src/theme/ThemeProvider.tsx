import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

export interface ThemeContextValue {
  isDark: boolean;
  toggleTheme: () => void;
  theme: "dark" | "light";
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export const THEME_STORAGE_KEY = "theme";

// The stored choice; the system's own preference is not consulted.
function storedIsDark(): boolean {
  try {
    return localStorage.getItem(THEME_STORAGE_KEY) === "dark";
  } catch {
    return false;
  }
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [isDark, setIsDark] = useState(storedIsDark);
  const theme = isDark ? "dark" : "light";

  useEffect(() => {
    try {
      localStorage.setItem(THEME_STORAGE_KEY, theme);
    } catch (error) {
      console.warn("Could not store the theme:", error);
    }
    document.documentElement.classList.toggle("dark", isDark);
  }, [isDark, theme]);

  const toggleTheme = useCallback(() => setIsDark((dark) => !dark), []);
  const value = useMemo<ThemeContextValue>(() => ({ isDark, toggleTheme, theme }), [isDark, toggleTheme, theme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within a ThemeProvider");
  return value;
}
