// The imported mailboxes with their validation status.
import { AlertCircle, CheckSquare, FileText, Trash2 } from "lucide-react";
import { useLanguage } from "../../i18n";
import { formatFileSize } from "../../native";
import { folderCount } from "./candidates";
import type { ImportedFile } from "../../state/types";

function StatusMark({ status }: { status: string }) {
  if (status === "validating")
    return (
      <svg className="h-4 w-4 flex-none animate-spin text-blue-600" viewBox="0 0 16 16" fill="none" aria-hidden>
        <path d="M2 5V12a2 2 0 0 0 2 2h8a2 2 0 0 0 2-2V5" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
      </svg>
    );
  if (status === "ready") return <CheckSquare className="h-4 w-4 flex-none text-blue-600" />;
  if (status === "error") return <AlertCircle className="h-4 w-4 flex-none text-red-600" />;
  return <FileText className="h-4 w-4 flex-none text-gray-400" />;
}

const PILL: Record<string, string> = {
  ready: "bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-200",
  error: "bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-200",
};

export function ImportedFilesTable({ files, onRemove }: { files: ImportedFile[]; onRemove: (id: string) => void }) {
  const { t } = useLanguage();
  return (
    <div className="min-h-0 flex-1 overflow-y-auto px-4" data-testid="imported-files">
      <table className="w-full text-left text-xs">
        <thead className="sticky top-0 z-10 bg-gray-50 text-gray-600 dark:bg-gray-800 dark:text-gray-300">
          <tr>
            <th className="px-3 py-2 font-medium">{t("import_screen.file")}</th>
            <th className="px-3 py-2 font-medium">{t("import_screen.status")}</th>
            <th className="px-3 py-2 font-medium">{t("import_screen.size")}</th>
            <th className="px-3 py-2 font-medium">{t("import_screen.folders")}</th>
            <th className="px-3 py-2 text-right font-medium">{t("import_screen.actions")}</th>
          </tr>
        </thead>
        <tbody>
          {files.map((f) => (
            <tr
              key={f.id}
              data-status={f.status}
              className={`border-t border-gray-100 dark:border-gray-700 ${f.status === "error" ? "bg-red-50 dark:bg-red-900/20" : ""}`}
            >
              <td className="px-3 py-2">
                <div className="flex items-start gap-2">
                  <StatusMark status={f.status} />
                  <div className="min-w-0">
                    <div className="truncate font-medium text-gray-900 dark:text-gray-100" title={f.path}>
                      {f.name}
                    </div>
                    {f.status === "error" && <div className="text-red-600 dark:text-red-400">{f.error}</div>}
                    {f.status === "validating" && (
                      <div className="text-gray-500 dark:text-gray-400">{t("import_screen.processing")}</div>
                    )}
                  </div>
                </div>
              </td>
              <td className="px-3 py-2">
                <span
                  className={`rounded-full px-2 py-0.5 font-medium ${PILL[f.status] ?? "bg-yellow-100 text-yellow-800 dark:bg-yellow-900 dark:text-yellow-200"}`}
                >
                  {f.status.charAt(0).toUpperCase() + f.status.slice(1)}
                </span>
              </td>
              <td className="px-3 py-2 text-gray-700 dark:text-gray-300">{f.size ? formatFileSize(f.size) : "N/A"}</td>
              <td className="px-3 py-2 text-gray-700 dark:text-gray-300">{folderCount(f, "N/A")}</td>
              <td className="px-3 py-2 text-right">
                <button
                  type="button"
                  aria-label="Remove"
                  className="rounded p-1 text-red-600 hover:bg-red-100 dark:text-red-400 dark:hover:bg-red-900/40"
                  onClick={() => onRemove(f.id)}
                >
                  <Trash2 className="h-4 w-4" />
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
