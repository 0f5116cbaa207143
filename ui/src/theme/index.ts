export { THEME_STORAGE_KEY, ThemeProvider, useTheme, type ThemeContextValue } from "./ThemeProvider";
