import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../../tests/fakeShell";
import { LanguageProvider } from "../../i18n";
import { AppProvider, useApp } from "../../state";
import { useImportFiles } from "./useImportFiles";

let shell: FakeShell;
let explores: { path: string; finish: (reply: unknown) => void }[];

beforeEach(() => {
  shell = fakeShell();
  explores = [];
  shell.handle = (name, args) => {
    if (name === "pst_explore")
      return new Promise((finish) => explores.push({ path: String(args.pstFilePath), finish }));
    if (name === "plugin:fs|stat") return { size: 1234, isFile: true, isDirectory: false };
    if (name === "plugin:path|resolve_directory") return "/desk";
    return null;
  };
  shell.install();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  shell.remove();
  vi.restoreAllMocks();
});

const wrapper = ({ children }: { children: ReactNode }) => (
  <LanguageProvider>
    <AppProvider>{children}</AppProvider>
  </LanguageProvider>
);

function setup() {
  return renderHook(() => ({ files: useImportFiles(() => {}), app: useApp() }), { wrapper });
}

async function finishNext(reply: unknown) {
  await act(async () => {
    for (let i = 0; i < 20 && explores.length === 0; i++) await settle();
    explores.shift()!.finish(reply);
    await settle();
  });
}

const candidate = (path: string) => ({ name: path.split("/").pop()!, path, size: null, lastModified: 1 });

describe("addFiles", () => {
  it("validates one file after another, and a finished file moves to the end as ready or error", async () => {
    const { result } = setup();
    let done: Promise<void>;
    act(() => {
      done = result.current.files.addFiles([candidate("/m/a.mbox"), candidate("/m/b.mbox"), candidate("Inbox.mbox")]);
    });
    await finishNext({ Folders: [{ Id: "root" }] });
    // Strictly one after another: never two explores open at once.
    expect(explores.length).toBeLessThanOrEqual(1);
    await finishNext({ error: "not a mailbox" });
    await act(async () => {
      await done;
    });
    const files = result.current.app.pstFiles;
    expect(files.map((f) => [f.name, f.status, f.size])).toEqual([
      ["a.mbox", "ready", 1234],
      ["b.mbox", "error", 1234],
      ["Inbox.mbox", "error", null],
    ]);
    expect(files[1].error).toBe("not a mailbox");
    expect(shell.log.filter((s) => s.kind === "invoke" && s.name === "pst_explore").length).toBe(2);
  });

  it("keeps one entry for a path given twice, validated anew under a new id", async () => {
    const { result } = setup();
    let done: Promise<void>;
    act(() => {
      done = result.current.files.addFiles([candidate("/m/a.mbox"), candidate("/m/a.mbox")]);
    });
    await act(async () => {
      for (let i = 0; i < 20 && explores.length === 0; i++) await settle();
    });
    const firstId = result.current.app.pstFiles[0].id;
    await finishNext({ Folders: [] });
    await finishNext({ Folders: [] });
    await act(async () => {
      await done;
    });
    expect(result.current.app.pstFiles.length).toBe(1);
    expect(result.current.app.pstFiles[0].id).not.toBe(firstId);
  });

  it("does not bring back a file removed while it validates", async () => {
    const { result } = setup();
    let done: Promise<void>;
    act(() => {
      done = result.current.files.addFiles([candidate("/m/a.mbox")]);
    });
    await act(async () => {
      for (let i = 0; i < 20 && explores.length === 0; i++) await settle();
    });
    const entry = result.current.app.pstFiles[0];
    expect(entry.status).toBe("validating");
    act(() => result.current.files.removeFile(entry.id));
    await finishNext({ Folders: [] });
    await act(async () => {
      await done;
    });
    expect(result.current.app.pstFiles).toEqual([]);
  });
});

describe("the dialogs", () => {
  it("imports a chosen folder's scanned files in the scan's order, with their times in milliseconds", async () => {
    const base = shell.handle;
    shell.handle = (name, args) => {
      if (name === "plugin:dialog|open") return "/picked";
      if (name === "scan_folder_for_pst_files")
        return [
          { name: "b.mbox", path: "/picked/b.mbox", size: 5, last_modified: 7 },
          { name: "a.mbox", path: "/picked/a.mbox", size: 0, last_modified: 0 },
        ];
      return base(name, args);
    };
    const { result } = setup();
    await act(async () => {
      await result.current.files.chooseFolder();
    });
    await finishNext({ Folders: [] });
    await finishNext({ Folders: [] });
    const files = result.current.app.pstFiles;
    expect(files.map((f) => [f.name, f.size, f.status])).toEqual([
      ["b.mbox", 5, "ready"],
      ["a.mbox", 1234, "ready"],
    ]);
    expect(files[0].lastModified).toBe(7000);
    const scan = shell.log.find((s) => s.kind === "invoke" && s.name === "scan_folder_for_pst_files");
    expect(scan).toMatchObject({ args: { folderPath: "/picked" } });
    expect(result.current.files.isPicking).toBe(false);
  });

  it("alerts a failed folder scan, and the file dialog offers the four extensions", async () => {
    const alerts = vi.spyOn(window, "alert").mockImplementation(() => {});
    const base = shell.handle;
    shell.handle = (name, args) => {
      if (name === "plugin:dialog|open") return args.directory ? "/picked" : null;
      if (name === "scan_folder_for_pst_files") throw "Failed to read directory: gone";
      return base(name, args);
    };
    const { result } = setup();
    await act(async () => {
      await result.current.files.chooseFolder();
      await result.current.files.chooseFiles();
    });
    expect(alerts).toHaveBeenCalledWith("Error scanning folder: Failed to read directory: gone");
    const open = shell.log.filter((s) => s.kind === "invoke" && s.name === "plugin:dialog|open");
    expect(open[1]).toMatchObject({
      args: {
        multiple: true,
        filters: [
          { name: "MBOX Files", extensions: ["mbox", "mbx", "mb", "mailbox"] },
          { name: "All files", extensions: ["*"] },
        ],
      },
    });
    expect(result.current.app.pstFiles).toEqual([]);
  });
});

describe("a drop", () => {
  // Each dropped path and what the shell says of it: a file's size, a folder's scan, or a failure.
  const dropped: Record<string, { size?: number; folder?: { name: string; path: string; size: number; last_modified: number }[]; fails?: string }> = {
    "/d/a.mbox": { size: 10 },
    "/d/box": { folder: [{ name: "x.mbox", path: "/d/box/x.mbox", size: 7, last_modified: 3 }] },
    "/d/notes.txt": { size: 4 },
    "/d/Inbox": { size: 9 },
    "/gone.mbox": { fails: "No such file or directory" },
    "/d/empty/": { folder: [] },
    "/d/locked": { folder: undefined, fails: undefined },
    // Beyond the page's own file access: the program's check and scan read them.
    "/far/away.mbox": { fails: "forbidden path: /far/away.mbox" },
    "/far/box": { fails: "forbidden path: /far/box", folder: [{ name: "y.mbox", path: "/far/box/y.mbox", size: 8, last_modified: 4 }] },
  };

  beforeEach(() => {
    const base = shell.handle;
    shell.handle = (name, args) => {
      const path = String(args.path ?? args.folderPath);
      const entry = dropped[path];
      if (name === "plugin:fs|stat" && entry) {
        if (entry.fails) throw entry.fails;
        const isDirectory = "folder" in entry;
        return { size: entry.size ?? 4096, isFile: !isDirectory, isDirectory };
      }
      if (name === "scan_folder_for_pst_files") {
        if (!entry?.folder) throw "Failed to read directory: Permission denied";
        return entry.folder;
      }
      return base(name, args);
    };
  });

  it("scans a dropped folder as Add Folder does, and names what it left out with the reason", async () => {
    const { result } = setup();
    await act(async () => {
      await result.current.files.handleDrop(Object.keys(dropped));
    });
    await finishNext({ Folders: [] });
    await finishNext({ Folders: [] });
    await finishNext({ Folders: [], FileSize: 77 });
    await finishNext({ Folders: [] });
    expect(result.current.app.pstFiles.map((f) => [f.path, f.size, f.status])).toEqual([
      ["/d/a.mbox", 10, "ready"],
      ["/d/box/x.mbox", 7, "ready"],
      ["/far/away.mbox", 77, "ready"],
      ["/far/box/y.mbox", 8, "ready"],
    ]);
    const scans = shell.log.filter((s) => s.kind === "invoke" && s.name === "scan_folder_for_pst_files");
    expect(scans.map((s) => s.kind === "invoke" && s.args)).toEqual([
      { folderPath: "/d/box" },
      { folderPath: "/d/empty/" },
      { folderPath: "/d/locked" },
      { folderPath: "/far/box" },
    ]);
    expect(result.current.files.skipped).toEqual([
      { name: "notes.txt", reason: "not_mailbox" },
      { name: "Inbox", reason: "not_mailbox" },
      { name: "gone.mbox", reason: "unreadable" },
      { name: "empty", reason: "empty_folder" },
      { name: "locked", reason: "unreadable" },
    ]);
  });

  it("forgets what an earlier drop left out", async () => {
    const { result } = setup();
    await act(async () => {
      await result.current.files.handleDrop(["/d/notes.txt"]);
    });
    expect(result.current.files.skipped.length).toBe(1);
    await act(async () => {
      await result.current.files.handleDrop(["/d/a.mbox"]);
    });
    await finishNext({ Folders: [] });
    expect(result.current.files.skipped).toEqual([]);
  });
});
