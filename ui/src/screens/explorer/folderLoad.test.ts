import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../../tests/fakeShell";
import type { FolderNode, MessageRecord } from "../../native/types";
import { appReducer, createInitialState } from "../../state/appReducer";
import type { AppState, ImportedFile } from "../../state/types";
import { createFolderLoader, IDLE_VIEW, type LoadView } from "./folderLoad";

const file = { id: "f", name: "a", path: "/m/a.mbox", status: "ready" } as ImportedFile;
const folder = (Id: string, ContentCount = 5): FolderNode => ({ Id, DisplayName: Id, ContentCount, SubFolders: [], HasSubFolders: false });
const item = (Id: string) => ({ Id, Subject: `s${Id}` }) as MessageRecord;

// The loader over the real reducer, with frames run by hand.
function harness(shell: FakeShell) {
  let state: AppState = { ...createInitialState(), selectedFile: file };
  let view: LoadView = IDLE_VIEW;
  const frames: (() => void)[] = [];
  const commits: number[] = [];
  const pending = new Map<string, (reply: unknown) => void>();
  shell.handle = (name, args) => {
    if (name === "pst_extract_folder") return new Promise((resolve) => pending.set(String(args.folderId), resolve));
    if (name === "pst_cancel") return "Cancelled";
    return null;
  };
  const loader = createFolderLoader({
    filePath: () => state.selectedFile?.path ?? null,
    selectedFolder: () => state.selectedFolder,
    messageCount: () => state.messages.length,
    selectFolder: (f) => (state = appReducer(state, { type: "SELECT_FOLDER", payload: f })),
    setFolderMessages: (folderId, filePath, messages) => {
      commits.push(messages.length);
      state = appReducer(state, { type: "SET_FOLDER_MESSAGES", payload: { folderId, filePath, messages } });
    },
    setView: (update) => (view = update(view)),
    hideMessage: () => {},
    nextFrame: (run) => frames.push(run),
  });
  return {
    loader,
    pending,
    commits,
    state: () => state,
    setState: (s: AppState) => (state = s),
    view: () => view,
    runFrames: () => frames.splice(0).forEach((run) => run()),
  };
}

describe("folder load", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = fakeShell();
    shell.install();
    localStorage.clear();
  });
  afterEach(() => shell.remove());

  it("gathers streamed items and commits them once per frame, then keeps them over the answer", async () => {
    const h = harness(shell);
    const done = h.loader.loadFolderMessages(folder("inbox"));
    await settle();
    // The last is the command wrapper's own, from which it rebuilds the answer's records.
    expect(shell.listeners()).toEqual(["extract-started", "extract-item", "extract-progress", "extract-item"]);
    expect(h.view().modalShown).toBe(true);
    shell.emit("extract-item", { extractionId: "x9", item: item("early") }); // before started: taken
    shell.emit("extract-started", { extractionId: "e1" });
    for (let i = 0; i < 1000; i++) shell.emit("extract-item", { extractionId: "e1", item: item(String(i)) });
    shell.emit("extract-item", { extractionId: "other", item: item("stranger") });
    shell.emit("extract-progress", { extractionId: "e1", current: 3, total: 12 });
    const before = h.commits.length;
    h.runFrames();
    expect(h.commits.length - before).toBe(1);
    expect(h.state().messages).toHaveLength(1001);
    expect(h.view().progress).toMatchObject({ current: 3, total: 12 });
    h.pending.get("inbox")!({ Messages: Array.from({ length: 20 }, (_, i) => item(`a${i}`)) });
    await done;
    expect(h.state().messages.map((m) => m.Id).slice(0, 2)).toEqual(["early", "0"]);
    expect(h.state().messages).toHaveLength(1001);
    expect(h.view()).toMatchObject({ loading: false, modalShown: false });
    expect(shell.listeners()).toEqual([]);
    expect(localStorage.getItem("explorer_selected_folder_id")).toBe("inbox");
    expect(localStorage.getItem("explorer_selected_file_path")).toBe("/m/a.mbox");
  });

  it("takes the answer's list when nothing streamed, and treats Error as a failure", async () => {
    const h = harness(shell);
    const first = h.loader.loadFolderMessages(folder("a"));
    await settle();
    h.pending.get("a")!({ Messages: [item("1"), item("2")] });
    await first;
    expect(h.state().messages).toHaveLength(2);
    const second = h.loader.loadFolderMessages(folder("b"));
    await settle();
    h.pending.get("b")!({ Error: "engine broke" });
    await second;
    expect(h.state().messages).toEqual([]);
    expect(h.view()).toMatchObject({ loading: false, modalShown: false, outcome: { folderId: "b", kind: "failed", reason: "engine broke" } });
  });

  it("never lets a late answer replace the list of a folder chosen since", async () => {
    const h = harness(shell);
    const slow = h.loader.loadFolderMessages(folder("slow"));
    await settle();
    shell.emit("extract-item", { item: item("s1") });
    const fast = h.loader.loadFolderMessages(folder("fast"));
    await settle();
    h.pending.get("fast")!({ Messages: [item("f1")] });
    await fast;
    h.runFrames(); // the old load's pending frame
    h.pending.get("slow")!({ Messages: [item("s1"), item("s2")] });
    await slow;
    expect(h.state().selectedFolder?.Id).toBe("fast");
    expect(h.state().messages.map((m) => m.Id)).toEqual(["f1"]);
  });

  it("after leaving the screen, an answer lands only while its folder is still selected", async () => {
    const h = harness(shell);
    const load = h.loader.loadFolderMessages(folder("a"));
    await settle();
    h.loader.detach();
    // Only the command's own listener is left, until its answer.
    expect(shell.listeners()).toEqual(["extract-item"]);
    // Another file was chosen on the import step meanwhile.
    h.setState(appReducer(h.state(), { type: "SELECT_FILE", payload: { ...file, id: "g", path: "/m/b.mbox" } }));
    h.pending.get("a")!({ Messages: [item("late")] });
    await load;
    expect(h.state().messages).toEqual([]);
    expect(shell.listeners()).toEqual([]);
  });

  it("cancel sends the extraction id, keeps what arrived and drops what comes after", async () => {
    const h = harness(shell);
    const load = h.loader.loadFolderMessages(folder("a"));
    await settle();
    shell.emit("extract-started", { extractionId: "e7" });
    shell.emit("extract-item", { extractionId: "e7", item: item("1") });
    shell.emit("extract-item", { extractionId: "e7", item: item("2") });
    const cancel = h.loader.cancelFolderLoad();
    expect(h.view().progress.message).toBe("Cancelling...");
    shell.emit("extract-item", { extractionId: "e7", item: item("3") });
    await cancel;
    expect(shell.log).toContainEqual({ kind: "invoke", name: "pst_cancel", args: { conversionId: "e7" } });
    expect(h.view()).toMatchObject({ loading: false, modalShown: false });
    expect(h.state().messages.map((m) => m.Id)).toEqual(["1", "2"]);
    h.pending.get("a")!({ Messages: [] });
    await load;
    expect(h.state().messages.map((m) => m.Id)).toEqual(["1", "2"]);
  });

  it("a folder already listed is not loaded again", async () => {
    const h = harness(shell);
    const load = h.loader.loadFolderMessages(folder("a"));
    await settle();
    h.pending.get("a")!({ Messages: [item("1")] });
    await load;
    const calls = shell.log.filter((s) => s.kind === "invoke").length;
    await h.loader.loadFolderMessages(folder("a"));
    expect(shell.log.filter((s) => s.kind === "invoke").length).toBe(calls);
  });
});
