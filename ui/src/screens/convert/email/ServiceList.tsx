// The left column's choice of mail service.
import { useLanguage } from "../../../i18n";
import { EMAIL_SERVICES } from "./services";
import type { EmailExport } from "./useEmailExport";

export function ServiceList({ email }: { email: EmailExport }) {
  const { t } = useLanguage();
  const disabled = email.isSending;
  return (
    <div className="rounded-lg border border-gray-200 p-3 dark:border-gray-700" data-testid="email-services">
      <h3 className="mb-2 text-sm font-semibold text-gray-900 dark:text-gray-100">{t("conversion_screen.email_service")}</h3>
      <div className="flex flex-col gap-2">
        {EMAIL_SERVICES.map((s) => {
          const chosen = email.selectedService === s.id;
          return (
            <label
              key={s.id}
              data-testid={`service-${s.id}`}
              className={`flex items-center gap-3 rounded-lg border p-2.5 ${
                chosen ? "border-blue-600 bg-blue-50 dark:bg-blue-900/30" : "border-gray-200 hover:bg-gray-50 dark:border-gray-700 dark:hover:bg-gray-800"
              } ${disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer"}`}
            >
              <input
                type="radio"
                name="email-service"
                checked={chosen}
                disabled={disabled}
                onChange={() => email.selectService(s.id)}
                className="h-4 w-4 shrink-0 cursor-pointer appearance-none rounded-full border border-gray-400 bg-white checked:border-[5px] checked:border-blue-600 disabled:cursor-not-allowed dark:border-gray-500 dark:bg-gray-800 dark:checked:border-blue-500"
              />
              <img src={s.iconPath} alt="" className="h-8 w-8" />
              <span className="min-w-0">
                <span className="block text-sm font-bold text-gray-900 dark:text-gray-100">{s.name}</span>
                <span className="block text-xs text-gray-500 dark:text-gray-400">{s.description}</span>
              </span>
            </label>
          );
        })}
      </div>
    </div>
  );
}
