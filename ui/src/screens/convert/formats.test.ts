import { describe, expect, it } from "vitest";
import { createInitialState } from "../../state/appReducer";
import type { ExportSettings, ImportedFile } from "../../state/types";
import {
  EXPORT_FORMATS,
  buildConvertOptions,
  dateRangeInvalid,
  formatCode,
  lastPathPart,
  mergedFileName,
  mergedFilePath,
  parseMaxSize,
  shouldMerge,
} from "./formats";

const file = (path: string) => ({ path, status: "ready" }) as ImportedFile;
const settings = (patch: (s: ExportSettings) => void = () => {}) => {
  const s = structuredClone(createInitialState().exportSettings);
  patch(s);
  return s;
};

describe("format words", () => {
  it("gives each of the eight formats its word, others upper-cased", () => {
    expect(EXPORT_FORMATS.map((f) => formatCode(f.id))).toEqual(["PST", "EML", "EMLX", "MBOX", "MSG", "PDF", "CSV", "HTML"]);
    expect(formatCode(" Mbox ")).toBe("MBOX");
    expect(formatCode("xyz")).toBe("XYZ");
  });
});

describe("the merge rule", () => {
  it.each([
    ["MBOX", ["/a.mbox", "/b.MBX"], true],
    ["MBOX", ["/a.mbox"], false],
    ["MBOX", ["/a.mbox", "/b.mbs"], false],
    ["EML", ["/a.mbox", "/b.mbox"], false],
    ["MBOX", ["/a.mail", "/b.mb", "/c.mailbox"], true],
    // Linux mailboxes have no extension; they came in by their From_ line.
    ["MBOX", ["/home/u/.thunderbird/p/Mail/Local Folders/Inbox", "/home/u/mbox"], true],
    ["MBOX", ["/home/u/Mail/inbox", "/d/b.mbox"], true],
    ["MBOX", ["/home/u/.hidden", "/d/b.mbox"], false],
    ["MBOX", ["/home/u/notes.txt", "/d/b.mbox"], false],
    ["EML", ["/home/u/mbox", "/d/b.mbox"], false],
  ])("%s of %j merges: %s", (code, paths, merges) => expect(shouldMerge(code, paths.map(file))).toBe(merges));

  it("names the merged file by the time and turns backslashes into slashes", () => {
    expect(mergedFileName(new Date("2026-03-04T05:06:07.891Z"))).toBe("merged_2026-03-04T05-06-07.mbox");
    expect(mergedFilePath("C:\\Out\\dir", "m.mbox")).toBe("C:/Out/dir/m.mbox");
    expect(lastPathPart("C:\\Mail\\in.mbox")).toBe("in.mbox");
    expect(lastPathPart("/home/u/in.mbox")).toBe("in.mbox");
  });
});

describe("options", () => {
  it.each([
    ["", ""],
    ["12.5", 12],
    ["500", 500],
    ["abc", ""],
    [" 7x", 7],
  ])("the size field %j stores %j", (text, value) => expect(parseMaxSize(text)).toBe(value));

  it("sends all fourteen keys in order, hidden values and dates with the filter off included", () => {
    const s = settings((x) => {
      x.format = "csv";
      x.options.splitResultantPst = true;
      x.options.maxPstSize = "500";
      x.filters.dateRange = { start: "2024-05-02", end: "2024-05-01" };
    });
    const o = buildConvertOptions(s, true);
    expect(Object.keys(o)).toEqual([
      "includeAttachments",
      "removeDuplicateMessages",
      "migrateWithoutAttachments",
      "splitResultantPst",
      "maxPstSize",
      "splitByFolder",
      "saveAttachmentsSeparately",
      "createSinglePdfPerFolder",
      "dateFilterEnabled",
      "startDate",
      "endDate",
      "folderFilterEnabled",
      "folderName",
      "resume",
    ]);
    expect(o).toMatchObject({ splitResultantPst: true, maxPstSize: "500", dateFilterEnabled: false, startDate: "2024-05-02", resume: true });
    expect(dateRangeInvalid(s)).toBe(false);
    s.filters.useDateFilter = true;
    expect(dateRangeInvalid(s)).toBe(true);
    s.filters.dateRange.end = "2024-05-02";
    expect(dateRangeInvalid(s)).toBe(false);
  });
});
