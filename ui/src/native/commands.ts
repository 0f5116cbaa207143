// Wrappers of the mailbox commands: one per operation. Listeners a call needs are
// registered before its command starts and removed on every way out of the call.
import { clearSavedAuth } from "./savedAuth";
import { recordSendStart } from "./sendResume";
import { tokensForSend } from "./sendTokens";
import { failureText, invoke, listen, type UnlistenFn } from "./shell";
import type {
  AttachmentReply,
  ConvertProgressPayload,
  ConvertReply,
  FolderMessagesReply,
  FolderTreeReply,
  MessageRecord,
  MessageReply,
  ProgressCallback,
  SendProgressPayload,
  SendReply,
  SendStartedPayload,
  ValidateReply,
} from "./types";

// The one failure a wrapper hands its caller: `message` is the text to show or log.
export class NativeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "NativeError";
  }
}

// A reply field that reports a failure: anything but null, false, 0 or the empty text.
export function hasErrorValue(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== "";
}

function fail(consoleLine: string, cause: unknown): never {
  const message = failureText(cause);
  console.error(consoleLine, message);
  throw new NativeError(message);
}

async function call<T>(consoleLine: string, name: string, args: Record<string, unknown> = {}): Promise<T> {
  let reply: T;
  try {
    reply = await invoke<T>(name, args);
  } catch (error) {
    fail(consoleLine, error);
  }
  return reply;
}

async function callChecked<T extends { error?: unknown }>(
  consoleLine: string,
  name: string,
  args: Record<string, unknown>,
): Promise<T> {
  const reply = await call<T>(consoleLine, name, args);
  if (reply && hasErrorValue(reply.error)) fail(consoleLine, reply.error);
  return reply;
}

export function progressPercent(current: number, total: number): number {
  return total > 0 ? Math.min(100, Math.floor((current / total) * 100)) : 0;
}

const COMPLETED = { current: 100, total: 100, message: "Completed" };

export function explorePstFile(pstFilePath: string): Promise<FolderTreeReply> {
  return callChecked("Error exploring PST file:", "pst_explore", { pstFilePath });
}

export interface ConvertCallOptions {
  includeAttachments?: unknown;
  removeDuplicateMessages?: unknown;
  migrateWithoutAttachments?: unknown;
  splitResultantPst?: unknown;
  maxPstSize?: unknown;
  splitByFolder?: unknown;
  saveAttachmentsSeparately?: unknown;
  createSinglePdfPerFolder?: unknown;
  dateFilterEnabled?: unknown;
  startDate?: unknown;
  endDate?: unknown;
  folderFilterEnabled?: unknown;
  folderName?: unknown;
  resume?: unknown;
  [key: string]: unknown;
}

// The options the engine takes, in the order they are sent.
const CONVERT_OPTION_KEYS = [
  "includeAttachments",
  "removeDuplicateMessages",
  "migrateWithoutAttachments",
  "splitResultantPst",
  "maxPstSize",
  "splitByFolder",
  "saveAttachmentsSeparately",
  "createSinglePdfPerFolder",
  "dateFilterEnabled",
  "startDate",
  "endDate",
  "folderFilterEnabled",
  "folderName",
] as const;

export async function convertPstMessages(
  pstFilePath: string,
  format: string,
  outputDirectory: string,
  messageId = "all",
  options: ConvertCallOptions = {},
  onProgress?: ProgressCallback,
): Promise<ConvertReply> {
  const consoleLine = "Error converting PST messages:";
  const sent: Record<string, unknown> = {};
  for (const key of CONVERT_OPTION_KEYS) if (options[key] !== undefined) sent[key] = options[key];

  let unlisten: UnlistenFn | undefined;
  if (onProgress) {
    try {
      unlisten = await listen<ConvertProgressPayload>("convert-progress", ({ payload }) => {
        const current = payload?.current || 0;
        const total = payload?.total || 0;
        onProgress(progressPercent(current, total), { current, total, message: payload?.message });
      });
    } catch (error) {
      fail(consoleLine, error);
    }
  }
  if (options.resume !== undefined) sent.resume = options.resume;

  let reply: ConvertReply;
  try {
    reply = await invoke<ConvertReply>("pst_convert", {
      pstFilePath,
      format,
      outputDirectory,
      messageId,
      options: sent,
    });
  } catch (error) {
    unlisten?.();
    fail(consoleLine, error);
  }
  if (unlisten && onProgress) {
    unlisten();
    onProgress(100, { ...COMPLETED });
  }
  if (reply && hasErrorValue(reply.error)) fail(consoleLine, reply.error);
  return reply;
}

export function mergePstFiles(inputFiles: string[], outputFilePath: string): Promise<Record<string, unknown>> {
  return callChecked("Error merging PST files:", "pst_merge", { inputFiles, outputFilePath });
}

export interface SendCallOptions {
  removeDuplicateMessages?: unknown;
  sendWithoutAttachments?: unknown;
  organizeByDataType?: unknown;
  preserveFolderStructure?: unknown;
  resumeFromLog?: unknown;
  resumeLogPath?: unknown;
  // The messages sent by date (YYYY-MM-DD, UTC days, both included); none set: every message.
  startDate?: string | null;
  endDate?: string | null;
  // Where the send goes: kept beside its log, once the engine's run has started.
  target?: unknown;
}

const blank = (value: unknown) => value === undefined || value === null || (typeof value === "string" && value.trim() === "");
const present = (value: unknown) => value !== undefined && value !== null;

export async function sendPstMessages(
  pstFilePath: string,
  emailService: string,
  username: string,
  password: string,
  server: string,
  destinationFolder: string,
  tenantId: string,
  clientId: string,
  clientSecret: string,
  port: string,
  useSsl: boolean,
  useOauth: boolean,
  oauthToken: string,
  refreshToken: string,
  sendOptions: SendCallOptions = {},
  onProgress?: ProgressCallback,
): Promise<SendReply> {
  const consoleLine = "Error sending PST messages:";
  let token: unknown, refresh: unknown, user: unknown;
  try {
    ({ token, refresh, user } = await tokensForSend(emailService, useOauth, oauthToken, refreshToken, username));
  } catch (error) {
    fail(consoleLine, error);
  }

  let currentSendId: string | null = null;
  const unlisteners: UnlistenFn[] = [];
  const removeListeners = () => {
    while (unlisteners.length) unlisteners.shift()!();
  };
  try {
    unlisteners.push(
      await listen<SendStartedPayload>("send-started", ({ payload }) => {
        currentSendId = payload?.sendId ?? null;
        if (payload) recordSendStart(payload, sendOptions.target);
      }),
    );
    if (onProgress) {
      unlisteners.push(
        await listen<SendProgressPayload>("send-progress", ({ payload }) => {
          if (currentSendId !== null && payload?.sendId !== undefined && payload.sendId !== currentSendId) return;
          const current = payload?.current || 0;
          const total = payload?.total || 0;
          onProgress(progressPercent(current, total), { current, total, message: payload?.message });
        }),
      );
    }
  } catch (error) {
    removeListeners();
    fail(consoleLine, error);
  }

  console.log(`📤 Invoking backend pst_send for ${emailService}...`);
  console.log(`   - File: ${pstFilePath}`);
  console.log(`   - Use OAuth: ${useOauth}`);
  console.log(`   - Has OAuth Token: ${!blank(token)}`);
  console.log(`   - Username: ${String(user)}`);

  let reply: SendReply;
  try {
    reply = await invoke<SendReply>("pst_send", {
      pstFilePath,
      emailService,
      username: user,
      password,
      server,
      destinationFolder,
      tenantId,
      clientId,
      clientSecret,
      port,
      useSsl,
      useOauth,
      oauthToken: token,
      refreshToken: refresh,
      removeDuplicates: Boolean(sendOptions.removeDuplicateMessages),
      sendWithoutAttachments: Boolean(sendOptions.sendWithoutAttachments),
      organizeByDataType: Boolean(sendOptions.organizeByDataType),
      preserveFolderStructure: Boolean(sendOptions.preserveFolderStructure),
      options: {
        resumeFromLog: Boolean(sendOptions.resumeFromLog),
        resumeLogPath: sendOptions.resumeLogPath ? sendOptions.resumeLogPath : null,
        ...(sendOptions.startDate ? { startDate: sendOptions.startDate } : {}),
        ...(sendOptions.endDate ? { endDate: sendOptions.endDate } : {}),
      },
    });
  } catch (error) {
    removeListeners();
    fail(consoleLine, error);
  }
  // The reply is logged without secrets: it holds none, the arguments above are not logged.
  console.log("✅ Backend response received:", reply);

  const errors = reply?.Errors;
  if (Array.isArray(errors) && errors.length > 0) {
    console.error(`⚠ Backend returned ${errors.length} errors:`);
    errors.slice(0, 5).forEach((entry, i) => console.error(`  Error ${i + 1}:`, entry));
    if (errors.length > 5) console.error(`  ... and ${errors.length - 5} more errors`);
    const first = String(errors[0] ?? "");
    if (first.includes("Insufficient permissions") || first.includes("403")) {
      console.error("🔴 OAuth permission error detected - clearing saved tokens");
      try {
        clearSavedAuth(emailService);
        console.log(`✓ Cleared ${emailService} tokens - user must re-authenticate`);
      } catch (error) {
        console.error("Failed to clear tokens:", error);
      }
      removeListeners();
      fail(
        consoleLine,
        "OAuth permissions missing. Your saved authentication doesn't have permission to send emails. Please sign in again with Google to grant send permissions.",
      );
    }
  }
  if (reply && present(reply.SentCount) && present(reply.TotalCount)) {
    console.log(`📊 Send Summary: ${reply.SentCount}/${reply.TotalCount} messages sent`);
    if (reply.SentCount === 0 && (reply.TotalCount as number) > 0) console.error("❌ CRITICAL: All messages failed to send!");
  }

  removeListeners();
  if (onProgress) onProgress(100, { ...COMPLETED });
  if (reply && hasErrorValue(reply.error)) fail(consoleLine, reply.error);
  if (reply && hasErrorValue(reply.Error)) fail(consoleLine, reply.Error);
  return reply;
}

async function control(consoleLine: string, name: string, conversionId: string): Promise<string> {
  return call<string>(consoleLine, name, { conversionId });
}

export async function cancelSend(sendId: string) {
  return { Success: true as const, Message: await control("Error cancelling send:", "pst_cancel", sendId) };
}

export async function pauseSend(sendId: string) {
  return { Success: true as const, Message: await control("Error pausing send:", "pst_pause", sendId) };
}

export async function resumeSend(sendId: string) {
  return { Success: true as const, Message: await control("Error resuming send:", "pst_resume", sendId) };
}

// The records of a folder reach the page as the run's extract-item events. The wrapper
// keeps the events' records of every run it hears and asks the program not to list them
// again in the reply's Messages; once every record of the run is on its way as an event,
// the reply names the run and the count in their place, and Messages is put back from
// the events, so callers see the reply as the engine gave it.
interface ItemsMarker {
  extractionId: string;
  itemCount: number;
}

function itemsMarker(value: unknown): ItemsMarker | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const m = value as Record<string, unknown>;
  if (Object.keys(m).length !== 2 || typeof m.extractionId !== "string" || typeof m.itemCount !== "number") return null;
  return { extractionId: m.extractionId, itemCount: m.itemCount };
}

export async function extractFolderMessages(pstFilePath: string, folderId: string): Promise<FolderMessagesReply> {
  const consoleLine = "Error extracting folder messages:";
  console.log(`Extracting messages from folder ${folderId} in PST file ${pstFilePath}`);
  const heard = new Map<string, MessageRecord[]>();
  let unlisten: UnlistenFn | undefined;
  try {
    unlisten = await listen<{ extractionId?: unknown; item?: MessageRecord }>("extract-item", ({ payload }) => {
      if (typeof payload?.extractionId !== "string" || payload.item === undefined) return;
      let list = heard.get(payload.extractionId);
      if (!list) heard.set(payload.extractionId, (list = []));
      list.push(payload.item);
    });
  } catch {
    // Without the events the whole reply is asked for.
  }
  let reply: FolderMessagesReply;
  try {
    const args: Record<string, unknown> = { pstFilePath, folderId };
    if (unlisten) args.messagesFromItems = true;
    reply = await call<FolderMessagesReply>(consoleLine, "pst_extract_folder", args);
    const marker = reply && typeof reply === "object" ? itemsMarker(reply.Messages) : null;
    if (marker) {
      const items = heard.get(marker.extractionId) ?? [];
      // The program names the records only once every event of the run is on its way, so
      // a shortfall means the page lost some: a failure, not a listing with gaps (a second
      // run would bring its own events to listeners that already have the first's).
      if (items.length !== marker.itemCount)
        fail(consoleLine, `Only ${items.length} of the folder's ${marker.itemCount} messages arrived`);
      reply = { ...reply, Messages: items };
    }
  } finally {
    unlisten?.();
    heard.clear();
  }
  console.log("Extract folder result:", reply);
  if (reply && hasErrorValue(reply.error)) fail(consoleLine, reply.error);
  return reply;
}

export async function extractAttachment(
  pstFilePath: string,
  messageId: string,
  attachmentIndex: number,
): Promise<AttachmentReply> {
  console.log(`Extracting attachment ${attachmentIndex} from message ${messageId} in PST file ${pstFilePath}`);
  const reply = await call<AttachmentReply>("Error extracting attachment:", "pst_extract_attachment", {
    pstFilePath,
    messageId,
    attachmentIndex,
  });
  console.log("Extract attachment result:", reply);
  if (reply && hasErrorValue(reply.error)) fail("Error extracting attachment:", reply.error);
  return reply;
}

// One message whole, for a record that came without its body.
export async function extractMessage(pstFilePath: string, messageId: string): Promise<MessageRecord> {
  const reply = await call<MessageReply>("Error extracting message:", "pst_extract_message", { pstFilePath, messageId });
  if (reply && hasErrorValue(reply.error)) fail("Error extracting message:", reply.error);
  if (reply && hasErrorValue(reply.Error)) fail("Error extracting message:", reply.Error);
  if (!reply || !reply.Message || typeof reply.Message !== "object") fail("Error extracting message:", "The message was not found");
  return reply.Message;
}

export const CANCELLED_BY_USER = "Authentication cancelled by user.";

export function validateCredentials(
  emailService: string,
  username: string,
  password: string,
  server: string,
  destinationFolder: string,
  tenantId: string,
  clientId: string,
  clientSecret: string,
  port: string,
  useSsl: boolean,
  useOauth: boolean,
  oauthToken: string,
  refreshToken: string,
  signal?: AbortSignal,
): Promise<ValidateReply> {
  if (signal?.aborted) return Promise.reject(new NativeError(CANCELLED_BY_USER));
  return new Promise<ValidateReply>((resolve, reject) => {
    let cancelled = false;
    // The engine run goes on to its end; its answer has no one to go to.
    const onAbort = () => {
      cancelled = true;
      reject(new NativeError(CANCELLED_BY_USER));
    };
    signal?.addEventListener("abort", onAbort, { once: true });
    invoke<ValidateReply>("validate_credentials", {
      emailService,
      username,
      password,
      server,
      destinationFolder,
      tenantId,
      clientId,
      clientSecret,
      port,
      useSsl,
      useOauth,
      oauthToken,
      refreshToken,
    }).then(
      (reply) => {
        signal?.removeEventListener("abort", onAbort);
        if (cancelled) return;
        if (reply && hasErrorValue(reply.error)) reject(new NativeError(failureText(reply.error)));
        else resolve(reply);
      },
      (error) => {
        signal?.removeEventListener("abort", onAbort);
        if (cancelled) return;
        const message = failureText(error);
        console.error("Error validating credentials:", message);
        reject(new NativeError(message));
      },
    );
  });
}

export function cancelConversion(conversionId: string): Promise<string> {
  return control("Error cancelling PST conversion:", "pst_cancel", conversionId);
}

export function pauseConversion(conversionId: string): Promise<string> {
  return control("Error pausing PST conversion:", "pst_pause", conversionId);
}

export function resumeConversion(conversionId: string): Promise<string> {
  return control("Error resuming PST conversion:", "pst_resume", conversionId);
}

export async function checkResumeAvailable(
  pstFilePath: string,
): Promise<{ available: boolean; checkpointPath: string | null }> {
  try {
    const answer = await invoke<unknown>("pst_resume_available", { pstFilePath });
    if (typeof answer === "string" && answer !== "") return { available: true, checkpointPath: answer };
  } catch (error) {
    console.error("Error checking resume availability:", failureText(error));
  }
  return { available: false, checkpointPath: null };
}

export async function readLogs(): Promise<string[]> {
  try {
    const answer = await invoke<unknown>("pst_read_logs");
    return Array.isArray(answer) ? (answer as string[]) : [];
  } catch (error) {
    console.error("Error reading logs:", failureText(error));
    return [];
  }
}

const SIZE_UNITS = ["Bytes", "KB", "MB", "GB"];

export function formatFileSize(bytes: number): string {
  if (bytes === 0) return "0 Bytes";
  const i = Math.min(SIZE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = parseFloat((bytes / Math.pow(1024, i)).toFixed(2));
  return `${value} ${SIZE_UNITS[i]}`;
}
