// The file tab's run: one conversion per ready file (or one merge), progress from events,
// pause, resume, cancel, results, and the resume offer.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  cancelConversion,
  checkResumeAvailable,
  convertPstMessages,
  failureText,
  listen,
  mergePstFiles,
  pauseConversion,
  readLogs,
  resumeConversion,
} from "../../native";
import type { ConvertReply } from "../../native/types";
import { useLanguage } from "../../i18n";
import { useApp } from "../../state";
import {
  buildConvertOptions,
  dateRangeInvalid,
  formatCode,
  lastPathPart,
  mergedFileName,
  mergedFilePath,
  readyFiles,
  shouldMerge,
} from "./formats";
import { RunControl } from "./runControl";

export interface ConversionProgress {
  current: number;
  total: number;
  file: string; // the label of the progress line
}

export interface ConversionResult {
  fileName: string;
  success: boolean;
  result?: ConvertReply | { MergedFile: string; Message: string };
  hasErrors?: boolean;
  partialSuccess?: boolean;
  error?: string;
}

export const CHECKPOINT_PATH_KEY = "lastConversionCheckpointPath";
export const CHECKPOINT_PST_KEY = "lastConversionPstPath";

const EMPTY_PROGRESS: ConversionProgress = { current: 0, total: 0, file: "" };

function forgetCheckpoint(quiet: boolean) {
  try {
    localStorage.removeItem(CHECKPOINT_PATH_KEY);
    localStorage.removeItem(CHECKPOINT_PST_KEY);
  } catch (error) {
    if (!quiet) console.error("Failed to clear checkpoint path from localStorage:", error);
  }
}

// A reply's verdict for one file: null on success, else the failure's text.
export function fileFailure(reply: ConvertReply): string | null {
  if (typeof reply?.Error === "string" && reply.Error !== "") return reply.Error;
  if (reply?.Success || reply?.PartialSuccess) return null;
  if (Array.isArray(reply?.ConvertedFiles) && reply.ConvertedFiles.length > 0) return null;
  if (Array.isArray(reply?.Errors) && reply.Errors.length > 0) return String(reply.Errors[0]);
  return "Conversion failed - no files were created";
}

// `mailService`: the e-mail tab's chosen service; the resume offer is checked again when it changes.
export function useFileExport(mailService?: string) {
  const { pstFiles, exportSettings, updateExportSettings } = useApp();
  const { t } = useLanguage();
  const text = useRef(t);
  text.current = t;
  const [isConverting, setConverting] = useState(false);
  const [conversionProgress, setProgress] = useState<ConversionProgress>(EMPTY_PROGRESS);
  const [conversionResults, setResults] = useState<ConversionResult[]>([]);
  const [conversionError, setError] = useState<string | null>(null);
  const [conversionCancelled, setCancelled] = useState(false);
  const [isConversionPaused, setPaused] = useState(false);
  const [currentConversionId, setCurrentId] = useState<string | null>(null);
  // The same id, read by the event listeners as their events come.
  const currentId = useRef<string | null>(null);
  const [resumeAvailable, setResumeAvailable] = useState(false);
  const [resumeStarted, setResumeStarted] = useState(false);

  const [isMerging, setMerging] = useState(false);
  const merging = useRef(false);
  // A run whose call is still under way, also after Cancel hid it: no second run starts beside it.
  const [runActive, setRunActiveState] = useState(false);

  // The run in progress, read across awaits.
  const run = useRef<RunControl | null>(null);
  const runActiveRef = useRef(false);
  const setRunActive = (v: boolean) => {
    runActiveRef.current = v;
    setRunActiveState(v);
  };
  const settings = useRef(exportSettings);
  settings.current = exportSettings;
  const files = useRef(pstFiles);
  files.current = pstFiles;

  const refreshResumeState = useCallback(async () => {
    try {
      const lines = await readLogs();
      const ready = readyFiles(files.current);
      const candidate = ready[0] ?? files.current[0];
      if (candidate?.path) setResumeAvailable((await checkResumeAvailable(candidate.path)).available);
      else setResumeAvailable(lines.length > 0);
    } catch (error) {
      console.error("Failed to load logs:", error);
      setResumeAvailable(false);
    }
  }, []);

  useEffect(() => {
    void refreshResumeState();
  }, [refreshResumeState, mailService]);

  // convert-started for the whole visit.
  useEffect(() => {
    let remove: (() => void) | null = null;
    let left = false;
    listen<{ conversionId?: string; checkpointPath?: string; filePath?: string }>("convert-started", ({ payload }) => {
      if (payload?.conversionId) {
        currentId.current = payload.conversionId;
        setCurrentId(payload.conversionId);
        run.current?.started(payload.conversionId);
      }
      if (payload?.checkpointPath) {
        try {
          localStorage.setItem(CHECKPOINT_PATH_KEY, payload.checkpointPath);
          localStorage.setItem(CHECKPOINT_PST_KEY, payload.filePath ?? "");
        } catch (error) {
          console.error("Failed to save checkpoint path to localStorage:", error);
        }
      }
      setProgress({ current: 0, total: 0, file: payload?.filePath ? lastPathPart(payload.filePath) : "" });
    }).then(
      (u) => (left ? u() : (remove = u)),
      (error) => console.error("Failed to listen for convert-started", error),
    );
    return () => {
      left = true;
      remove?.();
    };
  }, []);

  // convert-progress for the whole visit, of the current id only. The id is read when the
  // event comes: a listener renewed on each new id would miss a run's first lines, which
  // the program sends right after its convert-started, while the renewal is under way.
  useEffect(() => {
    let remove: (() => void) | null = null;
    let left = false;
    listen<{ conversionId?: string; current?: number; total?: number }>("convert-progress", ({ payload }) => {
      const id = currentId.current;
      if (id !== null && payload?.conversionId !== id) return;
      setProgress((p) => ({ current: payload?.current ?? 0, total: payload?.total ?? 0, file: p.file }));
    }).then(
      (u) => (left ? u() : (remove = u)),
      (error) => console.error("Failed to listen for convert-progress", error),
    );
    return () => {
      left = true;
      remove?.();
    };
  }, []);

  const runConversion = useCallback(async (resume: boolean) => {
    const s = settings.current;
    const ready = readyFiles(files.current);
    const code = formatCode(s.format);
    const me = new RunControl(
      { cancel: cancelConversion, pause: pauseConversion, resume: resumeConversion },
      (what, error) => console.error(`Error on the ${what} of a conversion just started:`, error),
    );
    run.current = me;
    setRunActive(true);
    setPaused(false);
    const merge = shouldMerge(code, ready);
    try {
      if (dateRangeInvalid(s)) {
        setError("Start date must be before end date.");
        return;
      }
      const options = buildConvertOptions(s, resume);
      setConverting(true);
      setError(null);
      setResults([]);
      setCancelled(false);

      if (merge) {
        const name = mergedFileName();
        setProgress({ current: 0, total: 100, file: `Merging ${ready.length} MBOX files into ${name}...` });
        if (!(await me.beforeStep())) return;
        setMerging(true);
        merging.current = true;
        try {
          const path = mergedFilePath(s.outputPath, name);
          await mergePstFiles(ready.map((f) => f.path), path);
          if (me.cancelled) return;
          setResults([
            {
              fileName: name,
              success: true,
              result: { MergedFile: path, Message: "Successfully merged MBOX files" },
              hasErrors: false,
              partialSuccess: false,
            },
          ]);
          forgetCheckpoint(true);
        } catch (error) {
          if (me.cancelled) return;
          console.error("Merge error:", error);
          setError(failureText(error) || "Failed to merge MBOX files");
        }
        return;
      }

      const results: ConversionResult[] = [];
      for (let i = 0; i < ready.length; i += 1) {
        // Waits here while paused; a Cancel ends the run before the next file.
        if (!(await me.beforeStep())) return;
        const file = ready[i];
        setProgress({ current: 0, total: 100, file: `File ${i + 1}/${ready.length}: ${file.name}` });
        try {
          const reply = await convertPstMessages(file.path, code, s.outputPath, "all", { ...options });
          me.afterStep();
          if (me.cancelled) return;
          const failure = fileFailure(reply);
          // A resume goes on in the folder of the run it continues: the screen names that folder.
          if (resume && typeof reply?.OutputDirectory === "string" && reply.OutputDirectory !== "" && reply.OutputDirectory !== s.outputPath)
            updateExportSettings({ outputPath: reply.OutputDirectory });
          if (failure === null) {
            results.push({
              fileName: file.name,
              success: true,
              result: reply,
              hasErrors: Boolean(reply.HasErrors),
              partialSuccess: Boolean(reply.PartialSuccess),
            });
          } else {
            console.error(`Conversion error for ${file.name}:`, failure);
            results.push({ fileName: file.name, success: false, error: failure });
          }
        } catch (error) {
          me.afterStep();
          if (me.cancelled) return;
          console.error(`Conversion error for ${file.name}:`, error);
          results.push({ fileName: file.name, success: false, error: failureText(error) || "Conversion failed" });
        }
      }
      setResults(results);
      const failed = results.filter((r) => !r.success).length;
      if (failed === ready.length && failed > 0)
        setError("All {count} file(s) failed to convert. See results for details.".replace("{count}", String(ready.length)));
      else if (failed > 0)
        setError("{failed} of {count} file(s) failed to convert. See results for details.".replace("{failed}", String(failed)).replace("{count}", String(ready.length)));
      else forgetCheckpoint(false);
    } finally {
      me.afterStep();
      if (run.current === me) {
        run.current = null;
        setRunActive(false);
        setMerging(false);
        merging.current = false;
        if (!me.cancelled) {
          setConverting(false);
          setPaused(false);
          setProgress({ current: 100, total: 100, file: "Completed" });
        }
      }
    }
  }, [updateExportSettings]);

  const start = useCallback(
    (resume: boolean) => {
      const s = settings.current;
      if (runActiveRef.current) return;
      if (!s.outputPath) return setError("Please select an output directory");
      if (!s.format) return setError("Please select a conversion format");
      if (readyFiles(files.current).length === 0) return setError("No valid PST files selected for conversion");
      if (resume) setResumeStarted(true);
      setConverting(true);
      setResults([]);
      setError(null);
      setCancelled(false);
      const ready = readyFiles(files.current);
      const label = resume ? "Resuming conversion..." : ready.length === 1 ? ready[0].name : "Starting conversion...";
      setProgress({ current: 0, total: 100, file: label });
      void runConversion(resume);
    },
    [runConversion],
  );

  const startConversion = useCallback(() => start(false), [start]);

  const resumeFromCheckpoint = useCallback(() => start(true), [start]);

  // Pause and Resume hold and release the run, whichever of its files is current.
  // A merge has no id: Pause and Resume name the visit's latest conversion, as Cancel does.
  const holdMerge = useCallback(async (hold: boolean) => {
    const [what, command] = hold ? (["pause", pauseConversion] as const) : (["resume", resumeConversion] as const);
    const id = currentId.current;
    if (id === null) return alert(`No active conversion to ${what}`);
    try {
      await command(id);
      setPaused(hold);
    } catch (error) {
      console.error(`Error ${hold ? "pausing" : "resuming"} conversion:`, error);
      alert(`Failed to ${what} conversion: ${failureText(error)}`);
    }
  }, []);

  const pauseActiveConversion = useCallback(async () => {
    if (run.current && merging.current) return holdMerge(true);
    const me = run.current;
    if (!me || me.cancelled) return alert("No active conversion to pause");
    const asked = me.pause();
    setPaused(me.paused);
    try {
      await asked;
    } catch (error) {
      console.error("Error pausing conversion:", error);
      alert(`Failed to pause conversion: ${failureText(error)}`);
    }
    setPaused(me.paused);
  }, [holdMerge]);

  const resumeActiveConversion = useCallback(async () => {
    if (run.current && merging.current) return holdMerge(false);
    const me = run.current;
    if (!me || me.cancelled) return alert("No active conversion to resume");
    try {
      await me.resume();
    } catch (error) {
      console.error("Error resuming conversion:", error);
      alert(`Failed to resume conversion: ${failureText(error)}`);
    }
    setPaused(me.paused);
  }, [holdMerge]);

  const cancelActiveConversion = useCallback(async () => {
    const me = run.current;
    // A merge has no id of its own: Cancel names the latest conversion of this visit, whose
    // refusal leaves the merge going; with none, the merge finishes unseen.
    const mergeCancel = me !== null && merging.current;
    if (mergeCancel && currentId.current !== null) {
      try {
        await cancelConversion(currentId.current);
      } catch (error) {
        console.error("Error cancelling conversion:", error);
        setError(text.current("conversion_screen.alert_cancel_failed").replace("{error}", () => failureText(error)));
        return;
      }
    }
    if (me) {
      try {
        await me.cancel();
      } catch (error) {
        console.error("Error cancelling conversion:", error);
        setError("Failed to cancel conversion: {error}".replace("{error}", () => failureText(error)));
        return;
      }
    }
    setConverting(false);
    setPaused(false);
    setProgress({ current: 0, total: 0, file: "" });
    setCancelled(true);
    setResults([]);
    setError("Conversion cancelled by user");
  }, []);

  const resetExportState = useCallback(() => {
    setConverting(false);
    setProgress({ current: 0, total: 0, file: "" });
    setResults([]);
    setError(null);
    setCancelled(false);
  }, []);

  return {
    isConverting,
    conversionProgress,
    conversionResults,
    conversionError,
    conversionCancelled,
    isConversionPaused,
    currentConversionId,
    isMerging,
    runActive,
    resumeAvailable,
    resumeStarted,
    refreshResumeState,
    setError,
    startConversion,
    resumeFromCheckpoint,
    pauseActiveConversion,
    resumeActiveConversion,
    cancelActiveConversion,
    resetExportState,
  };
}

export type FileExport = ReturnType<typeof useFileExport>;
