import { describe, expect, it } from "vitest";
import { formatNumber, lookupTranslation } from "../../i18n";
import { PACE_AFTER_MS, progressView, shortDuration } from "./progressText";

const en = (key: string) => lookupTranslation("en", key);
const de = (key: string) => lookupTranslation("de", key);
const num = (n: number) => formatNumber("en", n);

describe("progress words", () => {
  it.each([
    [{ current: 0, total: 0, file: "", kind: "start" as const }, false, "Starting conversion...", null, null],
    [{ current: 0, total: 0, file: "", kind: "resume" as const }, false, "Resuming conversion...", null, null],
    [{ current: 120, total: 1300, file: "big.mbox", kind: "file" as const, index: 1, count: 1 }, false, "Converting big.mbox...", "120 of 1300", (120 / 1300) * 100],
    [{ current: 5, total: 10, file: "b.mbox", kind: "file" as const, index: 2, count: 3 }, false, "Converting b.mbox (file 2 of 3)...", "5 of 10", 50],
    // The counter never runs past its total, and the bar follows the counter.
    [{ current: 7, total: 5, file: "a.mbox", kind: "file" as const, index: 1, count: 1 }, false, "Converting a.mbox...", "5 of 5", 100],
    [{ current: 3, total: 10, file: "a.mbox", kind: "file" as const, index: 1, count: 1 }, true, "Paused · Converting a.mbox...", "3 of 10", 30],
    [{ current: 0, total: 0, file: "merged_x.mbox", kind: "merge" as const, count: 2 }, false, "Merging 2 MBOX files into merged_x.mbox...", null, null],
    // The mailbox is still being counted: the messages done so far, and no share for the bar.
    [{ current: 1200, total: 0, file: "big.mbox", kind: "file" as const, index: 1, count: 1 }, false, "Converting big.mbox...", "1200 processed", null],
  ])("%j (paused %s) reads %j, %j", (progress, paused, title, counter, percent) => {
    const view = progressView(progress, paused, en, num);
    expect(view.title).toBe(title);
    expect(view.counter).toBe(counter);
    expect(view.percent).toBe(percent);
  });

  it("is in the chosen language", () => {
    const view = progressView({ current: 3, total: 10, file: "a.mbox", kind: "file", index: 1, count: 2 }, true, de, num);
    expect(view.title).toBe("Angehalten · a.mbox wird umgewandelt (Datei 1 von 2)...");
    expect(view.counter).toBe("3 von 10");
    expect(progressView({ current: 3, total: 0, file: "a.mbox", kind: "file", index: 1, count: 1 }, false, de, num).counter).toBe("3 verarbeitet");
  });

  it("gives rate and time left on long runs only, never while paused", () => {
    const since = 1_000_000;
    const p = { current: 100, total: 400, file: "a.mbox", kind: "file" as const, index: 1, count: 1, since };
    expect(progressView(p, false, en, num, since + PACE_AFTER_MS - 1).pace).toBeNull();
    expect(progressView(p, false, en, num, since + 10_000).pace).toBe("10 messages/s · about 30 s left");
    expect(progressView(p, true, en, num, since + 10_000).pace).toBeNull();
    expect(progressView({ ...p, current: 400 }, false, en, num, since + 10_000).pace).toBeNull();
  });

  it.each([
    [0, "0 s"],
    [59.4, "59 s"],
    [260, "4 min 20 s"],
    [3900, "1 h 05 min"],
  ])("%d seconds read %s", (seconds, text) => expect(shortDuration(seconds)).toBe(text));
});
