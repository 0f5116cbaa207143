import { useLanguage } from "../../i18n";

// The step's heading; the screen itself is built on top of it.
export function ConvertScreen() {
  const { t } = useLanguage();
  return (
    <div className="flex h-full items-start p-6">
      <h2 className="text-2xl font-semibold text-gray-900 dark:text-gray-100">{t("import_screen.convert")}</h2>
    </div>
  );
}
