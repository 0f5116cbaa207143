import { describe, expect, it } from "vitest";
import type { FolderNode, MessageRecord } from "../../native/types";
import { decodeText, downloadType, previewKind } from "./attachments";
import { findFolder, folderCount, folderIcon, isMboxFile, shrinkPanes } from "./folderTree";
import { cleanMailHtml, frameDocument } from "./mailHtml";
import { countLine, filterMessages, formatMessageDate } from "./messages";

const msg = (fields: Partial<MessageRecord>) => fields as MessageRecord;

describe("search", () => {
  const list = [
    msg({ Id: "1", Subject: "Quarterly report", From: "alice@example.org", To: "bob@example.org" }),
    msg({ Id: "2", Subject: "Lunch", From: "CAROL <carol@example.org>", To: "team" }),
    msg({ Id: "3", Subject: "lunch plans ", From: "dave" }),
    msg({ Id: "4" }),
  ];
  it.each([
    ["", ["1", "2", "3", "4"]],
    ["ALICE", ["1"]],
    ["lunch", ["2", "3"]],
    ["plans ", ["3"]],
    ["lunch ", ["3"]],
    ["report ", []],
    ["team", ["2"]],
    ["undefined", []],
  ])("%j lists %j", (search, ids) => {
    expect(filterMessages(list, search).map((m) => m.Id)).toEqual(ids);
  });

  it("keeps matching right on a long list searched again and again", () => {
    const big = Array.from({ length: 20_000 }, (_, i) =>
      msg({ Id: String(i), Subject: `Subject ${i}`, From: `sender${i % 977}@example.org`, To: "x@example.org" }),
    );
    expect(filterMessages(big, "sender12@").length).toBe(filterMessages(big, "SENDER12@").length);
    expect(filterMessages(big, "subject 19999").map((m) => m.Id)).toEqual(["19999"]);
    expect(filterMessages(big, "")).toBe(big);
  });

  it.each([
    [3, 10, "3 of 10 messages (filtered)"],
    [1, 1, "1 of 1 message"],
    [0, 1, "0 of 1 message (filtered)"],
    [0, 10, "0 of 10 messages (filtered)"],
    [48448, 48448, "48448 of 48448 messages"],
  ])("lists %i of %i as %j, the same words in every language", (listed, total, line) => {
    expect(countLine(listed, total, "(filtered)")).toBe(line);
  });

  it("shows dates in the web view's own locale and form, keeping what is not a date", () => {
    expect(formatMessageDate(undefined, "Unknown")).toBe("Unknown");
    expect(formatMessageDate("", "Unknown")).toBe("Unknown");
    expect(formatMessageDate("not a date", "Unknown")).toBe("not a date");
    const when = new Date(2024, 2, 5, 10, 20, 30);
    expect(formatMessageDate(when.toISOString(), "Unbekannt")).toBe(when.toLocaleString());
  });
});

describe("folder tree", () => {
  const tree: FolderNode[] = [
    { Id: "a", DisplayName: "A", ContentCount: 2, HasSubFolders: true, SubFolders: [
      { Id: "dup", DisplayName: "first", ContentCount: 0, HasSubFolders: false, SubFolders: [] },
    ] },
    { Id: "dup", DisplayName: "second", ContentCount: 1, HasSubFolders: false, SubFolders: [] },
  ];
  it("finds depth first, a node before its children", () => {
    expect(findFolder(tree, "dup")?.DisplayName).toBe("first");
    expect(findFolder(tree, "none")).toBeNull();
  });
  it("picks icons and counts", () => {
    const node = (f: Partial<FolderNode>) => f as FolderNode;
    expect(folderIcon(node({ HasSubFolders: true }), true)).toBe("/icon/open-folder.svg");
    expect(folderIcon(node({ HasSubFolders: true }), false)).toBe("/icon/sub-folder.svg");
    expect(folderIcon(node({ ContentCount: 0 }), false)).toBe("/icon/empty-folder.svg");
    expect(folderIcon(node({ ContentCount: 4 }), false)).toBe("/icon/folder.svg");
    expect(folderCount(node({ ContentCount: -1 }))).toBe("?");
    expect(folderCount(node({}))).toBe("");
  });
  it("knows MBOX-type names whatever their case", () => {
    expect(isMboxFile("/x/Inbox.MBOX")).toBe(true);
    expect(isMboxFile("/x/a.mailbox")).toBe(true);
    expect(isMboxFile("/x/a.pst")).toBe(false);
    expect(isMboxFile("/x/a.mbs")).toBe(true);
    // A Linux mailbox without an extension, as the import took it.
    expect(isMboxFile("/home/u/mbox")).toBe(true);
  });
  it.each([
    [400, 800, 1200, 200, 568],
    [240, 450, 800, 240, 328],
    [240, 450, 2000, 240, 450],
    // Neither pane above its threshold: nothing shrinks, however narrow the window.
    [250, 300, 600, 250, 300],
    [260, 320, 700, 200, 250],
  ])("panes %i and %i in a window of %i become %i and %i", (f, m, w, ef, em) => {
    expect(shrinkPanes(f, m, w)).toEqual({ folder: ef, message: em });
  });
});

describe("attachments", () => {
  it.each([
    ["application/octet-stream", "DATA.CSV", "text"],
    ["", "photo.png", "picture"],
    ["image/gif", "x", "picture"],
    ["application/pdf", "x", "pdf"],
    ["application/octet-stream", "letter.docx", "word"],
    ["application/zip", "a.zip", "other"],
  ])("%s %s previews as %s", (type, name, kind) => {
    expect(previewKind(type, name)).toBe(kind);
  });
  it.each([
    ["application/octet-stream", "report.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"],
    ["application/zip", "report.xlsx", "application/zip"],
    ["application/octet-stream", "pdf", "application/pdf"],
    ["", undefined, "application/octet-stream"],
    ["application/octet-stream", "a.constructor", "application/octet-stream"],
  ])("a download typed %j named %j is saved as %s", (type, name, expected) => {
    expect(downloadType(type, name)).toBe(expected);
  });
  it("decodes text by its declared charset", () => {
    // UTF-8 unless a charset is declared; Latin-1 only when it is.
    expect(decodeText(btoa("\xc3\xa4\xc3\xb6\xc3\xbc"), undefined)).toBe("äöü");
    expect(decodeText(btoa("\xe4\xf6\xfc"), "ISO-8859-1")).toBe("äöü");
    expect(decodeText(btoa("\xc1\xc2"), "koi8-r")).toBe("аб");
    expect(decodeText(btoa("\xc3\xa9"), "no-such-charset")).toBe("é");
    expect(decodeText(btoa("\xff"), undefined)).toBe("\ufffd");
    expect(decodeText("%%%", undefined)).toBeNull();
  });
});

describe("mail HTML", () => {
  it("drops scripts, handlers and link targets, and forbids remote loads", () => {
    const html =
      '<html><head><script>parent.document.title="x"</script><style>p{color:red}</style></head>' +
      '<body onload="alert(1)"><p>Hello</p><img src="http://127.0.0.1/t.png"><a href="https://example.org" target="_blank">l</a>' +
      '<iframe src="javascript:alert(1)"></iframe></body></html>';
    const clean = cleanMailHtml(html);
    expect(clean).not.toMatch(/script|onload|iframe|target=/i);
    expect(clean).toContain("<p>Hello</p>");
    const doc = frameDocument(html);
    expect(doc).toContain("Content-Security-Policy");
    expect(doc).toContain("img-src data: cid:");
    expect(doc.indexOf("Content-Security-Policy")).toBeLessThan(doc.indexOf("<p>Hello"));
    expect(doc).toContain("p{color:red}");
  });

  it("draws mail on its own light canvas, whatever the page's theme", () => {
    const doc = frameDocument("<html><head><style>body{color:#222}</style></head><body><p>News</p></body></html>");
    expect(doc).toContain("html{background:#ffffff;}");
    expect(doc).toContain('<meta name="color-scheme" content="light">');
    // The mail's own style follows ours, so its dark text lands on the white canvas.
    expect(doc.indexOf("html{background:#ffffff;}")).toBeLessThan(doc.indexOf("body{color:#222}"));
  });
});
