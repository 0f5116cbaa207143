import { beforeEach, describe, expect, it } from "vitest";
import { appReducer, createInitialState, EXPLORER_STORAGE_KEYS } from "./appReducer";
import type { AppState, ImportedFile } from "./types";

const file = (id: string, path: string): ImportedFile => ({
  id,
  name: path.split("/").pop() ?? path,
  path,
  size: 10,
  status: "ready",
  error: null,
  lastModified: 0,
  folderTree: null,
});

// Deep-freezes a state so that any change in place throws.
function frozen<T>(value: T): T {
  if (value && typeof value === "object") {
    Object.values(value).forEach(frozen);
    Object.freeze(value);
  }
  return value;
}

describe("appReducer", () => {
  beforeEach(() => localStorage.clear());

  it("starts on the Import step with the export defaults", () => {
    const s = createInitialState();
    expect(s.currentScreen).toBe("add_pst");
    expect(Object.keys(s)).toEqual([
      "currentScreen", "pstFiles", "selectedFile", "folderTree", "selectedFolder",
      "messages", "selectedMessage", "isLoading", "error", "exportSettings",
    ]);
    expect(s.exportSettings.format).toBe("pst");
    expect(s.exportSettings.outputPath).toBe("");
    expect(s.exportSettings.options.includeAttachments).toBe(true);
    expect(s.exportSettings.options.filenameTemplate).toBe("{subject}_{date}");
    expect(s.exportSettings.filters.dateRange).toEqual({ start: null, end: null });
    expect(s.exportSettings.filters.hasAttachments).toBeNull();
  });

  it("replaces an entry with the same path in place and keeps paths that differ in case apart", () => {
    let s = frozen(createInitialState());
    s = appReducer(s, { type: "ADD_PST_FILE", payload: file("1", "/m/a.mbox") });
    s = appReducer(s, { type: "ADD_PST_FILE", payload: file("2", "/m/b.mbox") });
    const before = s.pstFiles;
    s = appReducer(frozen(s), { type: "ADD_PST_FILE", payload: file("3", "/m/a.mbox") });
    expect(s.pstFiles.map((f) => f.id)).toEqual(["3", "2"]);
    expect(before.map((f) => f.id)).toEqual(["1", "2"]);
    s = appReducer(frozen(s), { type: "ADD_PST_FILE", payload: file("4", "/m/A.mbox") });
    expect(s.pstFiles.map((f) => f.path)).toEqual(["/m/a.mbox", "/m/b.mbox", "/m/A.mbox"]);
  });

  it("removing the selected file clears the selection and the Explorer's keys; another file leaves them", () => {
    const a = file("a", "/m/a.mbox");
    const b = file("b", "/m/b.mbox");
    let s: AppState = {
      ...createInitialState(),
      pstFiles: [a, b],
      selectedFile: a,
      folderTree: { Folders: [] },
      selectedFolder: { Id: "1", DisplayName: "Inbox", ContentCount: 1, SubFolders: [], HasSubFolders: false },
      messages: [{ Id: "m" } as never],
      selectedMessage: { Id: "m" } as never,
    };
    for (const key of EXPLORER_STORAGE_KEYS) localStorage.setItem(key, "x");

    const other = appReducer(frozen(s), { type: "REMOVE_PST_FILE", payload: "b" });
    expect(other.pstFiles).toEqual([a]);
    expect(other.selectedFile).toBe(a);
    expect(other.folderTree).toBe(s.folderTree);
    expect(other.messages).toBe(s.messages);
    for (const key of EXPLORER_STORAGE_KEYS) expect(localStorage.getItem(key)).toBe("x");

    s = appReducer(other, { type: "REMOVE_PST_FILE", payload: "a" });
    expect(s.pstFiles).toEqual([]);
    expect(s.selectedFile).toBeNull();
    expect(s.folderTree).toBeNull();
    expect(s.selectedFolder).toBeNull();
    expect(s.messages).toEqual([]);
    expect(s.selectedMessage).toBeNull();
    for (const key of EXPLORER_STORAGE_KEYS) expect(localStorage.getItem(key)).toBeNull();
  });

  it("merges export settings key by key and replaces sub-records whole", () => {
    let s = appReducer(frozen(createInitialState()), { type: "UPDATE_EXPORT_SETTINGS", payload: { outputPath: "/d/mbox-export" } });
    const { filters, options } = s.exportSettings;
    s = appReducer(frozen(s), { type: "UPDATE_EXPORT_SETTINGS", payload: { format: "eml" } });
    expect(s.exportSettings.format).toBe("eml");
    expect(s.exportSettings.outputPath).toBe("/d/mbox-export");
    expect(s.exportSettings.filters).toBe(filters);
    expect(s.exportSettings.options).toBe(options);
    s = appReducer(frozen(s), { type: "UPDATE_EXPORT_SETTINGS", payload: { options: { ...options, splitByFolder: true } } });
    expect(s.exportSettings.options.splitByFolder).toBe(true);
    expect(options.splitByFolder).toBe(false);
  });

  it.each([
    ["SET_SCREEN", "explorer", "currentScreen"],
    ["SET_LOADING", true, "isLoading"],
    ["SET_ERROR", "boom", "error"],
    ["SET_MESSAGES", [{ Id: "1" }], "messages"],
    ["SELECT_FILE", file("x", "/x"), "selectedFile"],
  ] as const)("%s sets its one field", (type, payload, field) => {
    const s0 = frozen(createInitialState());
    const s = appReducer(s0, { type, payload } as never);
    expect(s[field]).toEqual(payload);
    expect(s).not.toBe(s0);
    expect(s.pstFiles).toBe(s0.pstFiles);
  });

  it("resets to the start value with an empty output folder and ignores unknown actions", () => {
    let s = appReducer(createInitialState(), { type: "UPDATE_EXPORT_SETTINGS", payload: { outputPath: "/d" } });
    s = appReducer(s, { type: "SET_SCREEN", payload: "convert" });
    expect(appReducer(s, { type: "UNKNOWN" } as never)).toBe(s);
    s = appReducer(s, { type: "RESET_STATE" });
    expect(s).toEqual(createInitialState());
  });
});
