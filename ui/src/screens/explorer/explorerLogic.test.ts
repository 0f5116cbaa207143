import { describe, expect, it } from "vitest";
import type { FolderNode, MessageRecord } from "../../native/types";
import { decodeText, downloadType, previewKind } from "./attachments";
import { findFolder, folderCount, folderIcon, isMboxFile, shrinkPanes } from "./folderTree";
import { cleanMailHtml, frameDocument } from "./mailHtml";
import { countLine, filterMessages, listColumns, listDate } from "./messages";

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

  it("writes the count line", () => {
    expect(countLine("en", 3, 10, "(filtered)")).toBe("3 of 10 messages (filtered)");
    expect(countLine("en", 1, 1, "(filtered)")).toBe("1 of 1 message");
    expect(countLine("en", 0, 1, "(filtered)")).toBe("0 of 1 message (filtered)");
    expect(countLine("en", 48448, 48448, "(filtered)")).toBe("48448 of 48448 messages");
    expect(countLine("de", 2, 21, "(gefiltert)")).toBe("2 von 21 Nachrichten (gefiltert)");
    expect(countLine("ru", 1, 21, "(отфильтровано)")).toBe("1 из 21 сообщения (отфильтровано)");
    expect(countLine("ru", 5, 5, "")).toBe("5 из 5 сообщений");
  });

  it("formats dates in the language, keeping what is not a date", () => {
    expect(listDate("en", undefined, "Unknown")).toEqual({ short: "Unknown" });
    expect(listDate("en", "", "Unknown")).toEqual({ short: "Unknown" });
    expect(listDate("en", "not a date", "Unknown")).toEqual({ short: "not a date", full: "not a date" });
    const when = new Date(2024, 2, 5, 10, 20, 30);
    expect(listDate("de", when.toISOString(), "Unbekannt").short).toBe("05.03.2024, 10:20");
    expect(listDate("en", when.toISOString(), "Unknown").short).toBe("03/05/2024, 10:20 AM");
    expect(listDate("de", when.toISOString(), "Unbekannt").full).toBe(when.toLocaleString("de"));
  });

  it("gives Date and Size columns room for their longest text and heading", () => {
    for (const language of ["en", "de", "ru"]) {
      const [, , date, size] = listColumns(language, { size: "Größe" }).split(" ");
      const widest = listDate(language, new Date(2026, 11, 28, 23, 58).toISOString(), "").short;
      // At least the width of a wide digit (0.44 rem in the list's small text) per character.
      expect(parseFloat(date)).toBeGreaterThanOrEqual(widest.length * 0.44);
      expect(parseFloat(size)).toBeGreaterThanOrEqual("1023.99 KB".length * 0.44);
    }
    expect(parseFloat(listColumns("en", { size: "A much longer heading" }).split(" ")[3])).toBeGreaterThanOrEqual(21 * 0.44);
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
  });
  it.each([
    [400, 800, 1200, 200, 568],
    [240, 450, 800, 240, 360],
    [240, 450, 2000, 240, 450],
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
    const doc = frameDocument(html, "#000");
    expect(doc).toContain("Content-Security-Policy");
    expect(doc).toContain("img-src data: cid:");
    expect(doc.indexOf("Content-Security-Policy")).toBeLessThan(doc.indexOf("<p>Hello"));
    expect(doc).toContain("p{color:red}");
  });
});
