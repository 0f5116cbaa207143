// What a download or copy did, in the page: the file and the folder it went to, with a
// way to open that folder.
import { CheckCircle, FolderOpen, Info, X, XCircle } from "lucide-react";
import { useState } from "react";
import { useLanguage } from "../../i18n";
import { failureText } from "../../native";
import { revealInFolder } from "../../native/system";
import type { ActionNotice } from "./attachmentActions";

const folderOf = (path: string) => {
  const cut = path.lastIndexOf("/");
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? "/" : "";
};

export function ActionNoticeBar({ notice, onClose }: { notice: ActionNotice; onClose: () => void }) {
  const { t } = useLanguage();
  const [openError, setOpenError] = useState<string | null>(null);
  let icon;
  let text: string;
  let tone: string;
  if (notice.kind === "saved") {
    const folder = folderOf(notice.path);
    icon = <CheckCircle size={16} className="shrink-0 text-green-600 dark:text-green-400" />;
    text = (folder ? t("explorer_screen.saved_in_folder") : t("explorer_screen.saved_file"))
      .replace("{file}", notice.name)
      .replace("{folder}", folder);
    tone = "border-green-200 bg-green-50 text-green-900 dark:border-green-800 dark:bg-green-900/30 dark:text-green-100";
  } else {
    icon =
      notice.kind === "error" ? (
        <XCircle size={16} className="shrink-0 text-red-600 dark:text-red-400" />
      ) : (
        <Info size={16} className="shrink-0 text-blue-600 dark:text-blue-400" />
      );
    text = notice.detail ? `${t(notice.key)} ${notice.detail}` : t(notice.key);
    tone =
      notice.kind === "error"
        ? "border-red-200 bg-red-50 text-red-900 dark:border-red-800 dark:bg-red-900/30 dark:text-red-100"
        : "border-blue-200 bg-blue-50 text-blue-900 dark:border-blue-800 dark:bg-blue-900/30 dark:text-blue-100";
  }
  return (
    <div
      role={notice.kind === "error" ? "alert" : "status"}
      data-testid="action-notice"
      className={`fixed bottom-4 left-1/2 z-[60] flex max-w-[90vw] -translate-x-1/2 items-center gap-3 rounded-lg border px-4 py-2 text-sm shadow-lg ${tone}`}
    >
      {icon}
      <span className="min-w-0 break-words" data-testid="action-notice-text">
        {text}
        {openError && <span className="block text-xs text-red-700 dark:text-red-300">{openError}</span>}
      </span>
      {notice.kind === "saved" && notice.path && (
        <button
          type="button"
          className="flex shrink-0 items-center gap-1 rounded border border-current px-2 py-0.5 text-xs font-medium hover:bg-white/40"
          onClick={() => {
            setOpenError(null);
            revealInFolder(notice.path).catch((error) => setOpenError(`${t("explorer_screen.open_folder_failed")} ${failureText(error)}`));
          }}
        >
          <FolderOpen size={14} />
          {t("explorer_screen.open_folder")}
        </button>
      )}
      <button type="button" aria-label={t("dialogs.close")} onClick={onClose} className="shrink-0 rounded p-0.5 hover:bg-white/40">
        <X size={14} />
      </button>
    </div>
  );
}
