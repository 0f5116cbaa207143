// Detection mode's body: mail files found in well-known folders, filtered, ticked, imported.
import { CheckSquare, Database, FolderOpen, RefreshCw, Search, X } from "lucide-react";
import { useLanguage } from "../../i18n";
import { formatFileSize } from "../../native";
import { filterFound, scanPercent } from "./detection";
import type { Detection } from "./useDetection";

export function DetectionPanel({ detection, isDragging }: { detection: Detection; isDragging: boolean }) {
  const { t } = useLanguage();
  const d = detection;
  const shown = filterFound(d.foundFiles, d.searchText);

  if (d.isDetecting && d.foundFiles.length === 0) {
    const { current, total, message } = d.detectionProgress;
    const percent = scanPercent(current, total);
    return (
      <div className="flex flex-col items-center justify-center gap-3 py-10 text-center" data-testid="detection-waiting">
        <div className="relative h-12 w-12">
          <div className="h-12 w-12 animate-spin rounded-full border-4 border-blue-200 border-t-blue-600 dark:border-blue-900 dark:border-t-blue-400" />
          <Database className="absolute left-1/2 top-1/2 h-5 w-5 -translate-x-1/2 -translate-y-1/2 text-blue-600 dark:text-blue-400" />
        </div>
        <p className="text-sm font-medium text-gray-800 dark:text-gray-200">{t("import_screen.detecting_files")}</p>
        {total > 0 && (
          <div className="w-64 text-left text-xs text-gray-600 dark:text-gray-400">
            <div className="mb-1 flex justify-between">
              <span>
                Scanning {current} of {total} locations
              </span>
              <span>{percent}%</span>
            </div>
            <div className="h-2 w-full overflow-hidden rounded-full bg-gray-200 dark:bg-gray-700">
              <div className="h-2 rounded-full bg-blue-600 transition-all" style={{ width: `${(current / total) * 100}%` }} />
            </div>
            {message && <p className="mt-1 truncate">{message}</p>}
          </div>
        )}
        <p className="text-xs text-gray-500 dark:text-gray-400">Please wait while we scan for configured Outlook PST files...</p>
        <button type="button" className="btn-danger" onClick={() => void d.cancelDetection()}>
          Cancel Detection
        </button>
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-2 px-4 py-3" data-testid="detection-panel">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div className="flex items-center gap-2">
          <h3 className="text-sm font-semibold text-gray-900 dark:text-gray-100">{t("import_screen.detect_outlook")}</h3>
          {d.isDetecting && (
            <span className="flex items-center gap-1 text-xs text-blue-600 dark:text-blue-400">
              <span className="h-3 w-3 animate-spin rounded-full border-2 border-blue-200 border-t-blue-600" />
              {t("import_screen.detecting")}
            </span>
          )}
        </div>
        <div className="flex flex-wrap items-center gap-2">
          {d.foundFiles.length > 0 && (
            <label className="flex items-center gap-1 rounded-md border border-gray-300 bg-white px-2 py-1 dark:border-gray-600 dark:bg-gray-800">
              <Search className="h-3.5 w-3.5 text-gray-400" />
              <input
                type="text"
                className="w-56 bg-transparent text-xs text-gray-900 outline-none dark:text-gray-100"
                placeholder={t("import_screen.search_files")}
                value={d.searchText}
                onChange={(e) => d.setSearchText(e.target.value)}
              />
            </label>
          )}
          <button
            type="button"
            className={`btn-secondary flex items-center gap-1 ${d.isDetecting ? "cursor-not-allowed opacity-50" : ""}`}
            disabled={d.isDetecting}
            onClick={() => void d.runDetection()}
          >
            <RefreshCw className={`h-3.5 w-3.5 ${d.isDetecting ? "animate-spin" : ""}`} />
            {d.isDetecting ? t("import_screen.detecting") : t("import_screen.detect_files")}
          </button>
          {!d.isDetecting && d.foundFiles.length > 0 && (
            <button type="button" className="btn-secondary flex items-center gap-1" title="Clear cache and re-scan" onClick={() => void d.rescanDetection()}>
              <RefreshCw className="h-3.5 w-3.5" />
              Rescan
            </button>
          )}
          {d.isDetecting && (
            <button type="button" className="btn-danger flex items-center gap-1" onClick={() => void d.cancelDetection()}>
              <X className="h-3.5 w-3.5" />
              Cancel
            </button>
          )}
          {d.foundFiles.length > 0 && (
            <>
              <button type="button" className="btn-secondary flex items-center gap-1" onClick={d.selectAllFound}>
                <CheckSquare className="h-3.5 w-3.5" />
                {t("import_screen.select_all")}
              </button>
              <button type="button" className="btn-danger flex items-center gap-1" onClick={d.clearFoundSelection}>
                <X className="h-3.5 w-3.5" />
                {t("import_screen.clear")}
              </button>
              <button
                type="button"
                className={`btn-primary flex items-center gap-1 ${d.selectedPaths.length === 0 ? "cursor-not-allowed opacity-50" : ""}`}
                disabled={d.selectedPaths.length === 0}
                onClick={d.importSelectedFiles}
              >
                <FolderOpen className="h-3.5 w-3.5" />
                {t("import_screen.import_selected")} ({d.selectedPaths.length})
              </button>
            </>
          )}
        </div>
      </div>
      {isDragging && <p className="text-center text-xs text-blue-600 dark:text-blue-400">{t("import_screen.drop_to_import")}</p>}
      {d.foundFiles.length > 0 ? (
        <>
          <p className="text-xs text-gray-600 dark:text-gray-400">
            {t("import_screen.found_files").replace("{count}", String(shown.length))}
            {d.searchText !== "" && <> {t("import_screen.filtered_from").replace("{total}", String(d.foundFiles.length))}</>}
          </p>
          <div
            className="overflow-y-auto rounded-md border border-gray-200 dark:border-gray-700"
            style={{ height: `${d.foundListHeight}px` }}
            data-testid="found-list"
          >
            <table className="w-full text-left text-xs">
              <thead className="sticky top-0 bg-gray-50 text-gray-600 dark:bg-gray-800 dark:text-gray-300">
                <tr>
                  <th className="px-3 py-2 font-medium">{t("import_screen.select")}</th>
                  <th className="px-3 py-2 font-medium">{t("import_screen.file")}</th>
                  <th className="px-3 py-2 font-medium">{t("import_screen.path")}</th>
                  <th className="px-3 py-2 font-medium">{t("import_screen.size")}</th>
                </tr>
              </thead>
              <tbody>
                {shown.map((f) => (
                  <tr
                    key={f.path}
                    className="cursor-pointer border-t border-gray-100 text-gray-800 hover:bg-blue-50 dark:border-gray-700 dark:text-gray-200 dark:hover:bg-gray-700"
                    onClick={() => d.toggleFoundSelection(f.path)}
                  >
                    <td className="px-3 py-1.5">
                      <input
                        type="checkbox"
                        checked={d.selectedPaths.includes(f.path)}
                        onClick={(e) => e.stopPropagation()}
                        onChange={() => d.toggleFoundSelection(f.path)}
                      />
                    </td>
                    <td className="px-3 py-1.5">{f.name}</td>
                    <td className="px-3 py-1.5">
                      <span className="block max-w-[20rem] truncate" title={f.path}>
                        {f.path}
                      </span>
                    </td>
                    <td className="px-3 py-1.5">{f.size ? formatFileSize(f.size) : "N/A"}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      ) : (
        <div className="py-6 text-center">
          <p className="text-sm text-gray-700 dark:text-gray-300">{t("import_screen.no_outlook_files_found")}</p>
          <p className="text-xs text-gray-500 dark:text-gray-400">{t("import_screen.ensure_outlook_installed")}</p>
        </div>
      )}
    </div>
  );
}

// The strip between the panel and the imported list that sets the found list's height.
export function ResizeHandle({ onPress }: { onPress: (clientY: number) => void }) {
  return (
    <div
      className="group flex h-2 cursor-row-resize items-center justify-center hover:bg-blue-100 dark:hover:bg-blue-900/40"
      data-testid="resize-handle"
      onMouseDown={(e) => {
        e.preventDefault();
        onPress(e.clientY);
      }}
    >
      <div className="h-0.5 w-10 rounded bg-gray-300 group-hover:bg-blue-500 dark:bg-gray-600" />
    </div>
  );
}
