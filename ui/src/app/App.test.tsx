import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../tests/fakeShell";
import { Root } from "./Root";

let shell: FakeShell;
beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = "";
  shell = fakeShell();
  shell.install();
  shell.handle = (name) => (name === "plugin:path|resolve_directory" ? "/home/ann/Desktop" : name === "plugin:fs|exists" ? false : null);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const invoked = () => shell.log.flatMap((s) => (s.kind === "invoke" ? [s.name] : []));

async function renderRoot() {
  const view = render(<Root />);
  await act(settle);
  return view;
}

describe("the frame", () => {
  it("starts light, in English, on the Import step, and creates the default export folder", async () => {
    await renderRoot();
    expect(screen.getByText("RadevOdad ZERU Rerevevav")).toBeTruthy();
    expect(screen.getByText("Manual Import")).toBeTruthy();
    expect(localStorage.getItem("theme")).toBe("light");
    expect(localStorage.getItem("language")).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(shell.log).toContainEqual({ kind: "invoke", name: "plugin:fs|mkdir", args: { path: "/home/ann/Desktop/mbox-export", options: { recursive: true } } });
    expect(shell.listeners()).toContain("show-close-confirmation");
  });

  it("reads the stored theme and language, and an unknown theme as light", async () => {
    localStorage.setItem("theme", "dark");
    localStorage.setItem("language", "xx");
    const view = await renderRoot();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(screen.getByText("Professional MBOX Conversion Tool")).toBeTruthy();
    expect(document.documentElement.lang).toBe("xx");
    expect(screen.getByRole("button", { name: "Switch to light mode" })).toBeTruthy();
    view.unmount();
    localStorage.setItem("theme", "sepia");
    await renderRoot();
    expect(localStorage.getItem("theme")).toBe("light");
  });

  it("switches language from the list, which closes on a press outside it", async () => {
    await renderRoot();
    fireEvent.click(screen.getByRole("button", { name: "Change language" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Deutsch" }));
    expect(screen.getByText("Professionelles MBOX-Umwandlungs-Tool")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Change language" }).textContent).toBe("De");
    fireEvent.click(screen.getByRole("button", { name: "Change language" }));
    expect(screen.getByRole("menuitem", { name: "Englisch" })).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole("menuitem", { name: "Englisch" }));
    expect(screen.queryByRole("menu")).not.toBeNull();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("cancels every context menu", async () => {
    await renderRoot();
    const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    expect(screen.getByText("Manual Import").dispatchEvent(ev)).toBe(false);
  });
});

describe("the close confirmation", () => {
  async function openDialog() {
    await renderRoot();
    act(() => shell.emit("show-close-confirmation", {}));
    return screen.getByRole("dialog", { name: "Close Application?" });
  }

  it("Cancel hides the dialog and tells the program; the veil does the same", async () => {
    await openDialog();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(settle);
    expect(invoked()).toContain("cancel_close_app");
    const veil = await (async () => {
      act(() => shell.emit("show-close-confirmation", {}));
      return screen.getByRole("dialog", { name: "Close Application?" });
    })();
    fireEvent.click(screen.getByText("Do you really want to close the application?"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.click(veil);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the payload is not read: the dialog holds its title, its message and two buttons, nothing more", async () => {
    await renderRoot();
    act(() => shell.emit("show-close-confirmation", { runningOperations: ["conversion", "send"] }));
    const dialog = screen.getByRole("dialog", { name: "Close Application?" });
    expect([...dialog.querySelectorAll("h2, p")].map((e) => e.textContent)).toEqual([
      "Close Application?",
      "Do you really want to close the application?",
    ]);
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent)).toEqual(["Cancel", "Close"]);
  });

  it("Close opens the product page, then confirms 500 ms later", async () => {
    const dialog = await openDialog();
    vi.useFakeTimers();
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(shell.log).toContainEqual({ kind: "invoke", name: "open_url", args: { url: "https://www.tamlosoft.com/mbox-converter" } });
    expect(invoked()).not.toContain("confirm_close_app");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(499);
    });
    expect(invoked()).not.toContain("confirm_close_app");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(invoked()).toContain("confirm_close_app");
  });

  it("Close confirms at once when the page cannot be opened", async () => {
    const dialog = await openDialog();
    shell.handle = (name) => (name === "open_url" ? Promise.reject("Failed to open URL: no handler") : null);
    const before = invoked().length;
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    await act(settle);
    // The page's own start-up calls may still come in between on a busy machine.
    expect(invoked().slice(before).filter((n) => n === "open_url" || n === "confirm_close_app")).toEqual(["open_url", "confirm_close_app"]);
  });
});
