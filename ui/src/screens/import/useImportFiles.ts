// Every way of adding mailboxes ends in addFiles: check the path, validate with the engine.
import { useCallback, useRef, useState } from "react";
import { fillPlaceholders, useLanguage } from "../../i18n";
import { explorePstFile, failureText, hasErrorValue, invoke, openDialog, stat } from "../../native";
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
  needsMailboxCheck,
} from "./candidates";
import { parentFolder } from "../../state/mailboxName";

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
        processFailed: "Failed to process PST file",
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
        add({
          ...entry,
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
              { name: "MBOX Files", extensions: ["mbox", "mbx", "mb", "mailbox"] },
              // Mailboxes of mail programs often have no extension (Thunderbird's "Inbox").
              { name: "All files", extensions: ["*"] },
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
          alert(fillPlaceholders("Error scanning folder: {error}", { error: failureText(error) }));
        }
      }),
    [addFiles, pickWith, t],
  );

  const handleDrop = useCallback(
    async (paths: string[] | undefined) => {
      setDragging(false);
      if (!paths || paths.length === 0) return;
      // Files without an extension, asked of the program's scan, once per folder of the drop.
      const scans = new Map<string, Promise<Set<string>>>();
      const foundIn = (folder: string) => {
        let found = scans.get(folder);
        if (!found) {
          found = invoke<PstFileInfo[]>("scan_folder_for_pst_files", { folderPath: folder }).then(
            (list) => new Set(list.map((f) => f.path)),
            (error) => {
              console.error("Error checking a dropped file without extension:", error);
              return new Set<string>();
            },
          );
          scans.set(folder, found);
        }
        return found;
      };
      const candidates: ImportCandidate[] = [];
      for (const path of paths) {
        if (!isDroppableMailbox(path)) {
          const folder = needsMailboxCheck(path) ? parentFolder(path) : null;
          // Other files and folders are passed over without a word.
          if (folder === null || !(await foundIn(folder)).has(path)) continue;
        }
        let size: number | null = null;
        try {
          size = knownSize((await stat(path)).size);
        } catch (error) {
          console.error("Error getting file size:", error);
        }
        candidates.push({ name: lastSegment(path), path, size, lastModified: Date.now() });
      }
      if (candidates.length > 0) void addFiles(candidates);
    },
    [addFiles, setDragging],
  );

  return { isPicking, addFiles, chooseFiles, chooseFolder, handleDrop, removeFile: remove };
}
