// The send of the e-mail tab: its destination and filters, the run over the ready files
// with Pause, Resume and Stop, the resume of the last send, and the summary it leaves.
import { useEffect, useRef, useState } from "react";
import { cancelSend, pauseSend, resumeSend, sendPstMessages } from "../../../native/commands";
import { fillPlaceholders as fill } from "../../../i18n";
import { failureText, listen, type UnlistenFn } from "../../../native/shell";
import type { SendProgressPayload, SendReply, SendStartedPayload } from "../../../native/types";
import type { ImportedFile } from "../../../state/types";
import { blank, clientFor } from "./accountTokens";
import { DEFAULT_SEND_FILTERS, destinationOf, type DestinationChoice, type SendFilters } from "./services";
import { describeTarget, readResumePoint, readSendTarget, sameTarget, type SendTarget } from "../../../native/sendResume";
import { IDLE_RUN, isSendingPhase, sendRunReducer, type SendRunEvent, type SendRunState } from "./sendRun";
import type { EmailAccount } from "./useEmailAccount";
import { RunControl } from "../runControl";

export type ProcessedFileRow =
  | { fileName: string; success: true; sentCount: number; totalCount: number; result: SendReply }
  | { fileName: string; success: false; error: string };

export interface SendSummary {
  Cancelled?: boolean;
  Failed?: boolean;
  SentCount?: number;
  TotalCount?: number;
  AlreadyInFolderCount?: number; // left out because the target folder held them
  sentCount?: number;
  totalCount?: number;
  ProcessedFiles?: ProcessedFileRow[];
  Errors?: string[];
  [key: string]: unknown;
}

// A count of a reply by either spelling of its key, else 0.
export const countOf = (reply: Record<string, unknown>, a: string, b: string): number =>
  typeof reply[a] === "number" ? (reply[a] as number) : typeof reply[b] === "number" ? (reply[b] as number) : 0;

interface Options {
  account: Pick<EmailAccount, "authenticatedServices" | "current" | "tokensFor" | "renewTokens">;
  pstFiles: ImportedFile[];
  t: (key: string) => string;
  dateRange: { start: string | null; end: string | null };
}

export function useSendRun({ account, pstFiles, t, dateRange }: Options) {
  const [destinationChoice, setDestinationChoice] = useState<DestinationChoice>("Inbox");
  const [customFolderName, setCustomFolderName] = useState("");
  const [sendFilters, setSendFilters] = useState<SendFilters>(DEFAULT_SEND_FILTERS);
  const [sendSummary, setSendSummary] = useState<SendSummary | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);

  // The run's state, mirrored for the asynchronous flows, which must see the latest one.
  const [run, setRun] = useState<SendRunState>(IDLE_RUN);
  const runRef = useRef(run);
  const dispatch = (event: SendRunEvent) => {
    runRef.current = sendRunReducer(runRef.current, event);
    setRun(runRef.current);
  };
  const sending = () => isSendingPhase(runRef.current.phase);

  // The send run under way: Stop, Pause and Resume act on whichever of its files is current.
  const controlRef = useRef<RunControl | null>(null);
  const newControl = () => {
    const control = new RunControl({ cancel: cancelSend, pause: pauseSend, resume: resumeSend }, (what, error) =>
      console.warn(`The ${what} of a send just started failed:`, failureText(error)),
    );
    controlRef.current = control;
    return control;
  };
  const settingsRef = useRef({ destinationChoice, customFolderName, sendFilters, authenticatedServices: account.authenticatedServices, pstFiles, dateRange });
  settingsRef.current = { destinationChoice, customFolderName, sendFilters, authenticatedServices: account.authenticatedServices, pstFiles, dateRange };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The engine's start of each file's send: its id for the controls, its log for Resume.
  const listenStarted = async (unlisteners: UnlistenFn[]) => {
    unlisteners.push(
      await listen<SendStartedPayload>("send-started", ({ payload }) => {
        dispatch({ type: "started", sendId: payload?.sendId, logPath: payload?.logFilePath });
        // A Stop or Pause pressed before the engine run was known acts on it now.
        if (payload?.sendId) controlRef.current?.started(payload.sendId);
      }),
    );
  };

  const sendAll = async () => {
    if (runRef.current.running) return;
    const { authenticatedServices: marks, pstFiles: files, destinationChoice: choice, customFolderName: custom, sendFilters: filters, dateRange: dates } =
      settingsRef.current;
    const service = account.current().service;
    if (!marks[service]) return setSendError("Please authenticate first before sending emails");
    const ready = files.filter((f) => f.status === "ready");
    if (ready.length === 0) return setSendError("No valid PST files selected for sending");
    const destination = destinationOf(choice, custom);
    if (choice === "Custom" && destination === "") return setSendError(t("conversion_screen.error_custom_folder_required"));

    const control = newControl();
    setSendSummary(null);
    setSendError(null);
    dispatch({ type: "begin", message: "Preparing to send messages..." });
    const unlisteners: UnlistenFn[] = [];
    try {
      await listenStarted(unlisteners);
      unlisteners.push(
        await listen<SendProgressPayload>("send-progress", ({ payload }) => {
          dispatch({
            type: "progress",
            progress: { current: payload?.current || 0, total: payload?.total || 0, message: payload?.message || "Processing..." },
            whileSending: false,
          });
        }),
      );
      const f = account.current().form;
      let { token, refresh, username } = await account.tokensFor(service, f, false);
      if (f.useOAuth || service === "office365") {
        if (blank(token)) {
          const text = `OAuth token is missing for ${service}. Please sign in again to authenticate.`;
          console.error(`✗ ${text}`);
          setSendError(text);
          return;
        }
        console.log(`✓ OAuth token validated for ${service} (length: ${token.length} chars)`);
      }
      ({ token, refresh } = await account.renewTokens(service, f, token, refresh));

      const rows: ProcessedFileRow[] = [];
      let sent = 0;
      let handled = 0;
      let already = 0;
      for (let i = 0; i < ready.length; i++) {
        // Waits here while paused; Stop ends the run before the next file.
        if (!(await control.beforeStep())) break;
        const file = ready[i];
        const n = ready.length;
        const place = { index: String(i + 1), count: String(n), file: file.name };
        dispatch({ type: "file", file: i + 1, files: n, message: `File ${place.index}/${place.count}: Preparing to send ${place.file}...` });
        const cur = account.current().form;
        const client = clientFor(service, cur);
        const target: SendTarget = { service, username, server: cur.server, port: cur.port, destination };
        try {
          const reply = await sendPstMessages(
            file.path, service, username, cur.password, cur.server, destination, cur.tenantId, client.clientId, client.clientSecret,
            cur.port, cur.useSSL, cur.useOAuth, token, refresh, { ...filters, startDate: dates.start, endDate: dates.end, target },
            (_percent, detail) => {
              dispatch({
                type: "progress",
                progress: { current: detail.current, total: detail.total || 100, message: detail.message || fill("File {index}/{count}: Sending {file}...", place) },
                whileSending: true,
              });
            },
          );
          control.afterStep();
          const s = countOf(reply, "SentCount", "sentCount");
          const h = countOf(reply, "TotalCount", "totalCount");
          sent += s;
          handled += h;
          already += countOf(reply, "AlreadyInFolderCount", "alreadyInFolderCount");
          rows.push({ fileName: file.name, success: true, sentCount: s, totalCount: h, result: reply });
        } catch (error) {
          control.afterStep();
          const message = failureText(error);
          console.error(`Send error for ${file.name}:`, message);
          if (runRef.current.stopRequested || !sending()) {
            console.log("Send was cancelled by user, skipping error handling");
            break;
          }
          if (message.includes("cancel") || message.includes("Cancel")) {
            const p = runRef.current.progress;
            setSendSummary({ Cancelled: true, SentCount: sent + (p.current || 0), TotalCount: handled + (p.total || 0), ProcessedFiles: [...rows] });
            rows.length = 0;
            break;
          }
          rows.push({ fileName: file.name, success: false, error: message || "Failed to send messages" });
          break;
        }
      }
      if (rows.length > 0) {
        const errors: string[] = [];
        for (const row of rows) {
          if (!row.success) errors.push(`${row.fileName}: ${row.error}`);
          else {
            for (const e of Array.isArray(row.result.Errors) ? row.result.Errors : []) errors.push(`${row.fileName}: ${e}`);
            for (const e of Array.isArray(row.result.errors) ? row.result.errors : []) errors.push(`${row.fileName}: ${e}`);
          }
        }
        const { stopRequested: stopped, atStop } = runRef.current;
        setSendSummary({
          // A stopped run stays marked as stopped, with what the stopped file had done.
          Cancelled: stopped || undefined,
          Failed: rows.some((r) => !r.success) || undefined,
          SentCount: sent + (stopped && atStop ? atStop.current : 0),
          TotalCount: handled + (stopped && atStop ? atStop.total : 0),
          AlreadyInFolderCount: already,
          ProcessedFiles: rows,
          Errors: errors,
        });
      }
    } catch (error) {
      setSendError(failureText(error));
    } finally {
      for (const un of unlisteners) {
        try {
          un();
        } catch {
          // already gone
        }
      }
      if (controlRef.current === control) controlRef.current = null;
      // A Stop already ended the visible run; the summary it showed stays.
      dispatch({ type: "end", visible: mounted.current, forgetId: true });
    }
  };

  // Pause and Resume hold and release the run, whichever of its files is current.
  const pauseActiveSend = async () => {
    const control = controlRef.current;
    if (!control || control.cancelled) return;
    const asked = control.pause();
    dispatch({ type: "paused", paused: control.paused });
    try {
      await asked;
    } catch (error) {
      console.warn("Pause send failed", failureText(error));
    }
    dispatch({ type: "paused", paused: control.paused });
  };

  const resumeActiveSend = async () => {
    const control = controlRef.current;
    if (!control || control.cancelled) return;
    try {
      await control.resume();
    } catch (error) {
      console.warn("Resume send failed", failureText(error));
    }
    dispatch({ type: "paused", paused: control.paused });
  };

  const stopSend = async () => {
    const control = controlRef.current;
    const id = runRef.current.sendId;
    const taken = { ...runRef.current.progress };
    setSendError(null);
    if (!id) {
      dispatch({ type: "stop", message: "Cancelled" });
      setSendSummary(null);
      // A send whose start is heard later is ended then.
      await control?.cancel().catch((error) => console.warn("Cancel send failed (UI already updated):", failureText(error)));
      return;
    }
    dispatch({ type: "stop", message: "Send operation cancelled" });
    setSendSummary({ Cancelled: true, SentCount: taken.current || 0, TotalCount: taken.total || 0 });
    try {
      if (control) await control.cancel();
      else await cancelSend(id);
    } catch (error) {
      console.warn("Cancel send failed (UI already updated):", failureText(error));
    }
  };

  const resumeLastSend = async () => {
    if (runRef.current.running) return;
    const { logPath, filePath } = readResumePoint(runRef.current.logPath);
    if (!logPath || !filePath) {
      window.alert("No previous send log found to resume");
      return;
    }
    const { service, form: f } = account.current();
    const { destinationChoice: choice, customFolderName: custom, sendFilters: filters, dateRange: dates } = settingsRef.current;
    const destination = destinationOf(choice, custom);
    const { token, refresh, username } = await account.tokensFor(service, f, true);
    // The log counts messages already stored in one folder of one account; carried to
    // another it would skip messages that never arrived there.
    const logged = readSendTarget();
    const now: SendTarget = { service, username, server: f.server, port: f.port, destination };
    if (!logged || !sameTarget(logged, now)) {
      setSendSummary(null);
      setSendError(
        logged
          ? "The last send went to {target}. Choose that service, account and folder to resume it.".replace("{target}", () => describeTarget(logged))
          : "The last send's destination is not known, so it cannot be resumed safely. Send the file again instead.",
      );
      return;
    }
    const control = newControl();
    setSendError(null);
    setSendSummary(null);
    dispatch({ type: "begin", message: "Resuming previous send..." });
    const unlisteners: UnlistenFn[] = [];
    try {
      await listenStarted(unlisteners);
      const client = clientFor(service, f);
      if (!(await control.beforeStep())) return;
      dispatch({ type: "file", file: 1, files: 1 });
      const reply = await sendPstMessages(
        filePath, service, username, f.password, f.server, destination, f.tenantId, client.clientId, client.clientSecret,
        f.port, f.useSSL, f.useOAuth, token, refresh, { ...filters, startDate: dates.start, endDate: dates.end, resumeFromLog: true, resumeLogPath: logPath, target: now },
        (_percent, detail) => dispatch({ type: "progress", progress: { current: detail.current, total: detail.total, message: detail.message ?? "" }, whileSending: true }),
      );
      if (mounted.current && !runRef.current.stopRequested) setSendSummary(reply as SendSummary);
    } catch (error) {
      if (mounted.current && !runRef.current.stopRequested) setSendError(failureText(error));
    } finally {
      control.afterStep();
      if (controlRef.current === control) controlRef.current = null;
      for (const un of unlisteners) un();
      dispatch({ type: "end", visible: mounted.current, forgetId: false });
    }
  };

  // The screen's reset behind "Send More Files".
  const resetSendState = () => {
    dispatch({ type: "reset" });
    setSendSummary(null);
    setSendError(null);
  };
  const clearSendOutcome = () => {
    setSendSummary(null);
    setSendError(null);
  };

  return {
    destinationChoice,
    setDestinationChoice,
    customFolderName,
    setCustomFolderName,
    sendFilters,
    setSendFilters,
    sendPhase: run.phase,
    isSending: isSendingPhase(run.phase),
    sendRunActive: run.running,
    sendProgress: run.progress,
    sendSummary,
    sendError,
    currentSendId: run.sendId,
    isSendPaused: run.phase.kind === "paused",
    currentSendLogPath: run.logPath,
    sending,
    sendAll,
    pauseActiveSend,
    resumeActiveSend,
    stopSend,
    resumeLastSend,
    resetSendState,
    clearSendOutcome,
  };
}
