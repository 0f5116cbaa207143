import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../../tests/fakeShell";
import { copyAttachment, downloadAttachment } from "./attachmentActions";

describe("attachment alerts", () => {
  let shell: FakeShell;
  let alerts: string[];
  beforeEach(() => {
    shell = fakeShell();
    shell.install();
    alerts = [];
    vi.stubGlobal("alert", (text: string) => alerts.push(text));
    URL.createObjectURL = () => "blob:fake";
    URL.revokeObjectURL = () => {};
  });
  afterEach(() => {
    shell.remove();
    vi.unstubAllGlobals();
  });

  it("says a download succeeded only once the shell has written it, under the download name", async () => {
    shell.handle = (name) => (name === "pst_extract_attachment" ? { Content: btoa("hi"), FileName: "a.txt", MediaType: "text/plain" } : null);
    const done = downloadAttachment("/m/box.mbox", "m1", 0, "a.txt");
    for (let i = 0; i < 4; i++) await settle();
    expect(alerts).toEqual([]);
    shell.emit("download-finished", { suggestedName: "a.txt", path: "/home/u/Downloads/a (1).txt" });
    await done;
    expect(alerts).toEqual(["Attachment downloaded successfully: a.txt"]);
  });

  it.each([
    [{ Error: "Message not found: m1" }, "Error downloading attachment: Message not found: m1"],
    [{ Content: "%%%", FileName: "x.bin" }, "Error downloading attachment: "],
  ])("a failed download (%j) alerts %j", async (reply, text) => {
    shell.handle = (name) => (name === "pst_extract_attachment" ? reply : null);
    await downloadAttachment("/m/box.mbox", "m1", 0, undefined);
    expect(alerts).toHaveLength(1);
    expect(alerts[0].startsWith(text)).toBe(true);
  });

  it("names an error without a message \"Unknown error\"", async () => {
    shell.handle = () => Promise.reject(new Error(""));
    await downloadAttachment("/m/box.mbox", "m1", 0, undefined);
    expect(alerts).toEqual(["Error downloading attachment: Unknown error"]);
  });

  it("copies to the clipboard, and says so", async () => {
    const written: unknown[] = [];
    vi.stubGlobal("ClipboardItem", class { constructor(public items: Record<string, unknown>) {} });
    vi.stubGlobal("navigator", { clipboard: { write: async (items: unknown[]) => void written.push(...items) } });
    await copyAttachment({ Content: btoa("hi"), FileName: "a.txt", MediaType: "text/plain", Size: 2 });
    expect(written).toHaveLength(1);
    expect(alerts).toEqual(["File copied to clipboard."]);
  });

  it("says a refused clipboard write in the fixed words", async () => {
    vi.stubGlobal("ClipboardItem", class { constructor(public items: Record<string, unknown>) {} });
    vi.stubGlobal("navigator", { clipboard: { write: async () => Promise.reject(new Error("denied")) } });
    await copyAttachment({ Content: btoa("hi"), FileName: "a.txt", MediaType: "text/plain", Size: 2 });
    expect(alerts).toEqual(["Failed to copy file to clipboard. Try downloading instead."]);
  });

  it("without a clipboard for files, says so and downloads the file with no further alert", async () => {
    vi.stubGlobal("navigator", {});
    const done = copyAttachment({ Content: btoa("hi"), FileName: "", MediaType: "text/plain", Size: 2 });
    for (let i = 0; i < 4; i++) await settle();
    expect(alerts).toEqual(["Clipboard API not supported. Downloading file instead."]);
    shell.emit("download-finished", { suggestedName: "attachment", path: "/home/u/Downloads/attachment" });
    await done;
    expect(alerts).toEqual(["Clipboard API not supported. Downloading file instead."]);
  });

  it("a Content that is no Base64 fails the copy", async () => {
    await copyAttachment({ Content: "%%%", FileName: "a.txt", MediaType: "text/plain", Size: 2 });
    expect(alerts).toEqual(["Error copying file to clipboard. Try downloading instead."]);
  });
});
