import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../../tests/fakeShell";
import { LANGUAGE_STORAGE_KEY, LanguageProvider } from "../../i18n/LanguageProvider";
import { AppProvider } from "../../state";
import { ThemeProvider } from "../../theme";
import { AddMboxScreen } from "./AddMboxScreen";

let shell: FakeShell;

beforeEach(() => {
  shell = fakeShell();
  shell.handle = (name, args) => {
    if (name === "plugin:fs|stat") {
      if (args.path === "/gone.mbox") throw "No such file or directory";
      return { size: 5, isFile: true, isDirectory: false };
    }
    if (name === "detect_pst_files") return new Promise(() => {});
    return null;
  };
  shell.install();
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.restoreAllMocks();
});

async function dropOn(paths: string[]) {
  render(
    <ThemeProvider>
      <LanguageProvider>
        <AppProvider>
          <AddMboxScreen />
        </AppProvider>
      </LanguageProvider>
    </ThemeProvider>,
  );
  await act(async () => {
    for (let i = 0; i < 50 && !shell.listeners().includes("shell://drag-drop"); i++) await settle();
    shell.emit("shell://drag-drop", { paths });
    for (let i = 0; i < 10; i++) await settle();
  });
}

describe("a drop", () => {
  it.each([["en"], ["de"], ["ru"]])("with no mailbox in it does nothing and says nothing (%s)", async (language) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    await dropOn(["/d/notes.txt", "/a.doc"]);
    const asked = shell.log.flatMap((s) => (s.kind === "invoke" ? [s.name] : []));
    expect(asked.filter((name) => ["plugin:fs|stat", "pst_explore", "scan_folder_for_pst_files"].includes(name))).toEqual([]);
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("of a mailbox whose size cannot be read imports it without a size", async () => {
    await dropOn(["/gone.mbox"]);
    expect(screen.getByText("gone.mbox")).toBeTruthy();
    // Size and Folders both read N/A while it validates.
    expect(screen.getAllByText("N/A")).toHaveLength(2);
    expect(console.error).toHaveBeenCalledWith("Error getting file size:", "No such file or directory");
  });
});
