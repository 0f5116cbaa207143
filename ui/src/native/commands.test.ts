import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../tests/fakeShell";
import {
  checkResumeAvailable,
  convertPstMessages,
  explorePstFile,
  extractFolderMessages,
  formatFileSize,
  pauseConversion,
  readLogs,
  sendPstMessages,
  validateCredentials,
} from "./commands";

let shell: FakeShell;
beforeEach(() => {
  shell = fakeShell();
  shell.install();
  localStorage.clear();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  shell.remove();
  vi.restoreAllMocks();
});

const steps = () => shell.log.map((s) => (s.kind === "invoke" ? `invoke ${s.name}` : `${s.kind} ${s.event}`));

describe("convertPstMessages", () => {
  it("sends only the engine's options, listening from before the command until it answers", async () => {
    const calls: [number, unknown][] = [];
    shell.handle = async (name) => {
      if (name !== "pst_convert") return null;
      shell.emit("convert-progress", { conversionId: "conv_1", current: 29, total: 100, message: "m" });
      shell.emit("convert-progress", { conversionId: "conv_2", current: 7, total: 3, message: "" });
      shell.emit("convert-progress", { conversionId: "conv_1", current: 5 });
      return { Success: true };
    };
    const reply = await convertPstMessages(
      "/m/a.mbox",
      "eml",
      "/out",
      undefined,
      { startDate: null, filenameTemplate: "x", includeAttachments: true, endDate: undefined, resume: true },
      (percent, detail) => calls.push([percent, detail]),
    );
    expect(reply).toEqual({ Success: true });
    expect(steps()).toEqual(["listen convert-progress", "invoke pst_convert", "unlisten convert-progress"]);
    const invoked = shell.log[1] as { args: Record<string, unknown> };
    expect(invoked.args).toEqual({
      pstFilePath: "/m/a.mbox",
      format: "eml",
      outputDirectory: "/out",
      messageId: "all",
      options: { includeAttachments: true, startDate: null, resume: true },
    });
    expect(Object.keys(invoked.args.options as object)).toEqual(["includeAttachments", "startDate", "resume"]);
    expect(calls).toEqual([
      [28, { current: 29, total: 100, message: "m" }],
      [100, { current: 7, total: 3, message: "" }],
      [0, { current: 5, total: 0, message: undefined }],
      [100, { current: 100, total: 100, message: "Completed" }],
    ]);
    expect(shell.listeners()).toEqual([]);
  });

  it("without a callback registers nothing", async () => {
    shell.handle = () => ({ Success: true });
    await convertPstMessages("/a", "pdf", "/o", "m1", { resume: true });
    expect(steps()).toEqual(["invoke pst_convert"]);
    expect((shell.log[0] as unknown as { args: { options: unknown } }).args.options).toEqual({ resume: true });
  });

  it("an error reply still gets the final call, then fails with its text", async () => {
    const calls: number[] = [];
    shell.handle = () => ({ error: "Bad mailbox", Success: false });
    await expect(convertPstMessages("/a", "pdf", "/o", "all", {}, (p) => calls.push(p))).rejects.toThrow("Bad mailbox");
    expect(calls).toEqual([100]);
    expect(shell.listeners()).toEqual([]);
  });

  it("a rejection removes the listener without the final call and passes the text on", async () => {
    const calls: number[] = [];
    shell.handle = () => Promise.reject("Failed to execute backend: no such file");
    const failure = await convertPstMessages("/a", "pdf", "/o", "all", {}, (p) => calls.push(p)).catch((e) => e);
    expect(failure.message).toBe("Failed to execute backend: no such file");
    expect(calls).toEqual([]);
    expect(steps()).toEqual(["listen convert-progress", "invoke pst_convert", "unlisten convert-progress"]);
  });
});

const send = (over: Partial<{ token: string; useOauth: boolean; service: string }> = {}, onProgress?: (p: number) => void) =>
  sendPstMessages(
    "/m/a.mbox",
    over.service ?? "gmail",
    "",
    "pw",
    "",
    "INBOX",
    "",
    "cid",
    "",
    "993",
    true,
    over.useOauth ?? true,
    over.token ?? "",
    "",
    {},
    onProgress,
  );

describe("sendPstMessages", () => {
  it("with OAuth and no token anywhere fails before registering or invoking anything", async () => {
    await expect(send()).rejects.toThrow("OAuth token is missing for gmail. Cannot send messages without authentication.");
    expect(shell.log).toEqual([]);
  });

  it("fills a blank token, refresh token and user from the saved record", async () => {
    localStorage.setItem("auth:gmail", JSON.stringify({ provider: "gmail", accessToken: "at", refresh_token: "rt", email: "u@x" }));
    shell.handle = () => ({ SentCount: 1, TotalCount: 1 });
    await send({ token: "  " });
    const args = (shell.log.find((s) => s.kind === "invoke") as { args: Record<string, unknown> }).args;
    expect(args).toMatchObject({ oauthToken: "at", refreshToken: "rt", username: "u@x", removeDuplicates: false, options: { resumeFromLog: false, resumeLogPath: null } });
    expect(Object.keys(args)).toHaveLength(19);
  });

  it("keeps the send's own progress, stores its resume points and removes both listeners", async () => {
    const calls: number[] = [];
    shell.handle = async () => {
      shell.emit("send-progress", { sendId: "early", current: 1, total: 4 });
      shell.emit("send-started", { sendId: "send_1", filePath: "/m/a.mbox", logFilePath: "/run/log.json" });
      shell.emit("send-progress", { sendId: "send_0", current: 2, total: 4 });
      shell.emit("send-progress", { sendId: "send_1", current: 3, total: 4 });
      shell.emit("send-started", { sendId: "send_2" });
      return { SentCount: 3, TotalCount: 4 };
    };
    await send({ token: "tok" }, (p) => calls.push(p));
    expect(calls).toEqual([25, 75, 100]);
    expect(localStorage.getItem("lastSendLogPath")).toBe("/run/log.json");
    expect(localStorage.getItem("lastSendId")).toBe("send_1");
    expect(localStorage.getItem("lastSendPstPath")).toBe("/m/a.mbox");
    expect(steps()).toEqual(["listen send-started", "listen send-progress", "invoke pst_send", "unlisten send-started", "unlisten send-progress"]);
  });

  it.each([
    [{ Errors: ["HTTP 403 from the server"] }, "OAuth permissions missing.", true],
    [{ Errors: ["other", "Insufficient permissions"], SentCount: 0, TotalCount: 5 }, null, false],
    [{ errors: ["403"] }, null, false],
    [{ Error: "Server said no" }, "Server said no", false],
  ])("reply %j", async (reply, failure, cleared) => {
    localStorage.setItem("auth:gmail", JSON.stringify({ provider: "gmail", access_token: "at" }));
    shell.handle = () => reply;
    const result = await send({ token: "tok" }).catch((e: Error) => e);
    if (failure) expect((result as Error).message).toContain(failure);
    else expect(result).toEqual(reply);
    expect(localStorage.getItem("auth:gmail") === null).toBe(cleared);
    expect(shell.listeners()).toEqual([]);
  });

  it("a rejection removes both listeners", async () => {
    shell.handle = () => Promise.reject("Failed to execute backend: gone");
    await expect(send({ token: "tok" }, () => {})).rejects.toThrow("Failed to execute backend: gone");
    expect(shell.listeners()).toEqual([]);
  });
});

describe("validateCredentials", () => {
  const run = (signal?: AbortSignal) =>
    validateCredentials("imap", "u", "p", "s", "INBOX", "", "", "", "993", true, false, "", "", signal);

  it("a signal raised before the call fails at once and invokes nothing", async () => {
    const c = new AbortController();
    c.abort();
    await expect(run(c.signal)).rejects.toThrow("Authentication cancelled by user.");
    expect(shell.log).toEqual([]);
  });

  it("a signal raised during the call fails it at once; the later answer changes nothing", async () => {
    let answer!: (v: unknown) => void;
    shell.handle = () => new Promise((r) => (answer = r));
    const c = new AbortController();
    const pending = run(c.signal);
    await settle();
    c.abort();
    await expect(pending).rejects.toThrow("Authentication cancelled by user.");
    answer({ Success: true });
    await settle();
  });

  it("the check sends the 13 keys alone, and Cancel sends nothing to the native side", async () => {
    shell.handle = () => new Promise(() => {});
    const c = new AbortController();
    const pending = run(c.signal);
    await settle();
    expect(shell.log).toEqual([
      {
        kind: "invoke",
        name: "validate_credentials",
        args: {
          emailService: "imap", username: "u", password: "p", server: "s", destinationFolder: "INBOX",
          tenantId: "", clientId: "", clientSecret: "", port: "993", useSsl: true, useOauth: false,
          oauthToken: "", refreshToken: "",
        },
      },
    ]);
    c.abort();
    await expect(pending).rejects.toThrow("Authentication cancelled by user.");
    await settle();
    expect(shell.log).toHaveLength(1);
  });

  it("an error reply fails with its text; a plain reply is the result", async () => {
    shell.handle = () => ({ Success: false, error: "Login failed" });
    await expect(run()).rejects.toThrow("Login failed");
    shell.handle = () => ({ Success: true, Error: "ignored here" });
    await expect(run()).resolves.toEqual({ Success: true, Error: "ignored here" });
  });
});

describe("simple wrappers", () => {
  it("pass texts and rejections on unchanged", async () => {
    shell.handle = () => "Conversion paused";
    await expect(pauseConversion("conv_1")).resolves.toBe("Conversion paused");
    shell.handle = () => Promise.reject("Conversion already paused");
    await expect(pauseConversion("conv_1")).rejects.toThrow("Conversion already paused");
    shell.handle = () => ({ Folders: [], error: "Failed to parse backend output as JSON: x" });
    await expect(explorePstFile("/a")).rejects.toThrow("Failed to parse backend output as JSON: x");
    shell.handle = () => ({ Folders: [], error: 0, Error: "kept" });
    await expect(explorePstFile("/a")).resolves.toEqual({ Folders: [], error: 0, Error: "kept" });
  });

  it.each([
    ["/ck.json", { available: true, checkpointPath: "/ck.json" }],
    ["", { available: false, checkpointPath: null }],
    [null, { available: false, checkpointPath: null }],
  ])("checkResumeAvailable of %j", async (answer, result) => {
    shell.handle = () => answer;
    await expect(checkResumeAvailable("/a.mbox")).resolves.toEqual(result);
  });

  it("never fail where the caller expects a neutral result", async () => {
    shell.handle = () => Promise.reject("APPDATA not set");
    await expect(checkResumeAvailable("/a")).resolves.toEqual({ available: false, checkpointPath: null });
    await expect(readLogs()).resolves.toEqual([]);
    shell.handle = () => "not a list";
    await expect(readLogs()).resolves.toEqual([]);
    shell.handle = () => ["a", "b"];
    await expect(readLogs()).resolves.toEqual(["a", "b"]);
  });

  it("fail with a clear text when the page has no bridge", async () => {
    shell.remove();
    await expect(explorePstFile("/a")).rejects.toThrow("The program's bridge is not available in this page");
  });
});

describe("extractFolderMessages", () => {
  const rec = (id: string) => ({ Id: id, Subject: `s ${id}` });
  const marker = (extractionId: string, itemCount: number) => ({ extractionId, itemCount });

  it("puts back the records its own run's events brought when the answer names them", async () => {
    const cases: { name: string; answer: unknown; expected: unknown }[] = [
      {
        name: "named",
        answer: { FolderId: "f", Messages: marker("extract_2", 2), Success: true, TotalMessages: 2 },
        expected: { FolderId: "f", Messages: [rec("b1"), rec("b2")], Success: true, TotalMessages: 2 },
      },
      {
        name: "listed whole",
        answer: { Messages: [rec("x")], Success: true },
        expected: { Messages: [rec("x")], Success: true },
      },
      {
        name: "a name with other keys is no marker",
        answer: { Messages: { extractionId: "extract_2", itemCount: 2, more: 1 } },
        expected: { Messages: { extractionId: "extract_2", itemCount: 2, more: 1 } },
      },
    ];
    for (const c of cases) {
      shell.log.length = 0;
      let calls = 0;
      shell.handle = async (name, args) => {
        if (name !== "pst_extract_folder") return null;
        calls++;
        expect(args).toEqual({ pstFilePath: "/m.mbox", folderId: "f", messagesFromItems: true });
        // Another run's records interleave with this one's.
        shell.emit("extract-item", { extractionId: "extract_1", item: rec("a1") });
        shell.emit("extract-item", { extractionId: "extract_2", item: rec("b1") });
        shell.emit("extract-item", { extractionId: "extract_1", item: rec("a2") });
        shell.emit("extract-item", { extractionId: "extract_2", item: rec("b2") });
        shell.emit("extract-item", { extractionId: 7, item: rec("bad") });
        return c.answer;
      };
      const reply = await extractFolderMessages("/m.mbox", "f");
      expect(reply, c.name).toEqual(c.expected);
      // Key order as the engine wrote it.
      expect(Object.keys(reply), c.name).toEqual(Object.keys(c.expected as object));
      expect(shell.listeners(), c.name).toEqual([]);
      expect(calls, c.name).toBe(1);
    }
    expect(steps().slice(0, 2)).toEqual(["listen extract-item", "invoke pst_extract_folder"]);
  });

  it("fails when the answer names more records than the page heard, and keeps no listener", async () => {
    shell.handle = async () => {
      shell.emit("extract-item", { extractionId: "extract_9", item: rec("a") });
      return { Messages: marker("extract_9", 2), Success: true };
    };
    await expect(extractFolderMessages("/m.mbox", "f")).rejects.toThrow("Only 1 of the folder's 2 messages arrived");
    expect(shell.log.filter((s) => s.kind === "invoke")).toHaveLength(1);
    expect(shell.listeners()).toEqual([]);
  });

  it("asks for the whole listing when it cannot listen, and still fails on an error reply", async () => {
    const bridge = (window as unknown as { __SHELL__: { listen: unknown } }).__SHELL__;
    const listen = bridge.listen;
    Object.defineProperty(bridge, "listen", { value: async () => Promise.reject("no events"), configurable: true });
    shell.handle = async (_name, args) => ({ Messages: [rec("x")], args });
    const reply = await extractFolderMessages("/m.mbox", "f");
    expect(reply.args).toEqual({ pstFilePath: "/m.mbox", folderId: "f" });
    Object.defineProperty(bridge, "listen", { value: listen, configurable: true });

    shell.handle = async () => ({ error: "Backend command failed: " });
    await expect(extractFolderMessages("/m.mbox", "f")).rejects.toThrow("Backend command failed: ");
    expect(shell.listeners()).toEqual([]);
  });
});

describe("formatFileSize", () => {
  it.each([
    [0, "0 Bytes"],
    [1, "1 Bytes"],
    [1023, "1023 Bytes"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1_500_000, "1.43 MB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1 MB"],
    [1_073_741_823, "1024 MB"],
    [1_073_741_824, "1 GB"],
    [5 * 1024 ** 4, "5120 GB"],
  ])("%d gives %s", (n, text) => expect(formatFileSize(n)).toBe(text));
});
