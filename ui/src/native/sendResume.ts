// The resume points of the last send, kept in the page's local storage: its log, its
// file, its engine id and where it went. This module alone reads and writes their keys.
import type { SendStartedPayload } from "./types";

// Where the last send went, so that a resume cannot carry its log to another account.
export const LAST_SEND_TARGET_KEY = "lastSendTarget";
const LOG_PATH_KEY = "lastSendLogPath";
const SEND_ID_KEY = "lastSendId";
const FILE_PATH_KEY = "lastSendPstPath";

export interface SendTarget {
  service: string;
  username: string;
  server: string;
  port: string;
  destination: string;
}

// The log and the target are written together, so a resume never pairs one send's log
// with another send's target.
export function recordSendStart(payload: SendStartedPayload, target: unknown) {
  if (!payload.logFilePath) return;
  try {
    if (target === undefined) localStorage.removeItem(LAST_SEND_TARGET_KEY);
    else localStorage.setItem(LAST_SEND_TARGET_KEY, JSON.stringify(target));
    localStorage.setItem(LOG_PATH_KEY, payload.logFilePath);
    localStorage.setItem(SEND_ID_KEY, payload.sendId ?? "");
    if (payload.filePath) localStorage.setItem(FILE_PATH_KEY, payload.filePath);
  } catch {
    // The resume points are a convenience; the send goes on without them.
  }
}

// The log and file of the last send; the log this page load heard of comes first.
export function readResumePoint(heardLogPath: string | null): { logPath: string | null; filePath: string | null } {
  let logPath = heardLogPath;
  let filePath: string | null = null;
  try {
    logPath = logPath || localStorage.getItem(LOG_PATH_KEY);
    filePath = localStorage.getItem(FILE_PATH_KEY);
  } catch {
    // treated as no previous send
  }
  return { logPath, filePath };
}

export function readSendTarget(): SendTarget | null {
  try {
    const text = localStorage.getItem(LAST_SEND_TARGET_KEY);
    const value = text ? JSON.parse(text) : null;
    return value && typeof value === "object" ? (value as SendTarget) : null;
  } catch {
    return null;
  }
}

export const sameTarget = (a: SendTarget, b: SendTarget) =>
  a.service === b.service && a.username === b.username && a.server === b.server && a.port === b.port && a.destination === b.destination;

export function describeTarget(t: SendTarget): string {
  const account = t.username ? ` as ${t.username}` : "";
  const server = t.server ? ` on ${t.server}${t.port ? `:${t.port}` : ""}` : "";
  return `${t.service}${account}${server}, folder "${t.destination || "INBOX"}"`;
}
