import { describe, expect, it } from "vitest";
import { progressView } from "./progressText";

describe("the progress line", () => {
  it.each([
    // Before convert-started: the start's label with 0 of 100 and an empty bar.
    [{ current: 0, total: 100, file: "Starting conversion..." }, "Converting Starting conversion......", "0 of 100", 0],
    [{ current: 0, total: 100, file: "Resuming conversion..." }, "Converting Resuming conversion......", "0 of 100", 0],
    [{ current: 0, total: 100, file: "File 2/3: b.mbox" }, "Converting File 2/3: b.mbox...", "0 of 100", 0],
    [{ current: 0, total: 100, file: "Merging 2 MBOX files into merged_x.mbox..." }, "Converting Merging 2 MBOX files into merged_x.mbox......", "0 of 100", 0],
    // From convert-started to the first progress: 0 items and the indeterminate fill.
    [{ current: 0, total: 0, file: "in.mbox" }, "Converting in.mbox...", "0 items", null],
    [{ current: 12, total: 0, file: "in.mbox" }, "Converting in.mbox...", "12 items", null],
    [{ current: 120, total: 1300, file: "big.mbox" }, "Converting big.mbox...", "120 of 1300", (120 / 1300) * 100],
    // The counter is not held at its total; the bar stops full.
    [{ current: 7, total: 5, file: "a.mbox" }, "Converting a.mbox...", "7 of 5", 100],
  ])("%j reads %j, %j", (progress, title, counter, percent) => {
    expect(progressView(progress)).toEqual({ title, counter, percent });
  });
});
