import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, type FakeShell } from "../../tests/fakeShell";
import {
  clearSavedAuth,
  loadGmailAppPassword,
  loadImapAuth,
  loadSavedAuth,
  saveGmailAppPassword,
  saveImapAuth,
  storeSavedAuth,
} from "./savedAuth";

let shell: FakeShell;
let warn: ReturnType<typeof vi.spyOn>;
// The keyring stands in as a reversible transformation; the real one runs end to end.
const protect = (t: string) => `P(${[...t].reverse().join("")})`;
const unprotect = (t: string) => [...t.slice(2, -1)].reverse().join("");

beforeEach(() => {
  shell = fakeShell();
  shell.install();
  shell.handle = (name, args) => {
    if (name === "protect_text") return protect(args.text as string);
    if (name === "unprotect_text") return unprotect(args.text as string);
    throw new Error(`unexpected ${name}`);
  };
  localStorage.clear();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  shell.remove();
  vi.restoreAllMocks();
});

describe("saved credentials", () => {
  it("store the secret fields protected and give them back in clear", async () => {
    const record = { provider: "gmail", email: "u@x", access_token: "AT-secret", refresh_token: "RT-secret", client_id: "cid", client_secret: "CS-secret", token_endpoint: "https://t", expiry: 5 };
    await storeSavedAuth("gmail", record);
    const text = localStorage.getItem("auth:gmail")!;
    for (const secret of ["AT-secret", "RT-secret", "CS-secret"]) expect(text).not.toContain(secret);
    expect(JSON.parse(text).access_token).toEqual({ $protected: protect("AT-secret") });
    expect(JSON.parse(text).client_id).toBe("cid");
    await expect(loadSavedAuth("gmail")).resolves.toEqual(record);
  });

  it("a save fails and stores nothing when the keyring does not answer", async () => {
    shell.handle = () => Promise.reject("Failed to protect text: no keyring answered");
    await expect(storeSavedAuth("office365", { access_token: "x" })).rejects.toBe("Failed to protect text: no keyring answered");
    await expect(saveImapAuth({ username: "u", password: "pw" })).resolves.toBe(false);
    expect(localStorage.length).toBe(0);
  });

  it("read records written before protection as they stand", async () => {
    localStorage.setItem("auth:imap", JSON.stringify({ provider: "imap", email: "u", password: "plain", server: "s", port: "143" }));
    await expect(loadImapAuth()).resolves.toEqual({ username: "u", password: "plain", server: "s", port: "143", useSSL: true });
  });

  it("IMAP: useSSL defaults to true, false stays false, the port stays a text", async () => {
    await saveImapAuth({ username: "u", password: "pw", server: "imap.x", port: "993" });
    const stored = JSON.parse(localStorage.getItem("auth:imap")!);
    expect(stored).toMatchObject({ provider: "imap", email: "u", server: "imap.x", port: "993", useSSL: true });
    expect(typeof stored.timestamp).toBe("number");
    await expect(loadImapAuth()).resolves.toEqual({ username: "u", password: "pw", server: "imap.x", port: "993", useSSL: true });
    await saveImapAuth({ username: "u", password: "pw", useSSL: false });
    await expect(loadImapAuth()).resolves.toMatchObject({ useSSL: false, server: "", port: "" });
  });

  it("Gmail: the app password and the OAuth record replace each other", async () => {
    await storeSavedAuth("gmail", { provider: "gmail", email: "u@x", access_token: "at" });
    await expect(loadGmailAppPassword()).resolves.toBeNull();
    await saveGmailAppPassword({ username: "u@x", password: "app-pw" });
    await expect(loadGmailAppPassword()).resolves.toEqual({ username: "u@x", password: "app-pw", useOAuth: false });
    await saveGmailAppPassword({ username: "u@x", password: "" });
    await expect(loadGmailAppPassword()).resolves.toBeNull();
  });

  it("a record that is not JSON gives null and one warning; clearing nothing warns nothing", async () => {
    localStorage.setItem("auth:office365", "{not json");
    await expect(loadSavedAuth("office365")).resolves.toBeNull();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toBe("Failed to parse saved auth for provider");
    clearSavedAuth("imap");
    expect(warn).toHaveBeenCalledTimes(1);
    await expect(loadSavedAuth("imap")).resolves.toBeNull();
  });
});
