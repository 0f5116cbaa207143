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
    for (let i = 0; i < 50 && !screen.queryByTestId("import-skipped"); i++) await settle();
  });
}

describe("what a drop left out", () => {
  it.each([
    ["en", ["/d/notes.txt"], "1 item skipped: notes.txt (not a mailbox)"],
    ["en", ["/d/notes.txt", "/gone.mbox"], "2 items skipped: notes.txt (not a mailbox), gone.mbox (cannot be read)"],
    ["de", ["/d/notes.txt", "/gone.mbox"], "2 Elemente übersprungen: notes.txt (kein Postfach), gone.mbox (nicht lesbar)"],
    ["ru", ["/a.doc", "/b.doc", "/c.doc", "/d.doc", "/e.doc"], "5 элементов пропущено: a.doc (не почтовый ящик), b.doc (не почтовый ящик), c.doc (не почтовый ящик), d.doc (не почтовый ящик), e.doc (не почтовый ящик)"],
  ])("is one line in %s", async (language, paths, line) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    await dropOn(paths);
    expect(screen.getByTestId("import-skipped").textContent).toBe(line);
  });

  it("is not shown when every dropped path is a mailbox", async () => {
    await dropOn(["/d/a.mbox"]);
    expect(screen.queryByTestId("import-skipped")).toBeNull();
  });
});
