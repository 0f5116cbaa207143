import { LanguageProvider } from "../i18n";
import { AppProvider } from "../state";
import { ThemeProvider } from "../theme";
import App from "./App";
import { CloseConfirmationProvider } from "./CloseConfirmationProvider";

// The context stack, outermost first.
export function Root() {
  return (
    <ThemeProvider>
      <LanguageProvider>
        <AppProvider>
          <CloseConfirmationProvider>
            <App />
          </CloseConfirmationProvider>
        </AppProvider>
      </LanguageProvider>
    </ThemeProvider>
  );
}
