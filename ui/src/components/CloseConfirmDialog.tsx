import { useLanguage } from "../i18n";
import { openUrl } from "../native/system";
import { DialogVeil } from "./DialogVeil";
import { MAKER } from "./maker";

// Time between opening the product page and ending the program, so the browser gets the address.
export const CLOSE_DELAY_MS = 500;

export function CloseConfirmDialog({
  isOpen,
  onConfirm,
  onCancel,
}: {
  isOpen: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const { t } = useLanguage();
  if (!isOpen) return null;

  const close = () => {
    openUrl(MAKER.productPageUrl).then(
      () => setTimeout(onConfirm, CLOSE_DELAY_MS),
      (error) => {
        console.error("Failed to open URL:", error);
        onConfirm();
      },
    );
  };

  return (
    <DialogVeil onDismiss={onCancel} label={t("close_confirmation.title")}>
      <div className="mx-2 w-full max-w-sm rounded-lg bg-white p-3 text-center shadow-2xl dark:border-2 dark:border-gray-200 dark:bg-gray-800">
        <div className="mx-auto flex h-10 w-10 items-center justify-center rounded-full bg-red-100 dark:bg-red-900/30">
          <img src="/icon/close.svg" alt="" aria-hidden="true" width={40} height={40} className="svg-icon h-10 w-10" />
        </div>
        <h2 className="mt-2 text-2xl font-bold text-gray-900 dark:text-white">{t("close_confirmation.title")}</h2>
        <p className="mt-2 text-gray-600 dark:text-gray-400">{t("close_confirmation.message")}</p>
        <div className="mt-6 flex justify-end gap-3">
          <button
            type="button"
            onClick={onCancel}
            className="rounded-lg bg-gray-200 px-4 py-2 font-medium text-gray-900 transition-all duration-150 hover:bg-gray-300 dark:bg-gray-700 dark:text-white dark:hover:bg-gray-600"
          >
            {t("close_confirmation.cancel")}
          </button>
          <button
            type="button"
            onClick={close}
            className="rounded-lg bg-red-600 px-4 py-2 font-medium text-white shadow-lg transition-all duration-150 hover:bg-red-700 hover:shadow-xl"
          >
            {t("close_confirmation.close")}
          </button>
        </div>
      </div>
    </DialogVeil>
  );
}
