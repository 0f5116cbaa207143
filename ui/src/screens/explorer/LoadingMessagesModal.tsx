// The modal over the window while a folder with content loads.
import { AlertCircle } from "lucide-react";
import { useLanguage } from "../../i18n";
import { percentOf, type FolderLoadProgress } from "./folderLoad";
import { Spinner } from "./Spinner";

export function LoadingMessagesModal({
  progress,
  warning,
  onCancel,
}: {
  progress: FolderLoadProgress;
  warning: string | null;
  onCancel: () => void;
}) {
  const { t } = useLanguage();
  const known = progress.total > 0;
  const percent = known ? percentOf(progress.current, progress.total) : 0;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50" data-testid="loading-modal">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="loading-messages-title"
        className="flex w-80 flex-col items-center gap-3 rounded-lg bg-white p-6 text-center shadow-xl dark:bg-gray-800"
      >
        <Spinner size={24} />
        <h2 id="loading-messages-title" className="text-lg font-semibold text-gray-900 dark:text-gray-100">
          {t("explorer_screen.loading_messages")}
        </h2>
        <p className="text-sm text-gray-600 dark:text-gray-300" data-testid="loading-message">
          {progress.message || t("explorer_screen.loading_please_wait")}
        </p>
        {warning && (
          <div className="flex w-full items-start gap-2 rounded border border-yellow-300 bg-yellow-50 p-2 text-left text-xs text-yellow-800 dark:border-yellow-700 dark:bg-yellow-900/40 dark:text-yellow-200">
            <AlertCircle size={16} className="shrink-0" />
            <span>{warning}</span>
          </div>
        )}
        <div className="flex w-full justify-between text-xs text-gray-600 dark:text-gray-300" data-testid="loading-counter">
          <span>{known ? `${progress.current} / ${progress.total}` : `${progress.current} items`}</span>
          <span>{known ? `${percent}%` : ""}</span>
        </div>
        <div className="h-1.5 w-full overflow-hidden rounded-full bg-gray-200 dark:bg-gray-700">
          {known ? (
            <div className="h-full rounded-full bg-blue-500 transition-[width] duration-300" style={{ width: `${percent}%` }} />
          ) : (
            <div className="animate-progress-indeterminate h-full w-full rounded-full bg-blue-500" />
          )}
        </div>
        <button
          type="button"
          onClick={onCancel}
          className="mt-1 rounded bg-red-600 px-4 py-1.5 text-sm font-medium text-white hover:bg-red-700"
        >
          {t("explorer_screen.cancel")}
        </button>
      </div>
    </div>
  );
}
