// The detection panel's runs: progress and items streamed by id, cancel, rescan, selection.
import { useCallback, useEffect, useRef, useState } from "react";
import { candidateFromInfo, makeDetectionId } from "./candidates";
import type { ImportCandidate } from "./candidates";
import { selectedFiles, toggleSelection } from "./detection";
import { fillPlaceholders, useLanguage } from "../../i18n";
import { failureText, invoke, listen, type UnlistenFn } from "../../native";
import type { PstFileInfo } from "../../native/types";

export interface DetectionProgress {
  current: number;
  total: number;
  message: string;
}

const IDLE: DetectionProgress = { current: 0, total: 0, message: "" };
const AUTO_RUN_DELAY_MS = 1000;

interface DetectProgressPayload {
  detectionId?: string;
  current?: number;
  total?: number;
  message?: string;
}
interface DetectItemPayload {
  detectionId?: string;
  item?: PstFileInfo;
}

export function useDetection(addFiles: (candidates: ImportCandidate[]) => Promise<void>) {
  // Read when a run ends, so a text follows a language changed meanwhile.
  const { t } = useLanguage();
  const tr = useRef(t);
  tr.current = t;
  const [foundFiles, setFoundFiles] = useState<PstFileInfo[]>([]);
  const [selectedPaths, setSelectedPaths] = useState<string[]>([]);
  const [searchText, setSearchText] = useState("");
  const [foundListHeight, setFoundListHeight] = useState(200);
  const [isDetecting, setDetecting] = useState(false);
  const [detectionProgress, setProgress] = useState<DetectionProgress>(IDLE);

  const currentId = useRef<string | null>(null);
  const streamed = useRef<PstFileInfo[]>([]);
  const mounted = useRef(true);
  // The listeners of every run still open, removed at once when the screen is left.
  const openListeners = useRef(new Set<UnlistenFn>());

  const run = useCallback(async (manual: boolean) => {
    const id = makeDetectionId();
    currentId.current = id;
    streamed.current = [];
    // Only the latest run may touch the panel: an older one that ends late changes nothing.
    const current = () => mounted.current && currentId.current === id;
    setDetecting(true);
    setProgress(IDLE);
    const unlisteners: UnlistenFn[] = [];
    const track = (u: UnlistenFn) => {
      unlisteners.push(u);
      openListeners.current.add(u);
      if (!mounted.current) u();
    };
    try {
      track(
        await listen<DetectProgressPayload>("detect-progress", ({ payload }) => {
          if (payload?.detectionId !== id || !current()) return;
          setProgress({ current: payload.current ?? 0, total: payload.total ?? 0, message: payload.message ?? "" });
        }),
      );
      track(
        await listen<DetectItemPayload>("detect-item", ({ payload }) => {
          if (payload?.detectionId !== id || !payload.item || !current()) return;
          streamed.current = [...streamed.current, payload.item];
          setFoundFiles([...streamed.current]);
        }),
      );
      if (!mounted.current) return;
      const answer = await invoke<PstFileInfo[]>("detect_outlook_pst_files", { window: "main", detectionId: id });
      if (!current()) return;
      if (Array.isArray(answer) && answer.length > 0) setFoundFiles(answer);
      if (manual) setSelectedPaths([]);
    } catch (error) {
      const text = failureText(error);
      if (!text.includes("cancelled") && current()) {
        console.error(manual ? "Error detecting Outlook PST files:" : "Error auto-detecting Outlook PST files:", error);
        alert(fillPlaceholders("Error detecting Outlook PST files: {error}", { error: text }));
      }
    } finally {
      for (const u of unlisteners) {
        openListeners.current.delete(u);
        u();
      }
      if (current()) {
        setDetecting(false);
        setProgress(IDLE);
      }
    }
  }, []);

  const runDetection = useCallback(() => run(true), [run]);

  useEffect(() => {
    mounted.current = true;
    const timer = setTimeout(() => void run(false), AUTO_RUN_DELAY_MS);
    const listeners = openListeners.current;
    return () => {
      mounted.current = false;
      clearTimeout(timer);
      for (const u of listeners) u();
      listeners.clear();
    };
  }, [run]);

  const cancelDetection = useCallback(async () => {
    const id = currentId.current;
    if (!id) return;
    try {
      await invoke("cancel_detection", { detectionId: id });
      if (currentId.current === id) setFoundFiles([...streamed.current]);
    } catch (error) {
      console.error("Error cancelling detection:", error);
    }
  }, []);

  const rescanDetection = useCallback(async () => {
    try {
      await invoke("clear_pst_cache");
    } catch (error) {
      console.error("Error clearing cache:", error);
      alert(fillPlaceholders("Error clearing cache: {error}", { error: failureText(error) }));
      return;
    }
    setFoundFiles([]);
    await run(true);
  }, [run]);

  const importSelectedFiles = useCallback(() => {
    if (selectedPaths.length === 0) return;
    const candidates = selectedFiles(foundFiles, selectedPaths).map((f) => candidateFromInfo(f));
    void addFiles(candidates);
    setSelectedPaths([]);
  }, [addFiles, foundFiles, selectedPaths]);

  return {
    foundFiles,
    selectedPaths,
    searchText,
    setSearchText,
    foundListHeight,
    setFoundListHeight,
    isDetecting,
    detectionProgress,
    runDetection,
    cancelDetection,
    rescanDetection,
    importSelectedFiles,
    toggleFoundSelection: (path: string) => setSelectedPaths((s) => toggleSelection(s, path)),
    selectAllFound: () => setSelectedPaths(foundFiles.map((f) => f.path)),
    clearFoundSelection: () => setSelectedPaths([]),
  };
}

export type Detection = ReturnType<typeof useDetection>;
