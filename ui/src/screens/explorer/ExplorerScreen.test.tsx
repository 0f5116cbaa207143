import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../../tests/fakeShell";
import { LanguageProvider } from "../../i18n";
import type { FolderTreeReply } from "../../native/types";
import { AppProvider, useApp } from "../../state";
import type { ImportedFile } from "../../state/types";
import { ThemeProvider } from "../../theme";
import { ExplorerScreen } from "./ExplorerScreen";

const tree: FolderTreeReply = {
  Folders: [
    {
      Id: "inbox",
      DisplayName: "Inbox",
      ContentCount: 3,
      HasSubFolders: true,
      SubFolders: [{ Id: "work", DisplayName: "", ContentCount: 0, HasSubFolders: false, SubFolders: [] }],
    },
    { Id: "lazy", DisplayName: "Lazy", ContentCount: -1, HasSubFolders: true, SubFolders: undefined as never },
  ],
};
const archive: ImportedFile = {
  id: "1", name: "Archive", path: "/m/Archive.pst", size: 1, status: "ready", error: null, lastModified: 0, folderTree: tree,
};
const pending: ImportedFile = { ...archive, id: "2", name: "Other", path: "/m/Other.mbox", status: "validating", folderTree: null };

function Seed({ children }: { children: ReactNode }) {
  const app = useApp();
  useEffect(() => {
    app.setPstFiles([archive, pending]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return app.pstFiles.length ? <>{children}</> : null;
}

const tree_ = () => within(screen.getByTestId("folder-pane"));

const renderScreen = () =>
  render(
    <ThemeProvider>
      <LanguageProvider>
        <AppProvider>
          <Seed>
            <ExplorerScreen />
          </Seed>
        </AppProvider>
      </LanguageProvider>
    </ThemeProvider>,
  );

describe("ExplorerScreen", { timeout: 30000 }, () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = fakeShell();
    shell.install();
    localStorage.clear();
  });
  afterEach(() => {
    cleanup();
    shell.remove();
  });

  it("shows the tree, expands by row and chevron, keeps the set, and loads a folder with content", async () => {
    shell.handle = (name) =>
      name === "pst_extract_folder" ? { Messages: [{ Id: "abc", Subject: "Hi", From: "ann", Size: 10 }] } : null;
    renderScreen();
    await act(settle);
    // Only ready files are offered; one chooser for two imported files.
    expect([...screen.getByTestId("file-chooser").querySelectorAll("option")].map((o) => o.textContent)).toEqual(["Archive"]);
    expect(screen.queryByText("Untitled")).toBeNull();
    const lazyRow = tree_().getByText("Lazy").closest("[role=treeitem]")!;
    expect(lazyRow.querySelector("img")!.getAttribute("src")).toBe("/icon/sub-folder.svg");
    expect(lazyRow.textContent).toContain("?");

    await act(async () => {
      fireEvent.click(tree_().getByText("Inbox"));
      await settle();
    });
    expect(screen.getByText("Untitled")).toBeTruthy();
    expect(JSON.parse(localStorage.getItem("explorer_expanded_folders")!)).toEqual(["inbox"]);
    expect(shell.log.find((s) => s.kind === "invoke" && s.name === "pst_extract_folder")).toMatchObject({
      args: { pstFilePath: "/m/Archive.pst", folderId: "inbox" },
    });
    await act(settle);
    expect(screen.getByTestId("count-line").textContent).toBe("1 of 1 message");

    // A second click on the row neither collapses it nor loads again.
    const loads = () => shell.log.filter((s) => s.kind === "invoke" && s.name === "pst_extract_folder").length;
    await act(async () => {
      fireEvent.click(tree_().getByText("Inbox"));
      await settle();
    });
    expect(loads()).toBe(1);
    expect(screen.getByText("Untitled")).toBeTruthy();

    // The chevron only toggles.
    fireEvent.click(tree_().getByText("Inbox").closest("[role=treeitem]")!.querySelector("button")!);
    expect(screen.queryByText("Untitled")).toBeNull();
    expect(JSON.parse(localStorage.getItem("explorer_expanded_folders")!)).toEqual([]);
    expect(loads()).toBe(1);

  });

  it("a folder without content is selected without asking the native side", async () => {
    renderScreen();
    await act(settle);
    fireEvent.click(tree_().getByText("Inbox").closest("[role=treeitem]")!.querySelector("button")!);
    await act(async () => {
      fireEvent.click(screen.getByText("Untitled"));
      await settle();
    });
    expect(shell.log.filter((s) => s.kind === "invoke" && s.name.startsWith("pst_"))).toEqual([]);
    expect(screen.getByText("No messages found")).toBeTruthy();
  });

  it("shows a failed load in the list pane, never as an empty folder, and tries again", async () => {
    let fail = true;
    shell.handle = (name) => {
      if (name !== "pst_extract_folder") return null;
      if (fail) throw "Failed to open /m/Archive: No such file or directory";
      return { Messages: [{ Id: "abc", Subject: "Hi", From: "ann", Size: 10 }] };
    };
    renderScreen();
    await act(settle);
    await act(async () => {
      fireEvent.click(tree_().getByText("Inbox"));
      for (let i = 0; i < 5; i++) await settle();
    });
    const pane = within(screen.getByTestId("message-list-pane"));
    expect(pane.getByRole("alert").textContent).toContain("Could not read this folder: Failed to open /m/Archive: No such file or directory");
    expect(pane.queryByText("No messages found")).toBeNull();
    expect(screen.queryByTestId("loading-modal")).toBeNull();
    fail = false;
    await act(async () => {
      fireEvent.click(pane.getByRole("button", { name: "Try Again" }));
      for (let i = 0; i < 5; i++) await settle();
    });
    expect(screen.getByTestId("count-line").textContent).toBe("1 of 1 message");
    expect(pane.queryByRole("alert")).toBeNull();
  });

  describe("Cancel", () => {
    let answers: ((reply: unknown) => void)[];
    beforeEach(() => {
      answers = [];
      shell.handle = (name) => {
        if (name === "pst_extract_folder") return new Promise((resolve) => answers.push(resolve));
        if (name === "pst_cancel") return "Operation cancelled";
        return null;
      };
    });
    const open = async () => {
      renderScreen();
      await act(settle);
      await act(async () => {
        fireEvent.click(tree_().getByText("Inbox"));
        for (let i = 0; i < 5; i++) await settle();
      });
    };
    const cancel = async () => {
      await act(async () => {
        fireEvent.click(within(screen.getByTestId("loading-modal")).getByRole("button"));
        for (let i = 0; i < 5; i++) await settle();
      });
    };
    const cancels = () => shell.log.filter((s) => s.kind === "invoke" && s.name === "pst_cancel");

    it("after extract-started stops that run and keeps what came, adding nothing later", async () => {
      await open();
      await act(async () => {
        shell.emit("extract-started", { extractionId: "ext_1" });
        shell.emit("extract-item", { extractionId: "ext_1", item: { Id: "m1", Subject: "one" } });
        shell.emit("extract-item", { extractionId: "ext_1", item: { Id: "m2", Subject: "two" } });
        await settle();
      });
      await cancel();
      expect(cancels().map((s) => s.kind === "invoke" && s.args)).toEqual([{ conversionId: "ext_1" }]);
      expect(screen.queryByTestId("loading-modal")).toBeNull();
      await act(async () => {
        shell.emit("extract-item", { extractionId: "ext_1", item: { Id: "m3", Subject: "three" } });
        answers[0]({ error: "killed" });
        for (let i = 0; i < 5; i++) await settle();
      });
      expect(screen.getByTestId("count-line").textContent).toBe("2 of 2 messages");
    });

    it("before extract-started sends nothing, and the engine's later answer is an ordinary one", async () => {
      await open();
      await cancel();
      expect(cancels()).toEqual([]);
      expect(screen.queryByTestId("loading-modal")).toBeNull();
      // The cancel's mark holds for 100 ms; an answer after it is taken as it comes.
      await act(() => new Promise((resolve) => setTimeout(resolve, 150)));
      await act(async () => {
        answers[0]({ Messages: [{ Id: "m1" }, { Id: "m2" }, { Id: "m3" }] });
        for (let i = 0; i < 5; i++) await settle();
      });
      expect(screen.getByTestId("count-line").textContent).toBe("3 of 3 messages");
    });
  });

  it("drags a border within its limits", async () => {
    renderScreen();
    await act(settle);
    const [first] = screen.getAllByRole("separator");
    fireEvent.pointerDown(first, { clientX: 100 });
    fireEvent.pointerMove(document, { clientX: 600 });
    fireEvent.pointerUp(document);
    expect(screen.getByTestId("folder-pane").style.width).toBe("400px");
    const second = screen.getAllByRole("separator")[1];
    fireEvent.pointerDown(second, { clientX: 700 });
    fireEvent.pointerMove(document, { clientX: 400 });
    fireEvent.pointerUp(document);
    expect(screen.getByTestId("message-list-pane").style.width).toBe("200px");
  });

  it("shows the folder tree of a mailbox file only when it has subfolders, with their nesting", async () => {
    const node = (Id: string, DisplayName: string, ContentCount: number, SubFolders: FolderTreeReply["Folders"] = []) => ({
      Id, DisplayName, ContentCount, SubFolders: SubFolders!, HasSubFolders: SubFolders!.length > 0,
    });
    const nested: FolderTreeReply = {
      Folders: [node("root", "Inbox", 30, [node("root/Work", "Work", 50, [node("root/Work/2024", "2024", 20)])])],
    };
    const flat: FolderTreeReply = { Folders: [node("root", "Plain", 5)] };
    const cases = [
      { file: { ...archive, id: "n", name: "Inbox.mbox", path: "/m/Inbox.mbox", folderTree: nested }, pane: true },
      { file: { ...archive, id: "f", name: "Plain.mbox", path: "/m/Plain.mbox", folderTree: flat }, pane: false },
    ];
    for (const { file, pane } of cases) {
      function One({ children }: { children: ReactNode }) {
        const app = useApp();
        useEffect(() => {
          app.setPstFiles([file]);
          // eslint-disable-next-line react-hooks/exhaustive-deps
        }, []);
        return app.pstFiles.length ? <>{children}</> : null;
      }
      shell.handle = (name) => (name === "pst_extract_folder" ? { Messages: [] } : null);
      render(
        <ThemeProvider>
          <LanguageProvider>
            <AppProvider>
              <One>
                <ExplorerScreen />
              </One>
            </AppProvider>
          </LanguageProvider>
        </ThemeProvider>,
      );
      await act(settle);
      expect(!!screen.queryByTestId("folder-pane")).toBe(pane);
      if (pane) {
        fireEvent.click(tree_().getByText("Inbox").closest("[role=treeitem]")!.querySelector("button")!);
        const work = tree_().getByText("Work").closest("[role=treeitem]") as HTMLElement;
        fireEvent.click(work.querySelector("button")!);
        const deep = tree_().getByText("2024").closest("[role=treeitem]") as HTMLElement;
        // Each level one step further in.
        expect(parseInt(deep.style.paddingLeft)).toBeGreaterThan(parseInt(work.style.paddingLeft));
      }
      cleanup();
    }
  });
});
