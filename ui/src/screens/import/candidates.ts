// Pure rules of the Import step: names, ids, which dropped paths are mailboxes.
import type { PstFileInfo } from "../../native/types";
import { endsWithOneOf, hasNoExtension } from "../../state/mailboxName";
import type { ImportedFile } from "../../state/types";

export interface ImportCandidate {
  name: string;
  path?: string | null;
  size: number | null;
  lastModified: number;
}

// The text after the last "/" or "\", whichever comes later.
export function lastSegment(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

export function makeImportId(name: string, now = Date.now(), random = Math.random()): string {
  return `${name}-${now}-${random}`;
}

export function makeDetectionId(now = Date.now(), random = Math.random()): string {
  return `detection-${now}-${random}`;
}

const DROP_EXTENSIONS = [".mbox", ".mbx", ".mbs", ".mb", ".mail", ".mailbox"];

// A dropped path is taken by its extension; one without an extension only when the
// program's scan of its folder finds it a mailbox (see needsMailboxCheck).
export const isDroppableMailbox = (path: string) => endsWithOneOf(path, DROP_EXTENSIONS);

export const needsMailboxCheck = (path: string) => !isDroppableMailbox(path) && hasNoExtension(path);

export const knownSize = (size: unknown): number | null =>
  typeof size === "number" && size !== 0 && Number.isFinite(size) ? size : null;

// A found or scanned file as a candidate; its time is in whole seconds.
export function candidateFromInfo(info: PstFileInfo, now = Date.now()): ImportCandidate {
  const seconds = knownSize(info.last_modified);
  return { name: info.name, path: info.path, size: info.size, lastModified: seconds === null ? now : seconds * 1000 };
}

// The entry a candidate becomes before validation: an error at once for a missing or bad path.
export function initialEntry(
  candidate: ImportCandidate,
  id: string,
  texts: { pathNotAccessible: string; invalidPath: string },
): ImportedFile {
  const base = {
    id,
    name: candidate.name,
    size: knownSize(candidate.size),
    lastModified: candidate.lastModified,
    folderTree: null,
  };
  const path = candidate.path ?? "";
  if (path === "") return { ...base, path: "Path not accessible", status: "error", error: texts.pathNotAccessible };
  if (!path.includes("/") && !path.includes("\\")) return { ...base, path, status: "error", error: texts.invalidPath };
  return { ...base, path, status: "validating", error: null };
}

export const hasReadyFile = (files: ImportedFile[]) => files.some((f) => f.status === "ready");

export const folderCount = (file: ImportedFile, unknown = "N/A"): string =>
  file.folderTree ? String(file.folderTree.Folders?.length ?? 0) : unknown;
