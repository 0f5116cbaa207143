// Loading one folder's messages: the command, its three events, the warning timer and
// cancel. Items are gathered and handed to the list once per frame, not once per event.
import { extractFolderMessages, failureText, hasErrorValue, invoke, listen, type UnlistenFn } from "../../native";
import type { FolderNode, MessageRecord } from "../../native/types";
import { hasContent, storeSelectedFolder } from "./folderTree";

export interface FolderLoadProgress {
  current: number;
  total: number;
  cancelled: boolean;
  message: string;
}

// A folder's last load that failed, shown where its list is.
export type LoadOutcome = { folderId: string; kind: "failed"; reason: string };

export interface LoadView {
  loading: boolean;
  loadingFolder: string | null;
  modalShown: boolean;
  progress: FolderLoadProgress;
  warning: string | null;
  outcome: LoadOutcome | null;
}

export const IDLE_VIEW: LoadView = {
  loading: false,
  loadingFolder: null,
  modalShown: false,
  progress: { current: 0, total: 0, cancelled: false, message: "" },
  warning: null,
  outcome: null,
};

export const WARNING_TEXT =
  "Loading is taking longer than expected. The folder may contain a very large number of messages. Please wait or cancel the operation.";
export const WARNING_AFTER_MS = 3_000_000;

export interface LoaderDeps {
  filePath: () => string | null;
  selectedFolder: () => FolderNode | null;
  messageCount: () => number;
  selectFolder: (folder: FolderNode) => void;
  setFolderMessages: (folderId: string, filePath: string, messages: MessageRecord[]) => void;
  setView: (update: (view: LoadView) => LoadView) => void;
  hideMessage: () => void;
  nextFrame?: (run: () => void) => void;
}

interface Load {
  folderId: string;
  filePath: string;
  extractionId: string | null;
  items: MessageRecord[];
  unlisteners: UnlistenFn[];
  timer: ReturnType<typeof setTimeout> | null;
  flushPending: boolean;
}

const defaultFrame = (run: () => void) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => run());
  else setTimeout(run, 16);
};

export function percentOf(current: number, total: number): number {
  return Math.min(100, Math.round((current / total) * 100));
}

export function createFolderLoader(deps: LoaderDeps) {
  const nextFrame = deps.nextFrame ?? defaultFrame;
  let cancelledFlag = false;
  let screenExtractionId: string | null = null;
  let running: Load | null = null;
  let detached = false;

  const stopListening = (load: Load, names = false) => {
    while (load.unlisteners.length) load.unlisteners.shift()!();
    if (names) {
      console.log("Cleaning up progress listener");
      console.log("Cleaning up item listener");
    }
    if (load.timer !== null) clearTimeout(load.timer);
    load.timer = null;
  };

  const flush = (load: Load) => {
    load.flushPending = false;
    if (detached || running !== load) return;
    deps.setFolderMessages(load.folderId, load.filePath, load.items.slice());
  };

  const scheduleFlush = (load: Load) => {
    if (load.flushPending) return;
    load.flushPending = true;
    nextFrame(() => flush(load));
  };

  // `again`: load the folder whole also when part of it is listed (after a failure or a stop).
  async function loadFolderMessages(folder: FolderNode | null, again = false) {
    const filePath = deps.filePath();
    if (!filePath || !folder) return;
    if (!again && deps.selectedFolder()?.Id === folder.Id && deps.messageCount() > 0) {
      console.log("Folder already loaded, skipping reload");
      return;
    }
    const content = hasContent(folder);
    cancelledFlag = false;
    deps.hideMessage();
    deps.setView(() => ({
      loading: true,
      loadingFolder: folder.Id,
      modalShown: content,
      progress: { current: 0, total: 0, cancelled: false, message: "Initializing..." },
      warning: null,
      outcome: null,
    }));
    if (running) stopListening(running);
    const load: Load = {
      folderId: folder.Id,
      filePath,
      extractionId: null,
      items: [],
      unlisteners: [],
      timer: null,
      flushPending: false,
    };
    running = load;
    deps.selectFolder(folder);
    if (content) deps.setFolderMessages(folder.Id, filePath, []);
    storeSelectedFolder(folder.Id, filePath);

    const dropped = (theirs: unknown, kind: string) => {
      if (cancelledFlag) return true;
      if (load.extractionId !== null && theirs !== load.extractionId) {
        console.log(`Ignoring ${kind} from different extraction: ${String(theirs)} vs ${load.extractionId}`);
        return true;
      }
      return false;
    };

    try {
      load.unlisteners.push(
        await listen<{ extractionId?: string }>("extract-started", ({ payload }) => {
          load.extractionId = payload?.extractionId ?? null;
          if (running === load) screenExtractionId = load.extractionId;
          console.log("Extraction started with ID:", load.extractionId);
        }),
      );
      load.unlisteners.push(
        await listen<{ extractionId?: string; item?: MessageRecord }>("extract-item", ({ payload }) => {
          if (dropped(payload?.extractionId, "item")) return;
          if (!payload?.item) return;
          load.items.push(payload.item);
          scheduleFlush(load);
        }),
      );
      load.unlisteners.push(
        await listen<{ extractionId?: string; current?: number; total?: number; message?: string }>(
          "extract-progress",
          ({ payload }) => {
            if (dropped(payload?.extractionId, "progress")) return;
            if (running !== load || detached) return;
            deps.setView((view) => ({
              ...view,
              progress: {
                current: payload?.current || 0,
                total: payload?.total || 0,
                cancelled: false,
                message: payload?.message || "",
              },
            }));
          },
        ),
      );
    } catch (error) {
      console.error("Error loading folder messages:", failureText(error));
    }
    load.timer = setTimeout(() => {
      load.timer = null;
      if (cancelledFlag || running !== load || detached) return;
      console.error("Loading timeout: Operation took longer than expected");
      deps.setView((view) => ({ ...view, warning: WARNING_TEXT }));
    }, WARNING_AFTER_MS);

    let failure: string | null = null;
    let answer: MessageRecord[] = [];
    try {
      const reply = await extractFolderMessages(filePath, folder.Id);
      if (reply && hasErrorValue(reply.Error)) failure = failureText(reply.Error);
      else answer = Array.isArray(reply?.Messages) ? reply.Messages : [];
    } catch (error) {
      failure = failureText(error) || "Failed to load folder messages";
    }
    stopListening(load);
    if (running !== load) return;
    running = null;
    load.flushPending = false;
    // Within 100 ms of a cancel the answer keeps what was listed; later it is an ordinary answer.
    const wasCancelled = cancelledFlag;
    let outcome: LoadOutcome | null = null;
    if (wasCancelled) {
      console.log(`Cancelled: Keeping ${load.items.length} already-fetched items`);
      if (failure === null) deps.setFolderMessages(load.folderId, load.filePath, load.items.slice());
    } else if (failure !== null) {
      console.error("Error loading folder messages:", failure);
      outcome = { folderId: load.folderId, kind: "failed", reason: failure };
      // Whatever arrived before the failure stays listed.
      if (!detached && load.items.length > 0) deps.setFolderMessages(load.folderId, load.filePath, load.items.slice());
    } else {
      deps.setFolderMessages(load.folderId, load.filePath, load.items.length > 0 ? load.items.slice() : answer);
    }
    if (detached) return;
    deps.setView((view) => ({
      ...view,
      ...(wasCancelled ? {} : { loading: false, modalShown: false }),
      warning: null,
      loadingFolder: null,
      outcome,
    }));
    screenExtractionId = null;
  }

  async function cancelFolderLoad() {
    console.log("Cancel button clicked - stopping extraction");
    cancelledFlag = true;
    deps.setView((view) => ({ ...view, progress: { ...view.progress, cancelled: true, message: "Cancelling..." } }));
    if (screenExtractionId !== null) {
      try {
        await invoke("pst_cancel", { conversionId: screenExtractionId });
        console.log("Backend extraction cancelled");
      } catch (error) {
        console.warn("Failed to cancel backend process:", failureText(error));
      }
    }
    const load = running;
    if (load) {
      // The answer listener stays with the command; only the events stop here.
      stopListening(load, true);
      // Items that came before the cancel are listed now, not a frame later.
      deps.setFolderMessages(load.folderId, load.filePath, load.items.slice());
    }
    deps.setView((view) => ({ ...view, loading: false, modalShown: false, warning: null }));
    screenExtractionId = null;
    console.log("UI cancelled - displaying already-fetched items");
    setTimeout(() => {
      cancelledFlag = false;
    }, 100);
  }

  // Leaving the screen: the events and the timer stop; the answer still lands in the
  // shared list while its folder is selected.
  function detach() {
    if (running) stopListening(running);
    detached = true;
  }

  return { loadFolderMessages, cancelFolderLoad, detach, isRunning: () => running !== null };
}
