import { describe, expect, it } from "vitest";
import { candidateFromInfo, folderCount, initialEntry, isDroppableMailbox, lastSegment } from "./candidates";
import { filterFound, resizedHeight, scanPercent, selectedFiles, toggleSelection } from "./detection";
import type { ImportedFile } from "../../state/types";

const texts = { pathNotAccessible: "no path", invalidPath: "bad path" };
const info = (name: string, path = `/m/${name}`) => ({ name, path, size: 10, last_modified: 0 });

describe("candidates", () => {
  it.each([
    ["C:\\Mail\\Inbox.mbox", "Inbox.mbox"],
    ["/home/u/a.mbox", "a.mbox"],
    ["/mixed\\dir/b.mbx", "b.mbx"],
    ["C:\\dir/sub\\c.mb", "c.mb"],
  ])("the name of %s is %s", (path, name) => expect(lastSegment(path)).toBe(name));

  it.each([
    ["/x/REPORT.MBOX", true],
    ["/x/archive.mbs", true],
    ["/x/a.mail", true],
    ["/x/a.mailbox", true],
    ["/x/notes.txt", false],
    ["/x/Mail", false],
  ])("a drop of %s is taken: %s", (path, taken) => expect(isDroppableMailbox(path)).toBe(taken));

  it("turns a missing or separator-less path into an error entry at once, and a zero size into none", () => {
    const missing = initialEntry({ name: "x.mbox", path: undefined, size: 0, lastModified: 5 }, "id1", texts);
    expect(missing).toMatchObject({ path: "Path not accessible", status: "error", error: "no path", size: null });
    const bare = initialEntry({ name: "Inbox.mbox", path: "Inbox.mbox", size: 3, lastModified: 5 }, "id2", texts);
    expect(bare).toMatchObject({ path: "Inbox.mbox", status: "error", error: "bad path", size: 3 });
    const good = initialEntry({ name: "a.mbox", path: "/h/a.mbox", size: 3, lastModified: 5 }, "id3", texts);
    expect(good).toMatchObject({ status: "validating", error: null, folderTree: null, lastModified: 5 });
  });

  it("takes a found file's seconds as milliseconds, or now when they are missing", () => {
    expect(candidateFromInfo({ ...info("a"), last_modified: 7 }, 99).lastModified).toBe(7000);
    expect(candidateFromInfo(info("a"), 99).lastModified).toBe(99);
  });

  it("counts folders of a ready file, 0 without Folders, N/A without a tree", () => {
    const f = (tree: ImportedFile["folderTree"]) => ({ folderTree: tree }) as ImportedFile;
    expect(folderCount(f({ Folders: [{} as never, {} as never] }))).toBe("2");
    expect(folderCount(f({}))).toBe("0");
    expect(folderCount(f(null))).toBe("N/A");
  });
});

describe("detection rules", () => {
  it("filters by name or path, case-blind, keeping the order", () => {
    const files = ["Inbox.mbox", "Sent.mbox", "inbox-old.mbx", "a", "b", "c", "d"].map((n) => info(n));
    expect(filterFound(files, "INBOX").map((f) => f.name)).toEqual(["Inbox.mbox", "inbox-old.mbx"]);
    expect(filterFound(files, "/M/").length).toBe(7);
    expect(filterFound(files, "")).toBe(files);
  });

  it("keeps ticks in the order they were made, a second tick untick", () => {
    let s: string[] = [];
    s = toggleSelection(s, "c");
    s = toggleSelection(s, "a");
    expect(s).toEqual(["c", "a"]);
    expect(toggleSelection(s, "c")).toEqual(["a"]);
    expect(selectedFiles([info("a", "a"), info("c", "c")], ["c", "a", "gone"]).map((f) => f.path)).toEqual(["c", "a"]);
  });

  it.each([
    [1, 9, 11],
    [5, 9, 56],
    [9, 9, 100],
    [0, 0, 0],
  ])("location %i of %i is %i%%", (current, total, percent) => expect(scanPercent(current, total)).toBe(percent));

  it("holds the list's height within 100 and 600", () => {
    expect(resizedHeight(200, 0, 500)).toBe(600);
    expect(resizedHeight(200, 300, 150)).toBe(100);
    expect(resizedHeight(200, 10, 60)).toBe(250);
  });
});
