// The eight target formats, two a row.
import { useLanguage } from "../../i18n";
import { useApp } from "../../state";
import { EXPORT_FORMATS } from "./formats";

export function FormatCards({ disabled }: { disabled: boolean }) {
  const { t } = useLanguage();
  const { exportSettings, updateExportSettings } = useApp();
  const select = (id: string) => !disabled && updateExportSettings({ format: id });
  return (
    <div>
      <h3 className="mb-2 text-sm font-semibold text-gray-900 dark:text-gray-100">{t("conversion_screen.output_format")}</h3>
      <div className="grid grid-cols-2 gap-2" data-testid="format-cards">
        {EXPORT_FORMATS.map((f) => {
          const current = exportSettings.format === f.id;
          return (
            <label
              key={f.id}
              className={`flex cursor-pointer items-center gap-2 rounded-lg border p-2 text-sm ${
                current
                  ? "border-2 border-blue-600 bg-blue-50 dark:border-blue-400 dark:bg-blue-900/30"
                  : "border-gray-200 bg-white hover:border-blue-300 dark:border-gray-700 dark:bg-gray-800"
              } ${disabled ? "cursor-not-allowed opacity-50" : ""}`}
              onClick={() => select(f.id)}
            >
              <input
                type="radio"
                name="export-format"
                checked={current}
                disabled={disabled}
                onChange={() => select(f.id)}
                onClick={(e) => e.stopPropagation()}
              />
              <img src={f.iconPath} alt={f.name} className="svg-icon h-6 w-6" />
              <span className="font-medium text-gray-900 dark:text-gray-100">{f.name}</span>
            </label>
          );
        })}
      </div>
    </div>
  );
}
