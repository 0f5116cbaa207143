// Saved credentials, one record per mail service under "auth:<provider>". The secret
// fields never reach storage in clear: the program protects them with a key kept in the
// user's keyring, and a protected field is stored as {"$protected": "<text>"}. A record
// whose fields are plain texts (written before protection) is read as it stands.
import { failureText, invoke } from "./shell";

export type SavedAuth = Record<string, unknown>;

export const SECRET_FIELDS = ["password", "access_token", "refresh_token", "client_secret"] as const;
const PROTECTED = "$protected";

export function authStorageKey(provider: string): string {
  return `auth:${provider}`;
}

function isProtected(value: unknown): value is { [PROTECTED]: string } {
  return (
    typeof value === "object" &&
    value !== null &&
    !Array.isArray(value) &&
    typeof (value as Record<string, unknown>)[PROTECTED] === "string"
  );
}

async function protectFields(record: SavedAuth): Promise<SavedAuth> {
  const out: SavedAuth = { ...record };
  for (const field of SECRET_FIELDS) {
    const value = out[field];
    if (typeof value !== "string" || value === "") continue;
    out[field] = { [PROTECTED]: await invoke<string>("protect_text", { text: value }) };
  }
  return out;
}

async function unprotectFields(record: unknown): Promise<unknown> {
  if (typeof record !== "object" || record === null || Array.isArray(record)) return record;
  const out: SavedAuth = { ...(record as SavedAuth) };
  for (const field of SECRET_FIELDS) {
    const value = out[field];
    if (isProtected(value)) out[field] = await invoke<string>("unprotect_text", { text: value[PROTECTED] });
  }
  return out;
}

async function readRecord(provider: string): Promise<unknown> {
  const text = localStorage.getItem(authStorageKey(provider));
  if (text === null) return null;
  return unprotectFields(JSON.parse(text));
}

// The provider's record with its secret fields in clear, or null.
export async function loadSavedAuth(provider: string): Promise<unknown> {
  let text: string | null;
  try {
    text = localStorage.getItem(authStorageKey(provider));
  } catch (error) {
    console.warn("Failed to read saved auth for provider", provider, failureText(error));
    return null;
  }
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    console.warn("Failed to parse saved auth for provider", provider, failureText(error));
    return null;
  }
  try {
    return await unprotectFields(parsed);
  } catch (error) {
    console.warn("Failed to unprotect saved auth for provider", provider, failureText(error));
    return null;
  }
}

// Replaces the provider's record. Fails (and stores nothing) when the secrets cannot be
// protected, for example when no keyring answers: they are never stored in clear.
export async function storeSavedAuth(provider: string, record: SavedAuth): Promise<void> {
  const stored = await protectFields(record);
  localStorage.setItem(authStorageKey(provider), JSON.stringify(stored));
}

export function clearSavedAuth(provider: string): void {
  try {
    localStorage.removeItem(authStorageKey(provider));
  } catch (error) {
    console.warn("Failed to clear saved auth for provider", provider, failureText(error));
  }
}

const textOr = (value: unknown) => (typeof value === "string" && value !== "" ? value : "");

export interface ImapAccount {
  username: string;
  password: string;
  server: string;
  port: string;
  useSSL: boolean;
}

export async function saveImapAuth(account: Partial<ImapAccount>): Promise<boolean> {
  try {
    await storeSavedAuth("imap", {
      provider: "imap",
      email: textOr(account.username),
      password: textOr(account.password),
      server: textOr(account.server),
      port: textOr(account.port),
      useSSL: account.useSSL === undefined ? true : account.useSSL,
      timestamp: Date.now(),
    });
    return true;
  } catch (error) {
    console.warn("Failed to save IMAP auth to localStorage", failureText(error));
    return false;
  }
}

export async function loadImapAuth(): Promise<ImapAccount | null> {
  try {
    const record = (await readRecord("imap")) as SavedAuth | null;
    if (record === null) return null;
    return {
      username: textOr(record.email),
      password: textOr(record.password),
      server: textOr(record.server),
      port: textOr(record.port),
      useSSL: record.useSSL === undefined ? true : (record.useSSL as boolean),
    };
  } catch (error) {
    console.warn("Failed to parse saved IMAP auth", failureText(error));
    return null;
  }
}

export interface GmailAppPassword {
  username: string;
  password: string;
  useOAuth: false;
}

export async function saveGmailAppPassword(account: { username?: string; password?: string }): Promise<boolean> {
  try {
    await storeSavedAuth("gmail", {
      provider: "gmail",
      email: textOr(account.username),
      password: textOr(account.password),
      useOAuth: false,
      timestamp: Date.now(),
    });
    return true;
  } catch (error) {
    console.warn("Failed to save Gmail auth to localStorage", failureText(error));
    return false;
  }
}

export async function loadGmailAppPassword(): Promise<GmailAppPassword | null> {
  try {
    const record = (await readRecord("gmail")) as SavedAuth | null;
    if (record === null || typeof record !== "object") return null;
    if (record.useOAuth !== false || typeof record.password !== "string" || record.password === "") return null;
    return { username: textOr(record.email), password: record.password, useOAuth: false };
  } catch (error) {
    console.warn("Failed to parse saved Gmail auth", failureText(error));
    return null;
  }
}
