// Every way of adding mailboxes ends in addFiles: check the path, validate with the engine.
import { useCallback, useRef, useState } from "react";
import { fillPlaceholders, useLanguage } from "../../i18n";
import { type FileStat, explorePstFile, failureText, hasErrorValue, invoke, openDialog, stat } from "../../native";
import type { FolderTreeReply, PstFileInfo } from "../../native/types";
import { useApp } from "../../state";
import type { ImportedFile } from "../../state/types";
import {
  type ImportCandidate,
  candidateFromInfo,
  initialEntry,
  isDroppableMailbox,
  knownSize,
  lastSegment,
  makeImportId,
} from "./candidates";

export interface SkippedItem {
  name: string;
  reason: "not_mailbox" | "unreadable" | "empty_folder";
}

export interface ValidationResult {
  isValid: boolean;
  folderTree: FolderTreeReply | null;
  error: string | null;
}

export async function validateFile(path: string, fallback = "Failed to process PST file"): Promise<ValidationResult> {
  try {
    const reply = await explorePstFile(path);
    if (hasErrorValue(reply?.Error)) throw new Error(failureText(reply.Error));
    return { isValid: true, folderTree: reply, error: null };
  } catch (error) {
    return { isValid: false, folderTree: null, error: failureText(error) || fallback };
  }
}

async function sizeOf(path: string): Promise<number | null> {
  try {
    return knownSize((await stat(path)).size);
  } catch {
    return null;
  }
}

export function useImportFiles(setDragging: (dragging: boolean) => void) {
  const { t } = useLanguage();
  const { pstFiles, addPstFile, removePstFile } = useApp();
  const [isPicking, setPicking] = useState(false);
  const picking = useRef(false);

  // The list as last rendered: awaited steps read it here, never a copy taken before they waited.
  const files = useRef<ImportedFile[]>(pstFiles);
  files.current = pstFiles;
  // Ids removed while their validation ran; their result must not bring them back.
  const removed = useRef(new Set<string>());

  const remove = useCallback(
    (id: string) => {
      removed.current.add(id);
      files.current = files.current.filter((f) => f.id !== id);
      removePstFile(id);
    },
    [removePstFile],
  );

  const add = useCallback(
    (entry: ImportedFile) => {
      files.current = [...files.current.filter((f) => f.path !== entry.path), entry];
      addPstFile(entry);
    },
    [addPstFile],
  );

  const addFiles = useCallback(
    async (candidates: ImportCandidate[]) => {
      setDragging(false);
      const texts = {
        pathNotAccessible: t("import_screen.error_path_not_accessible"),
        invalidPath: t("import_screen.error_invalid_path"),
        processFailed: t("import_screen.error_process_file"),
      };
      for (const candidate of candidates) {
        const entry = initialEntry(candidate, makeImportId(candidate.name), texts);
        if (entry.status === "error") {
          add(entry);
          continue;
        }
        if (entry.size === null) entry.size = await sizeOf(entry.path);
        const earlier = files.current.find((f) => f.path === entry.path);
        if (earlier) remove(earlier.id);
        add(entry);
        const result = await validateFile(entry.path, texts.processFailed);
        if (removed.current.has(entry.id) || !files.current.some((f) => f.id === entry.id)) continue;
        // Taken out and added again, so the finished entry moves to the end of the list.
        removePstFile(entry.id);
        files.current = files.current.filter((f) => f.id !== entry.id);
        // The engine reads the size where the page's own file access may not reach.
        const measured = result.folderTree?.FileSize;
        add({
          ...entry,
          size: entry.size ?? (typeof measured === "number" ? measured : null),
          status: result.isValid ? "ready" : "error",
          error: result.error,
          folderTree: result.folderTree,
        });
      }
    },
    [add, remove, removePstFile, setDragging, t],
  );

  const pickWith = useCallback(async (body: () => Promise<void>) => {
    if (picking.current) return;
    picking.current = true;
    setPicking(true);
    try {
      await body();
    } finally {
      picking.current = false;
      setPicking(false);
    }
  }, []);

  const chooseFiles = useCallback(
    () =>
      pickWith(async () => {
        try {
          const answer = await openDialog({
            multiple: true,
            filters: [
              { name: t("import_screen.filter_mbox_files"), extensions: ["mbox", "mbx", "mb", "mailbox"] },
              // Mailboxes of mail programs often have no extension (Thunderbird's "Inbox").
              { name: t("import_screen.filter_all_files"), extensions: ["*"] },
            ],
          });
          if (answer === null || answer === undefined) return;
          const paths = Array.isArray(answer) ? answer : [answer];
          const candidates: ImportCandidate[] = [];
          for (const path of paths) {
            candidates.push({ name: lastSegment(path), path, size: await sizeOf(path), lastModified: Date.now() });
          }
          void addFiles(candidates);
        } catch (error) {
          console.error("Error selecting files:", error);
        }
      }),
    [addFiles, pickWith, t],
  );

  const chooseFolder = useCallback(
    () =>
      pickWith(async () => {
        try {
          const folder = await openDialog({ directory: true });
          if (folder === null || folder === undefined) return;
          const found = await invoke<PstFileInfo[]>("scan_folder_for_pst_files", {
            folderPath: Array.isArray(folder) ? folder[0] : folder,
          });
          void addFiles(found.map((info) => candidateFromInfo(info)));
        } catch (error) {
          alert(fillPlaceholders(t("import_screen.error_scanning_folder"), { error: failureText(error) }));
        }
      }),
    [addFiles, pickWith, t],
  );

  // What the last drop left out, each with why; shown as one line until the next drop.
  const [skipped, setSkipped] = useState<SkippedItem[]>([]);

  const handleDrop = useCallback(
    async (paths: string[] | undefined) => {
      setDragging(false);
      if (!paths || paths.length === 0) return;
      const candidates: ImportCandidate[] = [];
      const left: SkippedItem[] = [];
      for (const path of paths) {
        const name = lastSegment(path.replace(/[\\/]+$/, "")) || path;
        let info: FileStat | null = null;
        try {
          info = await stat(path);
        } catch (error) {
          // Outside the folders the page may look at, the program itself reads the path:
          // the mailbox's check or the folder scan says what it is.
          if (!failureText(error).startsWith("forbidden path")) {
            console.error("Error reading a dropped path:", error);
            left.push({ name, reason: "unreadable" });
            continue;
          }
        }
        if (info === null && isDroppableMailbox(path)) {
          candidates.push({ name: lastSegment(path), path, size: null, lastModified: Date.now() });
          continue;
        }
        if (info === null || info.isDirectory) {
          // Scanned as a folder chosen with "Add Folder".
          try {
            const found = await invoke<PstFileInfo[]>("scan_folder_for_pst_files", { folderPath: path });
            if (found.length === 0) left.push({ name, reason: "empty_folder" });
            candidates.push(...found.map((f) => candidateFromInfo(f)));
          } catch (error) {
            console.error("Error scanning a dropped folder:", error);
            left.push({ name, reason: "unreadable" });
          }
          continue;
        }
        if (!isDroppableMailbox(path)) {
          left.push({ name, reason: "not_mailbox" });
          continue;
        }
        candidates.push({ name: lastSegment(path), path, size: knownSize(info.size), lastModified: Date.now() });
      }
      setSkipped(left);
      if (candidates.length > 0) void addFiles(candidates);
    },
    [addFiles, setDragging],
  );

  return { isPicking, addFiles, chooseFiles, chooseFolder, handleDrop, removeFile: remove, skipped };
}
