// The Import step: gather mailbox files by dialog, folder, drop or detection.
import { Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { WizardFooter } from "../../components/WizardFooter";
import { useLanguage } from "../../i18n";
import { listenDragDrop } from "../../native";
import { useApp } from "../../state";
import { hasReadyFile } from "./candidates";
import { resizedHeight } from "./detection";
import { DetectionPanel, ResizeHandle } from "./DetectionPanel";
import { ImportedFilesTable } from "./ImportedFilesTable";
import { useDetection } from "./useDetection";
import { useImportFiles } from "./useImportFiles";

export function AddMboxScreen() {
  const { t } = useLanguage();
  const { pstFiles } = useApp();
  const [isDetectMode, setDetectMode] = useState(false);
  const [isDragging, setDragging] = useState(false);
  const files = useImportFiles(setDragging);
  const detection = useDetection(files.addFiles);
  const { setFoundListHeight, foundListHeight } = detection;

  const drop = useRef(files.handleDrop);
  drop.current = files.handleDrop;
  useEffect(() => {
    let remove: (() => void) | null = null;
    let left = false;
    listenDragDrop({
      onOver: () => setDragging(true),
      onLeave: () => setDragging(false),
      onDrop: (payload) => {
        console.log("File dropped:", payload);
        void drop.current(payload.paths);
      },
    }).then(
      (unlisten) => (left ? unlisten() : (remove = unlisten)),
      (error) => console.error("Error setting up drag-drop listeners:", error),
    );
    return () => {
      left = true;
      remove?.();
    };
  }, []);

  const startResize = useCallback(
    (startY: number) => {
      const startHeight = foundListHeight;
      const move = (e: MouseEvent) => setFoundListHeight(resizedHeight(startHeight, startY, e.clientY));
      const up = () => {
        window.removeEventListener("mousemove", move);
        window.removeEventListener("mouseup", up);
      };
      window.addEventListener("mousemove", move);
      window.addEventListener("mouseup", up);
    },
    [foundListHeight, setFoundListHeight],
  );

  const hasFiles = pstFiles.length > 0;
  const removeAll = () => pstFiles.forEach((f) => files.removeFile(f.id));

  return (
    <div className="relative flex h-full flex-col bg-white dark:bg-gray-900" data-testid="import-screen">
      {isDragging && (
        <div
          className="absolute inset-0 z-40 flex flex-col items-center justify-center border-4 border-dashed border-blue-500 bg-blue-500/20 text-center"
          data-testid="drop-overlay"
        >
          <img src="/icon/upload.svg" alt="Drag and Drop Icon" className="svg-icon mb-3 h-16 w-16" />
          <h2 className="text-xl font-semibold text-blue-700 dark:text-blue-300">{t("import_screen.drop_pst_files")}</h2>
          <p className="text-sm text-blue-700 dark:text-blue-300">{t("import_screen.release_to_import")}</p>
        </div>
      )}

      <div className="flex items-center justify-between border-b border-gray-200 px-4 py-2 dark:border-gray-700">
        <div className="flex items-center gap-4 text-xs text-gray-800 dark:text-gray-200">
          <label className="flex cursor-pointer items-center gap-1.5">
            <input type="checkbox" checked={!isDetectMode} onChange={(e) => setDetectMode(!e.target.checked)} />
            {t("import_screen.manual_import")}
          </label>
          <label className="flex cursor-pointer items-center gap-1.5">
            <input type="checkbox" checked={isDetectMode} onChange={(e) => setDetectMode(e.target.checked)} />
            {t("import_screen.detect_configured")}
            {!isDetectMode && detection.foundFiles.length > 0 && (
              <span className="rounded-full bg-blue-100 px-2 py-0.5 text-[0.7rem] font-medium leading-none text-blue-800 dark:bg-blue-900 dark:text-blue-200" data-testid="found-badge">
                {detection.foundFiles.length} {t("import_screen.file_found")}
              </span>
            )}
          </label>
        </div>
        <div className="flex items-center gap-1 text-xs text-gray-500 dark:text-gray-400">
          <img src="/icon/upload.svg" alt="" className="svg-icon h-3 w-3" />
          {t("import_screen.drag_drop_hint")}
        </div>
      </div>

      {!isDetectMode && (
        <div className={`flex flex-col items-center gap-2 py-4 ${isDragging ? "bg-blue-50 dark:bg-blue-900/20" : ""}`}>
          <div className="flex items-center justify-center gap-3">
            <button
              type="button"
              className="btn-primary flex items-center gap-2"
              disabled={files.isPicking}
              onClick={() => void files.chooseFiles()}
            >
              <img src="/icon/file.svg" alt="Upload Icon" className="svg-icon h-4 w-4" />
              {files.isPicking ? t("import_screen.processing") : t("import_screen.import_files")}
            </button>
            <button
              type="button"
              className="btn-secondary flex items-center gap-2"
              disabled={files.isPicking}
              onClick={() => void files.chooseFolder()}
            >
              <img src="/icon/folder.svg" alt="Folder Plus Icon" className="svg-icon h-4 w-4 dark:invert dark:hue-rotate-180" />
              {files.isPicking ? t("import_screen.processing") : t("import_screen.add_folder")}
            </button>
          </div>
          {isDragging && <p className="text-xs text-blue-600 dark:text-blue-400">{t("import_screen.drop_to_import")}</p>}
        </div>
      )}

      {isDetectMode && (
        <>
          <DetectionPanel detection={detection} isDragging={isDragging} />
          {hasFiles && <ResizeHandle onPress={startResize} />}
        </>
      )}

      {hasFiles && (
        <div className="px-4 pb-1 pt-2">
          <div className="flex items-center justify-between">
            <h3 className="text-sm font-semibold text-gray-900 dark:text-gray-100">
              {t("import_screen.imported_files").replace("{count}", String(pstFiles.length))}
            </h3>
            <button type="button" className="btn-danger flex items-center gap-1" onClick={removeAll}>
              <Trash2 className="h-3.5 w-3.5" />
              {t("import_screen.remove_all")}
            </button>
          </div>
          {isDragging && <p className="text-xs text-blue-600 dark:text-blue-400">{t("import_screen.drop_to_add_more")}</p>}
        </div>
      )}

      {!hasFiles && !isDetectMode && (
        <div className="flex flex-1 items-center justify-center px-4">
          <div
            className={`w-full max-w-xl rounded-lg p-14 text-center ${isDragging ? "" : "border-2 border-dashed border-gray-300 bg-gray-50 dark:border-gray-600 dark:bg-gray-800"}`}
            data-testid="empty-state"
          >
            {!isDragging && <img src="/icon/upload.svg" alt="" className="svg-icon mx-auto mb-3 h-12 w-12" />}
            <h3 className="text-base font-semibold text-gray-800 dark:text-gray-200">{isDragging ? " " : t("import_screen.no_files_imported")}</h3>
            <p className="text-xs text-gray-500 dark:text-gray-400">{isDragging ? " " : t("import_screen.drag_drop_or_use_buttons")}</p>
          </div>
        </div>
      )}

      {hasFiles ? <ImportedFilesTable files={pstFiles} onRemove={files.removeFile} /> : isDetectMode && <div className="flex-1" />}

      <WizardFooter
        currentStep={1}
        labelSection="import_screen"
        previousEnabled={false}
        nextTarget="explorer"
        nextEnabled={hasReadyFile(pstFiles)}
      />
    </div>
  );
}
