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
  // The dropped items as the shell sees them: a file's size, a folder's mailboxes as its
  // scan finds them (a file without an extension only when it starts with a From_ line).
  const files: Record<string, number | "fails"> = {
    "/d/a.mbox": 10,
    "/d/REPORT.MBOX": 11,
    "/d/archive.mbs": 12,
    "/d/notes.txt": 4,
    "/d/Inbox": 9,
    "/d/notes": 5,
    "/d/gone.mbox": "fails",
    "/home/u/mbox": 13,
  };
  const folders: Record<string, string[]> = {
    "/d": ["/d/a.mbox", "/d/REPORT.MBOX", "/d/Inbox", "/d/Mail/sub.mbox"],
    "/d/Mail": ["/d/Mail/sub.mbox"],
    "/home/u": ["/home/u/mbox"],
  };

  beforeEach(() => {
    const base = shell.handle;
    shell.handle = (name, args) => {
      if (name === "plugin:fs|stat") {
        const path = String(args.path);
        if (path in folders) return { size: 4096, isFile: false, isDirectory: true };
        const size = files[path];
        if (size === undefined || size === "fails") throw "No such file or directory";
        return { size, isFile: true, isDirectory: false };
      }
      if (name === "scan_folder_for_pst_files") {
        const found = folders[String(args.folderPath)];
        if (!found) throw "Failed to read directory: Permission denied";
        return found.map((path) => ({ name: path.split("/").pop(), path, size: 1, last_modified: 1 }));
      }
      return base(name, args);
    };
  });

  const invoked = (command: string) =>
    shell.log.flatMap((s) => (s.kind === "invoke" && s.name === command ? [s.args] : []));

  it.each([
    // [dropped, imported with their sizes]
    [["/d/a.mbox", "/d/REPORT.MBOX", "/d/archive.mbs"], [["/d/a.mbox", 10], ["/d/REPORT.MBOX", 11], ["/d/archive.mbs", 12]]],
    // A folder, and files that are no mailbox, are passed over without a word.
    [["/d/Mail", "/d/notes.txt", "/d/notes"], []],
    // Linux mailboxes without an extension, found by their From_ line.
    [["/d/Inbox", "/home/u/mbox"], [["/d/Inbox", 9], ["/home/u/mbox", 13]]],
    // A failed size check imports the file with no size.
    [["/d/gone.mbox"], [["/d/gone.mbox", null]]],
  ])("of %j imports %j", async (dropped, imported) => {
    const { result } = setup();
    await act(async () => {
      await result.current.files.handleDrop(dropped);
    });
    for (let i = 0; i < imported.length; i++) await finishNext({ Folders: [] });
    expect(result.current.app.pstFiles.map((f) => [f.path, f.size])).toEqual(imported);
    expect(result.current.app.pstFiles.every((f) => f.status === "ready")).toBe(true);
  });

  it("never scans a dropped folder for its mailboxes, and asks each folder of files without extension once", async () => {
    const { result } = setup();
    await act(async () => {
      await result.current.files.handleDrop(["/d/Mail", "/d/Inbox", "/d/notes", "/d/a.mbox"]);
    });
    await finishNext({ Folders: [] });
    await finishNext({ Folders: [] });
    expect(invoked("scan_folder_for_pst_files")).toEqual([{ folderPath: "/d" }]);
    expect(result.current.app.pstFiles.map((f) => f.path)).toEqual(["/d/Inbox", "/d/a.mbox"]);
  });

  it("logs a failed size check", async () => {
    const { result } = setup();
    await act(async () => {
      await result.current.files.handleDrop(["/d/gone.mbox"]);
    });
    expect(console.error).toHaveBeenCalledWith("Error getting file size:", "No such file or directory");
    await finishNext({ Folders: [], FileSize: 77 });
    expect(result.current.app.pstFiles[0].size).toBeNull();
  });
});
