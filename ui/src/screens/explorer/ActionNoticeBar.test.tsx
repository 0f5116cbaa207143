import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../../tests/fakeShell";
import { LanguageProvider } from "../../i18n";
import { ActionNoticeBar } from "./ActionNoticeBar";
import { downloadAttachment, type ActionNotice } from "./attachmentActions";

describe("download notices", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = fakeShell();
    shell.install();
    localStorage.clear();
    URL.createObjectURL = () => "blob:fake";
    URL.revokeObjectURL = () => {};
  });
  afterEach(() => {
    cleanup();
    shell.remove();
  });

  const show = (notice: ActionNotice) =>
    render(
      <LanguageProvider>
        <ActionNoticeBar notice={notice} onClose={() => {}} />
      </LanguageProvider>,
    );

  it("a saved attachment names its file and folder, and opens that folder", async () => {
    shell.handle = (name) => (name === "pst_extract_attachment" ? { Content: btoa("hi"), FileName: "a.txt", MediaType: "text/plain" } : null);
    const notices: ActionNotice[] = [];
    const done = downloadAttachment("/m/box.mbox", "m1", 0, "a.txt", (n) => notices.push(n));
    for (let i = 0; i < 4; i++) await settle();
    shell.emit("download-finished", { suggestedName: "a.txt", path: "/home/u/Downloads/a (1).txt" });
    await done;
    expect(notices).toEqual([{ kind: "saved", path: "/home/u/Downloads/a (1).txt", name: "a (1).txt" }]);

    show(notices[0]);
    expect(screen.getByTestId("action-notice-text").textContent).toBe("Saved “a (1).txt” in /home/u/Downloads");
    await act(async () => {
      fireEvent.click(screen.getByText("Open folder"));
      await settle();
    });
    expect(shell.log.find((s) => s.kind === "invoke" && s.name === "plugin:opener|reveal_item_in_dir")).toMatchObject({
      args: { path: "/home/u/Downloads/a (1).txt" },
    });
  });

  it("a failure says so in the chosen language", async () => {
    shell.handle = (name) => (name === "pst_extract_attachment" ? { Error: "Message not found: m1" } : null);
    const notices: ActionNotice[] = [];
    await downloadAttachment("/m/box.mbox", "m1", 0, undefined, (n) => notices.push(n));
    localStorage.setItem("language", "de");
    show(notices[0]);
    expect(screen.getByRole("alert").textContent).toContain("Fehler beim Herunterladen des Anhangs: Message not found: m1");
  });
});
