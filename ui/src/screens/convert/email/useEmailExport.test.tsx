import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../../../tests/fakeShell";
import type { ImportedFile } from "../../../state/types";
import { lookupTranslation } from "../../../i18n";
import { resetProviderSettings } from "../../../auth/oauth";
import { LAST_SEND_TARGET_KEY, useEmailExport } from "./useEmailExport";

let shell: FakeShell;
let opened: string[];
let sends: { path: string; args: Record<string, unknown>; finish: (r: unknown) => void; fail: (e: unknown) => void }[];
let handlers: Record<string, (args: Record<string, unknown>) => unknown>;

beforeEach(() => {
  shell = fakeShell();
  opened = [];
  sends = [];
  handlers = {};
  shell.handle = (name, args) => {
    if (handlers[name]) return handlers[name](args);
    if (name === "protect_text") return `p(${args.text})`;
    if (name === "unprotect_text") return String(args.text).slice(2, -1);
    if (name === "open_url") opened.push(String(args.url));
    if (name === "validate_credentials") return { Success: true };
    if (name === "pst_send") return new Promise((finish, fail) => sends.push({ path: String(args.pstFilePath), args, finish, fail }));
    if (name === "pst_cancel") return "cancelled";
    // Both providers' clients, as a settings file gives them.
    if (name === "oauth_provider_settings") {
      const client = { clientId: "e2e-client", redirectUri: "radevodad-mbox://oauth-callback" };
      return { google: client, microsoft: client };
    }
    return null;
  };
  resetProviderSettings();
  shell.install();
  localStorage.clear();
  for (const level of ["log", "error", "warn"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  shell.remove();
  vi.restoreAllMocks();
});

const ready = (name: string): ImportedFile => ({
  id: name,
  name,
  path: `/m/${name}`,
  size: 1,
  status: "ready",
  error: null,
  lastModified: 0,
  folderTree: { Folders: [] },
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 15; i++) await settle();
  });

// The sign-in page's address, once the sign-in has opened it: it waits on the machine's
// crypto first, which a busy machine can keep for many turns.
async function openedUrl(): Promise<URL> {
  await waitFor(() => expect(opened.length).toBeGreaterThan(0), { timeout: 30000, interval: 20 });
  return new URL(opened[0]);
}

async function setup(names: string[] = ["a.mbox"]) {
  const showEmailTab = vi.fn();
  const hook = renderHook(() => useEmailExport({ pstFiles: names.map(ready), showEmailTab }));
  await flush();
  return { hook, showEmailTab };
}

async function imapAuthenticated(names?: string[]) {
  const s = await setup(names);
  await act(async () => s.hook.result.current.selectService("imap"));
  await flush();
  await act(async () => s.hook.result.current.updateForm({ username: "user1", password: "pw", server: "127.0.0.1", port: "993" }));
  await act(async () => s.hook.result.current.authenticate());
  await flush();
  expect(s.hook.result.current.isAuthenticated).toBe(true);
  return s;
}

describe("account panel", () => {
  it("keeps the form when the service already chosen is chosen again", async () => {
    const { hook } = await setup();
    await act(async () => hook.result.current.selectService("imap"));
    await flush();
    await act(async () => hook.result.current.updateForm({ username: "typed", server: "mail.host" }));
    await act(async () => hook.result.current.selectService("imap"));
    expect(hook.result.current.form).toMatchObject({ username: "typed", server: "mail.host" });
    await act(async () => hook.result.current.selectService("gmail"));
    expect(hook.result.current.form.username).toBe("");
  });

  it("checks the fields in order before asking the engine", async () => {
    const { hook } = await setup();
    await act(async () => hook.result.current.selectService("imap"));
    await flush();
    await act(async () => hook.result.current.updateForm({ username: "u", password: "  ", server: "h" }));
    await act(async () => hook.result.current.authenticate());
    expect(hook.result.current.authError).toBe("Please enter the server port");
    expect(shell.log.some((s) => s.kind === "invoke" && s.name === "validate_credentials")).toBe(false);
  });

  it("does not apply a sign-in that was cancelled while its code was exchanged", async () => {
    let exchanged: (reply: unknown) => void = () => {};
    handlers.exchange_oauth2_token = () => new Promise((r) => (exchanged = r));
    const { hook, showEmailTab } = await setup();
    await act(async () => {
      void hook.result.current.signIn("gmail");
    });
    const state = (await openedUrl()).searchParams.get("state");
    await act(async () => shell.emit("oauth-callback", { state, code: "c", app: "radevodad-mbox" }));
    await flush();
    act(() => hook.result.current.cancelAuthentication());
    vi.useFakeTimers();
    await act(async () => exchanged({ access_token: "at", refresh_token: "rt" }));
    await act(async () => vi.advanceTimersByTimeAsync(1500));
    vi.useRealTimers();
    expect(hook.result.current.authenticatedServices.gmail).toBe(false);
    expect(hook.result.current.form.oauthToken).toBe("");
    expect(hook.result.current.authError).toBe("Authentication cancelled by user.");
    expect(showEmailTab).not.toHaveBeenCalled();
  });

  it("applies a sign-in that completes and marks the provider", async () => {
    handlers.exchange_oauth2_token = () => ({ access_token: "at", refresh_token: "rt", id_token: `h.${btoa(JSON.stringify({ email: "me@x.org" }))}.s` });
    const { hook, showEmailTab } = await setup();
    await act(async () => {
      void hook.result.current.signIn("office365");
    });
    const state = (await openedUrl()).searchParams.get("state");
    await act(async () => shell.emit("oauth-callback", { state, code: "c", app: "radevodad-mbox" }));
    // The sign-in is applied a moment after the callback: waited for, as a busy machine
    // can make that moment long.
    await waitFor(
      () => {
        expect(hook.result.current.authenticatedServices.office365).toBe(true);
        expect(hook.result.current.form).toMatchObject({ username: "me@x.org", oauthToken: "at", useOAuth: true });
        expect(hook.result.current.isAuthenticating).toBe(false);
        expect(showEmailTab).toHaveBeenCalled();
      },
      { timeout: 30000, interval: 20 },
    );
  });
});

describe("sending", () => {
  it("stops the loop at Stop: the next file never starts and the summary stays cancelled", async () => {
    const { hook } = await imapAuthenticated(["a.mbox", "b.mbox"]);
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = hook.result.current.sendAll();
    });
    await flush();
    expect(sends).toHaveLength(1);
    await act(async () => shell.emit("send-started", { sendId: "send_1", logFilePath: "/logs/s1.log", filePath: "/m/a.mbox" }));
    await act(async () => shell.emit("send-progress", { sendId: "send_1", current: 4, total: 10, message: "Sending" }));
    await act(async () => hook.result.current.stopSend());
    await act(async () => {
      sends[0].fail("Send cancelled by user");
      await done;
    });
    await flush();
    expect(sends).toHaveLength(1);
    expect(hook.result.current.sendSummary).toMatchObject({ Cancelled: true, SentCount: 4, TotalCount: 10 });
    expect(shell.log.filter((s) => s.kind === "invoke" && s.name === "pst_cancel")).toHaveLength(1);
  });

  it("after a Stop before the run was known, cancels it when it appears and starts no second send beside it", async () => {
    const { hook } = await imapAuthenticated(["a.mbox", "b.mbox"]);
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = hook.result.current.sendAll();
    });
    await flush();
    await act(async () => hook.result.current.stopSend());
    expect(hook.result.current.isSending).toBe(false);
    expect(hook.result.current.sendRunActive).toBe(true);
    await act(async () => hook.result.current.sendAll());
    expect(sends).toHaveLength(1);
    await act(async () => shell.emit("send-started", { sendId: "send_9" }));
    await flush();
    expect(shell.log.some((s) => s.kind === "invoke" && s.name === "pst_cancel" && s.args.conversionId === "send_9")).toBe(true);
    await act(async () => {
      sends[0].fail("Operation cancelled");
      await done;
    });
    await flush();
    expect(sends).toHaveLength(1);
    expect(hook.result.current.sendRunActive).toBe(false);
  });

  it("marks a run with a failed file as failed, never as a success", async () => {
    const { hook } = await imapAuthenticated(["a.mbox", "b.mbox", "c.mbox"]);
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = hook.result.current.sendAll();
    });
    await flush();
    await act(async () => sends[0].finish({ SentCount: 3, TotalCount: 5, Errors: ["e1", "e2"] }));
    await flush();
    await act(async () => {
      sends[1].fail("Login refused");
      await done;
    });
    expect(sends).toHaveLength(2);
    const summary = hook.result.current.sendSummary!;
    expect(summary.Failed).toBe(true);
    expect(summary.Cancelled).toBeUndefined();
    expect(summary).toMatchObject({ SentCount: 3, TotalCount: 5 });
    expect(summary.Errors).toEqual(["a.mbox: e1", "a.mbox: e2", "b.mbox: Login refused"]);
  });

  it("refuses to resume the last send into another account or folder", async () => {
    const { hook } = await imapAuthenticated();
    localStorage.setItem("lastSendLogPath", "/logs/s1.log");
    localStorage.setItem("lastSendPstPath", "/m/a.mbox");
    localStorage.setItem(
      LAST_SEND_TARGET_KEY,
      JSON.stringify({ service: "imap", username: "user1", server: "127.0.0.1", port: "993", destination: "Archive" }),
    );
    await act(async () => hook.result.current.resumeLastSend());
    expect(sends).toHaveLength(0);
    expect(hook.result.current.sendError).toMatch(/^The last send went to imap as user1 on 127.0.0.1:993, folder "Archive"/);
    act(() => hook.result.current.setDestinationChoice("Archive"));
    await act(async () => {
      void hook.result.current.resumeLastSend();
    });
    await flush();
    expect(sends).toHaveLength(1);
    expect(sends[0].args).toMatchObject({ destinationFolder: "Archive", options: { resumeFromLog: true, resumeLogPath: "/logs/s1.log" } });
  });

  it("sends with the tokens refreshed before a send and leaves the saved record as it was", async () => {
    handlers.refresh_oauth2_token = () => ({ access_token: "fresh", refresh_token: "rt2", expires_in: 3600 });
    localStorage.setItem(
      "auth:gmail",
      JSON.stringify({ provider: "gmail", email: "me@gmail.com", access_token: "old", refresh_token: "rt", client_id: "c", client_secret: "s", token_endpoint: "https://t" }),
    );
    const { hook } = await setup();
    expect(hook.result.current.isAuthenticated).toBe(true);
    const before = localStorage.getItem("auth:gmail");
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = hook.result.current.sendAll();
    });
    await flush();
    expect(sends[0].args).toMatchObject({ oauthToken: "fresh", refreshToken: "rt2", useOauth: true });
    expect(hook.result.current.form).toMatchObject({ oauthToken: "fresh", refreshToken: "rt2" });
    expect(localStorage.getItem("auth:gmail")).toBe(before);
    await act(async () => {
      sends[0].finish({ SentCount: 1, TotalCount: 1 });
      await done;
    });
  });

  it("holds the run between two files while paused, and Resume lifts the pause it set", async () => {
    const { hook } = await imapAuthenticated(["a.mbox", "b.mbox"]);
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = hook.result.current.sendAll();
    });
    await flush();
    await act(async () => shell.emit("send-started", { sendId: "send_1", logFilePath: "/logs/s1.log", filePath: "/m/a.mbox" }));
    await act(async () => hook.result.current.pauseActiveSend());
    expect(hook.result.current.isSendPaused).toBe(true);
    await act(async () => sends[0].finish({ SentCount: 2, TotalCount: 5, AlreadyInFolderCount: 3 }));
    await flush();
    // The file ended at its last message; the next one must not start unpaused.
    expect(sends).toHaveLength(1);
    expect(hook.result.current.isSendPaused).toBe(true);
    await act(async () => hook.result.current.resumeActiveSend());
    await flush();
    const controls = shell.log.filter((s) => s.kind === "invoke" && (s.name === "pst_pause" || s.name === "pst_resume"));
    expect(controls.map((s) => s.kind === "invoke" && [s.name, s.args.conversionId])).toEqual([
      ["pst_pause", "send_1"],
      ["pst_resume", "send_1"],
    ]);
    expect(hook.result.current.isSendPaused).toBe(false);
    expect(sends).toHaveLength(2);
    await act(async () => shell.emit("send-started", { sendId: "send_2", logFilePath: "/logs/s2.log", filePath: "/m/b.mbox" }));
    await act(async () => {
      sends[1].finish({ SentCount: 1, TotalCount: 2, AlreadyInFolderCount: 1 });
      await done;
    });
    // What the folders held already is counted apart from what was sent.
    expect(hook.result.current.sendSummary).toMatchObject({ SentCount: 3, TotalCount: 7, AlreadyInFolderCount: 4 });
  });

  it("records the target with the log only once the engine's run has started", async () => {
    localStorage.setItem("lastSendLogPath", "/logs/a.log");
    localStorage.setItem("lastSendPstPath", "/m/a.mbox");
    const earlier = { service: "imap", username: "A", server: "a.host", port: "993", destination: "INBOX" };
    localStorage.setItem(LAST_SEND_TARGET_KEY, JSON.stringify(earlier));
    const { hook } = await imapAuthenticated(["a.mbox"]);
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = hook.result.current.sendAll();
    });
    await flush();
    // This send fails before its engine starts: the earlier pair stays as it was.
    await act(async () => {
      sends[0].fail("Failed to execute backend: gone");
      await done;
    });
    expect(JSON.parse(localStorage.getItem(LAST_SEND_TARGET_KEY)!)).toEqual(earlier);
    expect(localStorage.getItem("lastSendLogPath")).toBe("/logs/a.log");
    await act(async () => {
      done = hook.result.current.sendAll();
    });
    await flush();
    await act(async () => shell.emit("send-started", { sendId: "send_2", logFilePath: "/logs/b.log", filePath: "/m/a.mbox" }));
    expect(localStorage.getItem("lastSendLogPath")).toBe("/logs/b.log");
    expect(JSON.parse(localStorage.getItem(LAST_SEND_TARGET_KEY)!)).toEqual({
      service: "imap",
      username: "user1",
      server: "127.0.0.1",
      port: "993",
      destination: "Inbox",
    });
    await act(async () => {
      sends[1].finish({ SentCount: 1, TotalCount: 1 });
      await done;
    });
  });

  it("asks for a custom folder name in the page's language", async () => {
    const showEmailTab = vi.fn();
    const t = (key: string) => lookupTranslation("de", key);
    const hook = renderHook(() => useEmailExport({ pstFiles: [ready("a.mbox")], showEmailTab, t }));
    await flush();
    await act(async () => hook.result.current.selectService("imap"));
    await flush();
    await act(async () => hook.result.current.updateForm({ username: "user1", password: "pw", server: "127.0.0.1", port: "993" }));
    await act(async () => hook.result.current.authenticate());
    await flush();
    act(() => hook.result.current.setDestinationChoice("Custom"));
    await act(async () => hook.result.current.sendAll());
    expect(hook.result.current.sendError).toBe("Bitte geben Sie einen eigenen Ordnernamen ein");
    expect(sends).toHaveLength(0);
  });
});

describe("saving credentials", () => {
  it("a keyring that does not answer holds no sign-in, and one that fails is reported once", async () => {
    // Never answers: the check is done and the service authenticated all the same.
    handlers.protect_text = () => new Promise(() => {});
    const waiting = await imapAuthenticated();
    expect(waiting.hook.result.current.isAuthenticating).toBe(false);
    expect(waiting.hook.result.current.credentialsNotice).toBeNull();
    waiting.hook.unmount();

    handlers.protect_text = () => Promise.reject("Failed to protect text: no keyring answered (timed out)");
    const failing = await imapAuthenticated();
    expect(failing.hook.result.current.credentialsNotice).toBe(
      "Credentials cannot be saved on this desktop, as no keyring (Secret Service) answers; you will be asked for them again next time.",
    );
    // Nothing was kept, least of all in clear.
    expect(localStorage.getItem("auth:imap")).toBeNull();
    expect(JSON.stringify({ ...localStorage })).not.toContain("pw");
  });

  // Nothing was tried, so it is no authentication error: the text names the provider asked
  // for and the settings file the program reads, and the next attempt clears it.
  it.each([
    ["gmail", { file: "/home/u/.config/Ferrowind/oauth.json" }, "Google", "/home/u/.config/Ferrowind/oauth.json"],
    ["office365", {}, "Microsoft", "~/.config/Ferrowind/oauth.json"],
  ] as const)("a sign-in to %s without provider settings opens no page and says where they go", async (provider, answer, name, file) => {
    handlers.oauth_provider_settings = () => answer;
    const { hook } = await setup();
    await act(async () => hook.result.current.signIn(provider));
    await flush();
    expect(opened).toEqual([]);
    expect(hook.result.current.isAuthenticating).toBe(false);
    expect(hook.result.current.authError).toBeNull();
    expect(hook.result.current.signInNotice).toBe(
      `Sign-in with ${name} is not set up in this copy of the program. Its provider settings go in ${file}, as the README describes; the program reads them at start.`,
    );
    await act(async () => hook.result.current.cancelAuthentication());
    expect(hook.result.current.signInNotice).toBeNull();
    expect(hook.result.current.authError).toBe("Authentication cancelled by user.");
  });
});

describe("the date fields", () => {
  it.each([
    [{ start: "2023-05-01", end: "2023-05-03" }, { startDate: "2023-05-01", endDate: "2023-05-03" }],
    [{ start: "2023-05-01", end: "" }, { startDate: "2023-05-01" }],
    [{ start: null, end: null }, {}],
  ])("with %j the send asks for %j", async (dateRange, asked) => {
    const showEmailTab = vi.fn();
    const hook = renderHook(() => useEmailExport({ pstFiles: [ready("a.mbox")], showEmailTab, dateRange }));
    await flush();
    await act(async () => hook.result.current.selectService("imap"));
    await act(async () => hook.result.current.updateForm({ username: "user1", password: "pw", server: "127.0.0.1", port: "993" }));
    await act(async () => hook.result.current.authenticate());
    await flush();
    await act(async () => {
      void hook.result.current.sendAll();
    });
    await flush();
    expect(sends).toHaveLength(1);
    const options = sends[0].args.options as Record<string, unknown>;
    expect({ startDate: options.startDate, endDate: options.endDate }).toEqual({ startDate: undefined, endDate: undefined, ...asked });
    sends[0].finish({ Success: true, SentCount: 0 });
    await flush();
  });
});
