import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DialogVeil } from "./DialogVeil";

afterEach(cleanup);

describe("DialogVeil", () => {
  // Where the press starts, where it ends (the click's target), and whether the dialog closes.
  it.each([
    ["veil", "veil", true],
    ["panel", "veil", false],
    ["veil", "panel", false],
    ["panel", "panel", false],
    [null, "veil", true], // a click with no press before it, as a script makes
  ] as const)("a press from %s to %s closes: %s", (from, to, closes) => {
    const onDismiss = vi.fn();
    render(
      <DialogVeil onDismiss={onDismiss} label="Help">
        <div data-testid="panel">text</div>
      </DialogVeil>,
    );
    const at = { veil: screen.getByRole("dialog"), panel: screen.getByTestId("panel") };
    if (from) {
      fireEvent.pointerDown(at[from]);
      fireEvent.pointerUp(at[to]);
    }
    // The click goes to the nearest element holding both ends of the press.
    fireEvent.click(from === null || from === to ? at[to] : at.veil);
    expect(onDismiss).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  it("closes on Escape, and only while it is shown", () => {
    const onDismiss = vi.fn();
    const { unmount } = render(
      <DialogVeil onDismiss={onDismiss} label="Help">
        <input data-testid="field" />
      </DialogVeil>,
    );
    fireEvent.keyDown(screen.getByTestId("field"), { key: "a" });
    expect(onDismiss).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByTestId("field"), { key: "Escape" });
    expect(onDismiss).toHaveBeenCalledTimes(1);
    unmount();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});
