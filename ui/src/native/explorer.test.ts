import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../tests/fakeShell";
import { extractMessage } from "./commands";
import { saveDownload } from "./downloads";

describe("explorer wrappers", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = fakeShell();
    shell.install();
  });
  afterEach(() => shell.remove());

  it("extractMessage asks for one message and returns its record", async () => {
    shell.handle = () => ({ Message: { Id: "m1", Body: "<p>whole</p>" }, Success: true });
    const record = await extractMessage("/m/a.mbox", "m1");
    expect(shell.log[0]).toEqual({ kind: "invoke", name: "pst_extract_message", args: { pstFilePath: "/m/a.mbox", messageId: "m1" } });
    expect(record.Body).toBe("<p>whole</p>");
  });

  it.each([
    [{ error: "no such message" }, "no such message"],
    [{ Error: "bad offset" }, "bad offset"],
    [{ Success: true }, "The message was not found"],
  ])("extractMessage fails on %j", async (reply, text) => {
    shell.handle = () => reply;
    await expect(extractMessage("/m/a.mbox", "m1")).rejects.toThrow(text);
  });

  it("saveDownload settles on the shell's word, not on the hand-over", async () => {
    URL.createObjectURL = () => "blob:fake";
    URL.revokeObjectURL = () => {};
    let settled = false;
    const saving = saveDownload(new Uint8Array([1, 2]), "a.bin", "application/octet-stream").then((p) => {
      settled = true;
      return p;
    });
    await settle();
    expect(settled).toBe(false);
    shell.emit("download-finished", { suggestedName: "a.bin", path: "/home/u/Downloads/a (1).bin" });
    await expect(saving).resolves.toBe("/home/u/Downloads/a (1).bin");
    expect(shell.listeners()).toEqual([]);

    const failing = saveDownload(new Uint8Array([1]), "b.bin", "application/octet-stream");
    await settle();
    shell.emit("download-failed", { suggestedName: "b.bin", error: "disk full" });
    await expect(failing).rejects.toThrow("disk full");
    expect(shell.listeners()).toEqual([]);
  });

  it("saveDownload gives each of two downloads at once its own answer", async () => {
    URL.createObjectURL = () => "blob:fake";
    URL.revokeObjectURL = () => {};
    const clicked: string[] = [];
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    };
    try {
      const first = saveDownload(new Uint8Array([1]), "a.bin", "application/octet-stream");
      const second = saveDownload(new Uint8Array([2]), "b.bin", "application/octet-stream");
      await settle();
      // Only the first is handed over until the shell has answered it.
      expect(clicked).toEqual(["a.bin"]);
      shell.emit("download-failed", { suggestedName: "a.bin", error: "disk full" });
      await expect(first).rejects.toThrow("disk full");
      for (let i = 0; i < 3; i++) await settle();
      expect(clicked).toEqual(["a.bin", "b.bin"]);
      shell.emit("download-finished", { suggestedName: "b.bin", path: "/home/u/Downloads/b.bin" });
      await expect(second).resolves.toBe("/home/u/Downloads/b.bin");
      expect(shell.listeners()).toEqual([]);
    } finally {
      HTMLAnchorElement.prototype.click = click;
    }
  });
});
