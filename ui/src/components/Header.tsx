import { CircleHelp, Menu, Moon, Sun } from "lucide-react";
import { useEffect, useRef, useState, type RefObject } from "react";
import { LANGUAGES, useLanguage } from "../i18n";
import { useTheme } from "../theme";
import { AboutModal } from "./AboutModal";
import { HelpModal } from "./HelpModal";
import { MAKER, PRODUCT_NAME } from "./maker";

const ICON_BUTTON =
  "rounded-md bg-gray-100 p-1.5 transition-colors duration-200 hover:bg-gray-200 focus:outline-none focus:ring-2 focus:ring-blue-500 focus:ring-offset-2 dark:bg-gray-700 dark:hover:bg-gray-600 dark:focus:ring-offset-gray-800";
const ICON = "h-4 w-4 text-gray-600 dark:text-gray-400";
const LIST = "absolute right-0 top-full z-50 mt-2 rounded-md bg-white py-1 shadow-lg dark:bg-gray-800";
const ENTRY = "block w-full px-4 py-2 text-left text-sm";
const ENTRY_IDLE = "text-gray-700 hover:bg-gray-100 dark:text-gray-300 dark:hover:bg-gray-700";

// Opens the privacy policy in a new browser window; a temporary link when the call gives none.
function openInNewWindow(url: string) {
  try {
    const opened = window.open(url, "_blank", "noopener,noreferrer");
    if (opened) return;
    const link = document.createElement("a");
    link.href = url;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    document.body.appendChild(link);
    link.click();
    link.remove();
  } catch {
    // Nothing to tell the user: the link simply does not open.
  }
}

// Closes a list when a mouse button is pressed anywhere outside its container.
function useOutsidePress(ref: RefObject<HTMLElement | null>, open: boolean, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [ref, open, close]);
}

export function Header() {
  const { isDark, toggleTheme } = useTheme();
  const { language, changeLanguage, t } = useLanguage();
  const [languageOpen, setLanguageOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const languageRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const closeLanguage = useRef(() => setLanguageOpen(false)).current;
  const closeMenu = useRef(() => setMenuOpen(false)).current;
  useOutsidePress(languageRef, languageOpen, closeLanguage);
  useOutsidePress(menuRef, menuOpen, closeMenu);

  const code = language.charAt(0).toUpperCase() + language.slice(1);
  const mode = isDark ? "light" : "dark";

  return (
    <>
      <header className="flex shrink-0 items-center justify-between border-b border-gray-200 bg-white px-4 py-1 dark:border-gray-700 dark:bg-gray-800">
        <div className="flex shrink-0 items-center gap-3">
          <div className="h-10 w-10 overflow-hidden rounded-lg">
            <img src="/logo.png" alt="Logo" width={40} height={40} className="h-10 w-10" draggable={false} />
          </div>
          <div>
            <h1 className="text-lg font-semibold text-gray-900 dark:text-gray-100">{PRODUCT_NAME}</h1>
            <p className="text-xs text-gray-500 dark:text-gray-400">{t("header.subtitle")}</p>
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-2">
          <div className="relative" ref={languageRef}>
            <button
              type="button"
              className={`${ICON_BUTTON} flex items-center gap-1`}
              aria-label="Change language"
              title="Change language"
              aria-haspopup="true"
              aria-expanded={languageOpen}
              onClick={() => setLanguageOpen((open) => !open)}
            >
              <span
                aria-hidden="true"
                className="block h-4 w-4 bg-gray-600 dark:bg-gray-400"
                style={{ WebkitMask: "url(/icon/language.svg) center / contain no-repeat", mask: "url(/icon/language.svg) center / contain no-repeat" }}
              />
              <span className="text-xs font-medium text-gray-600 dark:text-gray-400">{code}</span>
            </button>
            {languageOpen && (
              <div className={`${LIST} w-32`} role="menu">
                {LANGUAGES.map((entry) => (
                  <button
                    key={entry.code}
                    type="button"
                    role="menuitem"
                    className={`${ENTRY} ${
                      entry.code === language ? "bg-blue-100 text-blue-700 dark:bg-blue-900 dark:text-blue-300" : ENTRY_IDLE
                    }`}
                    onClick={() => {
                      changeLanguage(entry.code);
                      setLanguageOpen(false);
                    }}
                  >
                    {t(entry.key)}
                  </button>
                ))}
              </div>
            )}
          </div>
          <button type="button" className={ICON_BUTTON} aria-label={`Switch to ${mode} mode`} title={`Switch to ${mode} mode`} onClick={toggleTheme}>
            {isDark ? <Sun className={ICON} /> : <Moon className={ICON} />}
          </button>
          <button type="button" className={ICON_BUTTON} aria-label="Help" title="Help" onClick={() => setHelpOpen(true)}>
            <CircleHelp className={ICON} />
          </button>
          <div className="relative" ref={menuRef}>
            <button
              type="button"
              className={ICON_BUTTON}
              aria-label="Menu"
              title="Menu"
              aria-haspopup="true"
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen((open) => !open)}
            >
              <Menu className={ICON} />
            </button>
            {menuOpen && (
              <div className={`${LIST} w-48`} role="menu">
                <button
                  type="button"
                  role="menuitem"
                  className={`${ENTRY} ${ENTRY_IDLE}`}
                  onClick={() => {
                    setMenuOpen(false);
                    setAboutOpen(true);
                  }}
                >
                  {t("header.menu.about")}
                </button>
                <button
                  type="button"
                  role="menuitem"
                  className={`${ENTRY} ${ENTRY_IDLE}`}
                  onClick={() => {
                    setMenuOpen(false);
                    openInNewWindow(MAKER.privacyPolicyUrl);
                  }}
                >
                  {t("header.menu.privacy_policy")}
                </button>
              </div>
            )}
          </div>
        </div>
      </header>
      <HelpModal isOpen={helpOpen} onClose={() => setHelpOpen(false)} />
      <AboutModal isOpen={aboutOpen} onClose={() => setAboutOpen(false)} />
    </>
  );
}
