// The file tab: options, filters, the output folder, the run and what it gave.
import { CircleCheck as CheckCircle, CircleX as XCircle, RefreshCw } from "lucide-react";
import type { ReactNode } from "react";
import { useLanguage } from "../../i18n";
import { openDialog } from "../../native";
import { useApp } from "../../state";
import type { ExportOptions } from "../../state/types";
import { DateField } from "../../components/DateField";
import { useRevealWhen } from "../../components/reveal";
import { dateRangeInvalid, formatCode, parseMaxSize, readyFiles, shouldMerge } from "./formats";
import { progressView } from "./progressText";
import type { ConversionResult, FileExport } from "./useFileExport";

// Fixed English, as the merge's other texts.
export const MERGE_TAKES_NO_OPTIONS =
  "A merge joins the MBOX files as they are: the conversion options and the date filter do not apply to it.";

function Check({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className={`flex items-center gap-2 text-sm text-gray-800 dark:text-gray-200 ${disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer"}`}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function Box({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="rounded-lg border border-gray-200 bg-white p-4 dark:border-gray-700 dark:bg-gray-800">
      <h3 className="mb-3 text-sm font-semibold text-gray-900 dark:text-gray-100">{title}</h3>
      {children}
    </div>
  );
}

function resultText(r: ConversionResult): string {
  const reply = (r.result ?? {}) as Record<string, unknown>;
  for (const key of ["TotalConverted", "TotalExported", "Message"]) {
    const v = reply[key];
    if (v !== undefined && v !== null && v !== 0 && v !== "") return String(v);
  }
  return "Success";
}

export function ExportToFilePanel({ run }: { run: FileExport }) {
  const { t } = useLanguage();
  const { pstFiles, exportSettings, updateExportSettings } = useApp();
  const { options, filters, format, outputPath } = exportSettings;
  const busy = run.isConverting;
  const ready = readyFiles(pstFiles);
  const setOption = (key: keyof ExportOptions, value: unknown) => updateExportSettings({ options: { ...options, [key]: value } });
  const setFilters = (next: Partial<typeof filters>) => updateExportSettings({ filters: { ...filters, ...next } });
  const setDate = (which: "start" | "end", value: string) => setFilters({ dateRange: { ...filters.dateRange, [which]: value } });

  const chooseOutputDirectory = async () => {
    try {
      const folder = await openDialog({ directory: true });
      if (folder) updateExportSettings({ outputPath: Array.isArray(folder) ? folder[0] : folder });
    } catch (error) {
      console.error("Error selecting output directory:", error);
      run.setError("Failed to select output directory");
    }
  };

  // A cancelled run whose engine has not yet ended still holds the output folder.
  const cannotStart = !format || !outputPath || busy || run.runActive;
  const startButton = (label: string) => (
    <button
      type="button"
      className={`btn-primary flex items-center gap-2 px-4 py-2 text-sm ${cannotStart ? "cursor-not-allowed opacity-50" : ""}`}
      disabled={cannotStart}
      onClick={run.startConversion}
    >
      <img src="/icon/conversion.svg" alt="Files" className="svg-icon h-4 w-4" />
      {label}
    </button>
  );
  const showStart = !busy && run.conversionResults.length === 0;
  const allFailed = run.conversionResults.length > 0 && run.conversionResults.every((r) => !r.success);
  const view = progressView(run.conversionProgress);
  const merging = shouldMerge(formatCode(format), ready);
  // A merge joins the files as they are: no option or filter applies to it, so none is offered.
  const fixed = busy || merging;
  const showResults = run.conversionResults.length > 0 && !run.conversionCancelled;
  const resultsBox = useRevealWhen<HTMLDivElement>(showResults);
  const errorBox = useRevealWhen<HTMLDivElement>(Boolean(run.conversionError));

  return (
    <div className="flex flex-col gap-4" data-testid="export-to-file">
      <Box title={t("conversion_screen.conversion_options")}>
        <div className="grid grid-cols-2 gap-x-6 gap-y-3">
          <div className="flex flex-col gap-3">
            <Check
              label={t("conversion_screen.include_attachments")}
              checked={options.includeAttachments ?? true}
              disabled={fixed}
              onChange={(v) => setOption("includeAttachments", v)}
            />
            <Check
              label={t("conversion_screen.migrate_without_attachments")}
              checked={options.migrateWithoutAttachments}
              disabled={fixed}
              onChange={(v) => setOption("migrateWithoutAttachments", v)}
            />
            {format === "pst" && (
              <>
                <Check
                  label={t("conversion_screen.split_resultant_pst")}
                  checked={options.splitResultantPst}
                  disabled={fixed}
                  onChange={(v) => setOption("splitResultantPst", v)}
                />
                {options.splitResultantPst && (
                  <div className="ml-6 rounded-md border border-gray-200 bg-gray-50 p-2 dark:border-gray-600 dark:bg-gray-700">
                    <label className="mb-1 block text-xs text-gray-700 dark:text-gray-300">{t("conversion_screen.max_size_mb")}</label>
                    <input
                      type="number"
                      min={1}
                      disabled={fixed}
                      className="w-full rounded border border-gray-300 bg-white px-2 py-1 text-sm dark:border-gray-600 dark:bg-gray-800 dark:text-gray-100"
                      placeholder={t("conversion_screen.enter_max_size")}
                      value={String(options.maxPstSize ?? "")}
                      onChange={(e) => setOption("maxPstSize", parseMaxSize(e.target.value))}
                    />
                  </div>
                )}
              </>
            )}
          </div>
          <div className="flex flex-col gap-3">
            <Check
              label={t("conversion_screen.remove_duplicate_messages")}
              checked={options.removeDuplicateMessages}
              disabled={fixed}
              onChange={(v) => setOption("removeDuplicateMessages", v)}
            />
            <Check
              label={t("conversion_screen.save_attachments_separately")}
              checked={options.saveAttachmentsSeparately}
              disabled={fixed}
              onChange={(v) => setOption("saveAttachmentsSeparately", v)}
            />
            {format === "pdf" && (
              <Check
                label={t("conversion_screen.create_single_pdf")}
                checked={options.createSinglePdfPerFolder}
                disabled={fixed}
                onChange={(v) => setOption("createSinglePdfPerFolder", v)}
              />
            )}
          </div>
        </div>
        {merging && (
          <p className="mt-3 text-xs text-gray-600 dark:text-gray-400" data-testid="merge-options-notice">
            {MERGE_TAKES_NO_OPTIONS}
          </p>
        )}
      </Box>

      <Box title={t("conversion_screen.filters")}>
        <Check
          label={t("conversion_screen.apply_date_filters")}
          checked={filters.useDateFilter}
          disabled={fixed}
          onChange={(v) => setFilters({ useDateFilter: v })}
        />
        <div className={`mt-3 grid grid-cols-2 gap-4 ${filters.useDateFilter ? "" : "opacity-50"}`}>
          {(["start", "end"] as const).map((which) => (
            <label key={which} className="text-xs text-gray-700 dark:text-gray-300">
              {t(which === "start" ? "conversion_screen.start_date" : "conversion_screen.end_date")}
              <DateField
                className="mt-1"
                testId={`date-${which}`}
                label={t(which === "start" ? "conversion_screen.start_date" : "conversion_screen.end_date")}
                disabled={fixed || !filters.useDateFilter}
                value={filters.dateRange[which] ?? ""}
                onChange={(v) => setDate(which, v)}
              />
            </label>
          ))}
        </div>
        {dateRangeInvalid(exportSettings) && <p className="mt-2 text-xs text-red-600">Start date must be before end date.</p>}
      </Box>

      <div>
        <label className="mb-1 block text-sm font-semibold text-gray-900 dark:text-gray-100">Output Directory</label>
        <div className="flex">
          <input
            type="text"
            readOnly
            className="min-w-0 flex-1 rounded-l-md border border-gray-300 bg-gray-50 px-3 py-2 text-sm text-gray-800 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200"
            placeholder={t("conversion_screen.select_output_directory")}
            value={outputPath}
          />
          <button
            type="button"
            disabled={busy}
            className={`btn-secondary flex items-center gap-2 rounded-l-none ${busy ? "cursor-not-allowed opacity-50" : ""}`}
            onClick={() => void chooseOutputDirectory()}
          >
            <img src="/icon/folder.svg" alt="Open Folder" className="svg-icon h-4 w-4 dark:invert dark:hue-rotate-180" />
            {t("conversion_screen.browse")}
          </button>
        </div>
      </div>

      <div className="flex flex-wrap items-center justify-center gap-3" data-testid="action-row">
        {showStart && run.resumeAvailable && (
          <button
            type="button"
            className={`btn-secondary flex items-center gap-2 px-4 py-2 text-sm ${run.resumeStarted || run.runActive ? "cursor-not-allowed opacity-50" : ""}`}
            disabled={run.resumeStarted || run.runActive}
            onClick={run.resumeFromCheckpoint}
          >
            <RefreshCw className="h-4 w-4" />
            Resume Conversion
          </button>
        )}
        {showStart && ready.length === 1 && startButton("Export File")}
        {showStart && ready.length >= 2 && startButton("Export All Files")}
        {showStart && ready.length === 0 && (
          <button type="button" className="btn-primary flex items-center gap-2 px-4 py-2 text-sm" disabled>
            <img src="/icon/conversion.svg" alt="Files" className="svg-icon h-4 w-4" />
            Start Conversion
          </button>
        )}
        {(run.conversionResults.length > 0 || run.conversionError) && !busy && (
          <button type="button" className="btn-primary px-4 py-2 text-sm" onClick={run.resetExportState}>
            Convert More Files
          </button>
        )}
      </div>

      {busy && (
        <div className="rounded-lg border border-gray-200 bg-white p-4 dark:border-gray-700 dark:bg-gray-800" data-testid="progress">
          <div className="mb-2 flex justify-between gap-3 text-sm text-gray-800 dark:text-gray-200">
            <span className="truncate" data-testid="progress-title">
              {view.title}
            </span>
            <span className="shrink-0 tabular-nums" data-testid="progress-count">
              {view.counter}
            </span>
          </div>
          <div
            className="h-1.5 w-full overflow-hidden rounded-full bg-gray-200 dark:bg-gray-700"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={view.percent === null ? undefined : Math.round(view.percent)}
            data-testid="progress-bar"
          >
            {view.percent !== null ? (
              <div className="h-1.5 rounded-full bg-blue-600 transition-all duration-300 ease-out" style={{ width: `${view.percent}%` }} />
            ) : (
              <div className="h-1.5 rounded-full bg-blue-600 animate-progress-indeterminate" />
            )}
          </div>
          <div className="mt-3 flex justify-center gap-3">
            {run.isConversionPaused ? (
              <button type="button" className="btn-primary flex items-center gap-1" onClick={() => void run.resumeActiveConversion()}>
                <RefreshCw className="h-3.5 w-3.5" />
                Resume
              </button>
            ) : (
              <button
                type="button"
                className="btn-secondary flex items-center gap-1 bg-yellow-200 hover:bg-yellow-300 dark:bg-yellow-700 dark:hover:bg-yellow-600"
                onClick={() => void run.pauseActiveConversion()}
              >
                <RefreshCw className="h-3.5 w-3.5" />
                Pause
              </button>
            )}
            <button type="button" className="btn-danger flex items-center gap-1" onClick={() => void run.cancelActiveConversion()}>
              <XCircle className="h-3.5 w-3.5" />
              {t("conversion_screen.button_cancel")}
            </button>
          </div>
        </div>
      )}

      {showResults && (
        <div
          ref={resultsBox}
          className={`rounded-lg border p-4 ${allFailed ? "border-red-200 bg-red-50 dark:border-red-800 dark:bg-red-900/20" : "border-green-200 bg-green-50 dark:border-green-800 dark:bg-green-900/20"}`}
          data-testid="results"
        >
          <div className={`mb-2 flex items-center gap-2 font-semibold ${allFailed ? "text-red-800 dark:text-red-200" : "text-green-800 dark:text-green-200"}`}>
            {allFailed ? <XCircle className="h-5 w-5" /> : <CheckCircle className="h-5 w-5" />}
            {allFailed ? "Conversion Failed" : "Conversion Completed"}
          </div>
          {run.conversionResults.map((r, i) => (
            <div key={`${r.fileName}-${i}`} className="flex justify-between gap-4 text-sm text-gray-800 dark:text-gray-200">
              <span className="truncate">{r.fileName}</span>
              {r.success ? <span>{resultText(r)}</span> : <span className="text-red-600 dark:text-red-400">Failed</span>}
            </div>
          ))}
          <p className="mt-2 text-xs text-gray-600 dark:text-gray-400">{"Files saved to: {path}".replace("{path}", outputPath)}</p>
        </div>
      )}

      {run.conversionError && (
        <div
          ref={errorBox}
          className="flex items-center gap-2 rounded-lg border border-red-200 bg-red-50 p-3 text-sm text-red-800 dark:border-red-800 dark:bg-red-900/20 dark:text-red-200"
          data-testid="error-box"
        >
          <XCircle className="h-5 w-5 flex-none" />
          {run.conversionError}
        </div>
      )}
    </div>
  );
}
