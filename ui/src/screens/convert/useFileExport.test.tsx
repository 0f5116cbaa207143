import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell, settle, type FakeShell } from "../../../tests/fakeShell";
import { LanguageProvider } from "../../i18n";
import { AppProvider, useApp } from "../../state";
import type { ImportedFile } from "../../state/types";
import { ExportToFilePanel } from "./ExportToFilePanel";
import { fileFailure, useFileExport } from "./useFileExport";

let shell: FakeShell;
let converts: { path: string; finish: (reply: unknown) => void; fail: (e: unknown) => void }[];

beforeEach(() => {
  shell = fakeShell();
  converts = [];
  shell.handle = (name, args) => {
    if (name === "pst_convert")
      return new Promise((finish, fail) => converts.push({ path: String(args.pstFilePath), finish, fail }));
    if (name === "plugin:path|resolve_directory") return "/desk";
    if (name === "plugin:fs|exists") return true;
    if (name === "pst_read_logs") return [];
    if (name === "pst_resume_available") return null;
    if (name === "pst_merge") return { Success: true };
    return null;
  };
  shell.install();
  localStorage.clear();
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

const ready = (name: string): ImportedFile => ({
  id: name,
  name,
  path: `/m/${name}`,
  size: 1,
  status: "ready",
  error: null,
  lastModified: 0,
  folderTree: { Folders: [] },
});

async function setup(names: string[], format = "eml") {
  const hook = renderHook(() => ({ run: useFileExport(), app: useApp() }), { wrapper });
  // The default output folder is looked up first; the test's folder replaces it.
  await act(async () => {
    for (let i = 0; i < 10; i++) await settle();
  });
  await act(async () => {
    hook.result.current.app.setPstFiles(names.map(ready));
    hook.result.current.app.updateExportSettings({ format, outputPath: "/out" });
    await settle();
  });
  return hook;
}

const invoked = (name: string) => shell.log.filter((s) => s.kind === "invoke" && s.name === name);

async function waitConverts(n: number) {
  await act(async () => {
    for (let i = 0; i < 50 && converts.length < n; i++) await settle();
  });
}

describe("a run", () => {
  it("converts each ready file in order; a failed file is a result, the run goes on", async () => {
    const { result } = await setup(["a.mbox", "b.mbox", "c.mbox"]);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => converts[0].finish({ Success: true, TotalConverted: 3 }));
    await waitConverts(2);
    await act(async () => converts[1].finish({ Success: false, PartialSuccess: false, ConvertedFiles: [], Errors: ["disk full"] }));
    await waitConverts(3);
    await act(async () => {
      converts[2].finish({ Success: true });
      await settle();
    });
    expect(converts.map((c) => c.path)).toEqual(["/m/a.mbox", "/m/b.mbox", "/m/c.mbox"]);
    expect(invoked("pst_convert")[0]).toMatchObject({ args: { format: "EML", outputDirectory: "/out", messageId: "all" } });
    const r = result.current.run;
    expect(r.conversionResults.map((x) => [x.fileName, x.success, x.error])).toEqual([
      ["a.mbox", true, undefined],
      ["b.mbox", false, "disk full"],
      ["c.mbox", true, undefined],
    ]);
    expect(r.conversionError).toBe("1 of 3 file(s) failed to convert. See results for details.");
    expect(r.isConverting).toBe(false);
  });

  it("says so when every file failed", async () => {
    const { result } = await setup(["a.mbox", "b.mbox"]);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => converts[0].fail("Failed to execute backend: gone"));
    await waitConverts(2);
    await act(async () => {
      converts[1].finish({ error: "killed" });
      await settle();
    });
    expect(result.current.run.conversionResults.map((x) => x.error)).toEqual(["Failed to execute backend: gone", "killed"]);
    expect(result.current.run.conversionError).toBe("All 2 file(s) failed to convert. See results for details.");
  });

  it("merges two MBOX files into one in the output folder", async () => {
    const { result } = await setup(["a.mbox", "b.MBX"], "mbox");
    await act(async () => {
      result.current.run.startConversion();
      for (let i = 0; i < 10; i++) await settle();
    });
    const [merge] = invoked("pst_merge");
    expect(merge.kind === "invoke" && merge.args.inputFiles).toEqual(["/m/a.mbox", "/m/b.MBX"]);
    expect(merge.kind === "invoke" && String(merge.args.outputFilePath)).toMatch(/^\/out\/merged_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.mbox$/);
    expect(invoked("pst_convert")).toEqual([]);
    expect(result.current.run.conversionResults[0].result).toMatchObject({ Message: "Successfully merged MBOX files" });
  });

  it("refuses a start date after the end date without a command", async () => {
    const { result } = await setup(["a.mbox"]);
    await act(async () => {
      result.current.app.updateExportSettings({
        filters: { ...result.current.app.exportSettings.filters, useDateFilter: true, dateRange: { start: "2024-05-02", end: "2024-05-01" } },
      });
      await settle();
    });
    await act(async () => {
      result.current.run.startConversion();
      await settle();
    });
    expect(invoked("pst_convert")).toEqual([]);
    expect(result.current.run.conversionError).toBe("Start date must be before end date.");
  });

  it.each([
    [{ start: null, end: null }],
    [{ start: "2024-05-01", end: null }],
    [{ start: "", end: "2024-05-01" }],
    // Equal dates pass.
    [{ start: "2024-05-01", end: "2024-05-01" }],
  ])("with the date filter on and dates %j starts, sending the dates as they are", async (dateRange) => {
    const { result } = await setup(["a.mbox"]);
    await act(async () => {
      result.current.app.updateExportSettings({
        filters: { ...result.current.app.exportSettings.filters, useDateFilter: true, dateRange },
      });
      await settle();
    });
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    expect(result.current.run.conversionError).toBeNull();
    expect(invoked("pst_convert")[0]).toMatchObject({
      args: { options: { dateFilterEnabled: true, startDate: dateRange.start, endDate: dateRange.end } },
    });
  });
});

describe("cancel", () => {
  it("before the first convert-started sends nothing, shows the cancelled state and starts no further file", async () => {
    const { result } = await setup(["a.mbox", "b.mbox"]);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => {
      await result.current.run.cancelActiveConversion();
    });
    expect(invoked("pst_cancel")).toEqual([]);
    expect(result.current.run.conversionError).toBe("Conversion cancelled by user");
    await act(async () => {
      converts[0].finish({ Success: true });
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(converts.length).toBe(1);
    expect(result.current.run.conversionResults).toEqual([]);
    expect(result.current.run.isConverting).toBe(false);
  });

  it("between two files cancels the next file's operation once its id is heard, and blocks a second run until it ends", async () => {
    const { result } = await setup(["a.mbox", "b.mbox", "c.mbox"]);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_1", filePath: "/m/a.mbox", checkpointPath: "/cp/a.json" });
      await settle();
    });
    expect(localStorage.getItem("lastConversionCheckpointPath")).toBe("/cp/a.json");
    await act(async () => converts[0].finish({ Success: true }));
    await waitConverts(2);
    // b's convert is under way but its start is not heard yet.
    await act(async () => {
      await result.current.run.cancelActiveConversion();
    });
    expect(invoked("pst_cancel")).toEqual([]);
    expect(result.current.run.conversionError).toBe("Conversion cancelled by user");
    expect(result.current.run.isConverting).toBe(false);
    expect(result.current.run.runActive).toBe(true);
    await act(async () => {
      result.current.run.startConversion();
      await settle();
    });
    expect(converts.length).toBe(2);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_2", filePath: "/m/b.mbox" });
      await settle();
    });
    expect(invoked("pst_cancel").map((s) => s.kind === "invoke" && s.args.conversionId)).toEqual(["conv_2"]);
    await act(async () => {
      converts[1].finish({ error: "killed" });
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(converts.length).toBe(2);
    expect(result.current.run.runActive).toBe(false);
    expect(result.current.run.conversionCancelled).toBe(true);
    expect(result.current.run.conversionResults).toEqual([]);
  });

  it("of a file whose operation has just ended still ends the run", async () => {
    const { result } = await setup(["a.mbox", "b.mbox"]);
    shell.handle = ((base) => (name: string, args: Record<string, unknown>) => {
      if (name === "pst_cancel") throw "No active operation found for the given ID";
      return base(name, args);
    })(shell.handle);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_1", filePath: "/m/a.mbox" });
      await settle();
    });
    await act(async () => {
      const cancelled = result.current.run.cancelActiveConversion();
      converts[0].finish({ Success: true });
      await cancelled;
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(converts.length).toBe(1);
    expect(result.current.run.conversionError).toBe("Conversion cancelled by user");
  });

  it("leaves the resume offer as it was when the screen was shown", async () => {
    const { result } = await setup(["a.mbox"]);
    let checkpoint: string | null = null;
    shell.handle = ((base) => (name: string, args: Record<string, unknown>) => {
      if (name === "pst_resume_available") return checkpoint;
      return base(name, args);
    })(shell.handle);
    const asked = invoked("pst_resume_available").length;
    expect(result.current.run.resumeAvailable).toBe(false);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_1", filePath: "/m/a.mbox" });
      await settle();
    });
    checkpoint = "/cp/a.json";
    await act(async () => {
      await result.current.run.cancelActiveConversion();
      converts[0].finish({ error: "killed" });
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(result.current.run.resumeAvailable).toBe(false);
    expect(invoked("pst_resume_available").length).toBe(asked);
  });

  it("that the native side refuses shows why and lets the run go on", async () => {
    const { result } = await setup(["a.mbox"]);
    shell.handle = ((base) => (name: string, args: Record<string, unknown>) => {
      if (name === "pst_cancel") throw "Failed to cancel operation: taskkill unsuccessful";
      return base(name, args);
    })(shell.handle);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_9", filePath: "/m/a.mbox" });
      await settle();
    });
    await act(async () => {
      await result.current.run.cancelActiveConversion();
    });
    expect(result.current.run.conversionError).toBe("Failed to cancel conversion: Failed to cancel operation: taskkill unsuccessful");
    expect(result.current.run.isConverting).toBe(true);
  });
});

describe("progress, pause and the verdict", () => {
  it("takes progress of the current id only, and pause needs an id", async () => {
    const alerts = vi.spyOn(window, "alert").mockImplementation(() => {});
    const { result } = await setup(["a.mbox"]);
    await act(async () => {
      await result.current.run.pauseActiveConversion();
    });
    expect(alerts).toHaveBeenCalledWith("No active conversion to pause");
    act(() => result.current.run.startConversion());
    // Until the engine reports the start: the file's label and 0 of 100.
    expect(result.current.run.conversionProgress).toEqual({ current: 0, total: 100, file: "a.mbox" });
    await waitConverts(1);
    expect(result.current.run.conversionProgress).toEqual({ current: 0, total: 100, file: "File 1/1: a.mbox" });
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_1", filePath: "C:\\Mail\\in.mbox" });
      await settle();
      await settle();
    });
    expect(result.current.run.conversionProgress).toEqual({ current: 0, total: 0, file: "in.mbox" });
    await act(async () => {
      shell.emit("convert-progress", { conversionId: "conv_2", current: 9, total: 9 });
      shell.emit("convert-progress", { conversionId: "conv_1", current: 7, total: 5 });
      await settle();
    });
    expect(result.current.run.conversionProgress).toEqual({ current: 7, total: 5, file: "in.mbox" });
    await act(async () => {
      await result.current.run.pauseActiveConversion();
    });
    expect(result.current.run.isConversionPaused).toBe(true);
    await act(async () => {
      converts[0].finish({ Success: true });
      await settle();
    });
    expect(result.current.run.isConversionPaused).toBe(false);
  });

  it("shows a later file's first progress, sent right after its start", async () => {
    const { result } = await setup(["a.mbox", "b.mbox"]);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_1", filePath: "/m/a.mbox" });
      shell.emit("convert-progress", { conversionId: "conv_1", current: 1, total: 3 });
      await settle();
    });
    expect(result.current.run.conversionProgress).toMatchObject({ current: 1, total: 3, file: "a.mbox" });
    await act(async () => converts[0].finish({ Success: true }));
    await waitConverts(2);
    // The program sends them one after the other, before the page has drawn the new id.
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_2", filePath: "/m/b.mbox" });
      shell.emit("convert-progress", { conversionId: "conv_2", current: 1, total: 4 });
      shell.emit("convert-progress", { conversionId: "conv_1", current: 3, total: 3 });
      await settle();
    });
    expect(result.current.run.conversionProgress).toEqual({ current: 1, total: 4, file: "b.mbox" });
    expect(shell.listeners().filter((e) => e === "convert-progress")).toHaveLength(1);
  });

  it.each([
    [{ Success: true }, null],
    [{ PartialSuccess: true }, null],
    [{ ConvertedFiles: ["x"] }, null],
    [{ Error: "bad" }, "bad"],
    [{ Errors: ["first", "second"] }, "first"],
    [{}, "Conversion failed - no files were created"],
  ])("a reply %j fails with %j", (reply, failure) => expect(fileFailure(reply)).toBe(failure));
});

describe("pause across files", () => {
  it("holds the run in the gap: the next file waits, Resume lifts the ended file's pause and goes on", async () => {
    const alerts = vi.spyOn(window, "alert").mockImplementation(() => {});
    const { result } = await setup(["a.mbox", "b.mbox", "c.mbox"]);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_1", filePath: "/m/a.mbox" });
      await settle();
    });
    await act(async () => {
      await result.current.run.pauseActiveConversion();
    });
    expect(invoked("pst_pause").map((s) => s.kind === "invoke" && s.args.conversionId)).toEqual(["conv_1"]);
    // a was at its very end: it finishes although paused; b must not start unpaused.
    await act(async () => converts[0].finish({ Success: true }));
    await waitConverts(2);
    expect(converts.length).toBe(1);
    expect(result.current.run.isConversionPaused).toBe(true);
    expect(result.current.run.isConverting).toBe(true);
    await act(async () => {
      await result.current.run.resumeActiveConversion();
    });
    await waitConverts(2);
    expect(invoked("pst_resume").map((s) => s.kind === "invoke" && s.args.conversionId)).toEqual(["conv_1"]);
    expect(result.current.run.isConversionPaused).toBe(false);
    expect(converts.length).toBe(2);
    expect(alerts).not.toHaveBeenCalled();
  });

  it("pauses a file whose start is heard after the press", async () => {
    const { result } = await setup(["a.mbox", "b.mbox"]);
    act(() => result.current.run.startConversion());
    await waitConverts(1);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_1", filePath: "/m/a.mbox" });
      await settle();
    });
    await act(async () => converts[0].finish({ Success: true }));
    await waitConverts(2);
    await act(async () => {
      await result.current.run.pauseActiveConversion();
    });
    expect(invoked("pst_pause")).toEqual([]);
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_2", filePath: "/m/b.mbox" });
      await settle();
    });
    expect(invoked("pst_pause").map((s) => s.kind === "invoke" && s.args.conversionId)).toEqual(["conv_2"]);
    expect(result.current.run.isConversionPaused).toBe(true);
    await act(async () => {
      await result.current.run.resumeActiveConversion();
    });
    expect(invoked("pst_resume").map((s) => s.kind === "invoke" && s.args.conversionId)).toEqual(["conv_2"]);
  });

  // A merge of two MBOX files held until finishMerge, after a conversion of this visit
  // when `earlier`; the control commands answer as for an id whose run has ended.
  async function heldMerge(earlier: boolean) {
    const { result } = await setup(["a.mbox", "b.mbox"], "mbox");
    let finish!: (r: unknown) => void;
    shell.handle = ((base) => (name: string, args: Record<string, unknown>) => {
      if (name === "pst_merge") return new Promise((r) => (finish = r));
      if (name === "pst_cancel") return Promise.reject("No active operation found for the given ID");
      if (name === "pst_pause") return "Conversion paused";
      if (name === "pst_resume") return "Conversion resumed";
      return base(name, args);
    })(shell.handle);
    if (earlier)
      await act(async () => {
        shell.emit("convert-started", { conversionId: "conv_1", filePath: "/m/x.mbox" });
        await settle();
      });
    await act(async () => {
      result.current.run.startConversion();
      for (let i = 0; i < 10; i++) await settle();
    });
    return { result, finishMerge: (reply: unknown) => finish(reply) };
  }

  // A merge has no id: Cancel names the latest conversion of the visit, if there was one.
  it.each([
    { earlier: false, sent: [], error: "Conversion cancelled by user", merged: false },
    {
      earlier: true,
      sent: ["conv_1"],
      error: "Failed to cancel conversion: No active operation found for the given ID",
      merged: true,
    },
  ])("Cancel during a merge, with an earlier conversion: $earlier", async ({ earlier, sent, error, merged }) => {
    const { result, finishMerge } = await heldMerge(earlier);
    await act(async () => {
      await result.current.run.cancelActiveConversion();
    });
    expect(invoked("pst_cancel").map((s) => s.kind === "invoke" && s.args.conversionId)).toEqual(sent);
    expect(result.current.run.conversionError).toBe(error);
    expect(result.current.run.isConverting).toBe(merged);
    await act(async () => {
      finishMerge({ Success: true });
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(result.current.run.runActive).toBe(false);
    if (merged) {
      expect(result.current.run.conversionResults.map((r) => r.result?.Message)).toEqual(["Successfully merged MBOX files"]);
    } else {
      expect(result.current.run.conversionResults).toEqual([]);
      expect(result.current.run.conversionError).toBe("Conversion cancelled by user");
    }
  });

  // Pause and Resume during a merge name the visit's latest conversion too.
  it.each([
    { earlier: false, paused: [], resumed: [], alerts: ["No active conversion to pause", "No active conversion to resume"], held: false },
    { earlier: true, paused: ["conv_1"], resumed: ["conv_1"], alerts: [], held: true },
  ])("Pause and Resume during a merge, with an earlier conversion: $earlier", async ({ earlier, paused, resumed, alerts, held }) => {
    const shown = vi.spyOn(window, "alert").mockImplementation(() => {});
    const { result, finishMerge } = await heldMerge(earlier);
    await act(async () => {
      await result.current.run.pauseActiveConversion();
    });
    expect(result.current.run.isConversionPaused).toBe(held);
    await act(async () => {
      await result.current.run.resumeActiveConversion();
    });
    expect(result.current.run.isConversionPaused).toBe(false);
    expect(invoked("pst_pause").map((s) => s.kind === "invoke" && s.args.conversionId)).toEqual(paused);
    expect(invoked("pst_resume").map((s) => s.kind === "invoke" && s.args.conversionId)).toEqual(resumed);
    expect(shown.mock.calls.map((c) => c[0])).toEqual(alerts);
    shown.mockRestore();
    await act(async () => {
      finishMerge({ Success: true });
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(result.current.run.conversionResults.map((r) => r.result?.Message)).toEqual(["Successfully merged MBOX files"]);
  });

  it("is not offered during a merge", async () => {
    const { result } = await setup(["a.mbox", "b.mbox"], "mbox");
    let finishMerge!: (r: unknown) => void;
    shell.handle = ((base) => (name: string, args: Record<string, unknown>) => {
      if (name === "pst_merge") return new Promise((r) => (finishMerge = r));
      return base(name, args);
    })(shell.handle);
    await act(async () => {
      result.current.run.startConversion();
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(result.current.run.isMerging).toBe(true);
    await act(async () => {
      finishMerge({ Success: true });
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(result.current.run.isMerging).toBe(false);
  });
});

describe("the resume offer", () => {
  it("is checked again when the mail service changes", async () => {
    let service = "gmail";
    const hook = renderHook(() => useFileExport(service), { wrapper });
    await act(async () => {
      for (let i = 0; i < 10; i++) await settle();
    });
    const before = invoked("pst_read_logs").length;
    service = "imap";
    hook.rerender();
    await act(async () => {
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(invoked("pst_read_logs").length).toBe(before + 1);
  });
});

describe("the progress block", () => {
  let shared: ReturnType<typeof useApp>;
  function Tab() {
    const run = useFileExport();
    shared = useApp();
    return <ExportToFilePanel run={run} />;
  }
  const app = () => shared;
  const line = () => [screen.getByTestId("progress-title").textContent, screen.getByTestId("progress-count").textContent];
  const fill = () => screen.getByTestId("progress-bar").firstElementChild as HTMLElement;

  async function show(names: string[], format: string) {
    render(<Tab />, { wrapper });
    await act(async () => {
      for (let i = 0; i < 10; i++) await settle();
    });
    await act(async () => {
      app().setPstFiles(names.map(ready));
      app().updateExportSettings({ format, outputPath: "/out" });
      await settle();
    });
  }
  afterEach(cleanup);

  it("reads as worded, from the start to a count past its total", async () => {
    await show(["a.mbox"], "eml");
    act(() => fireEvent.click(screen.getByText("Export File")));
    await waitConverts(1);
    // Until the engine reports the start: 0 of 100 and an empty bar that moves in 300 ms.
    expect(line()).toEqual(["Converting File 1/1: a.mbox...", "0 of 100"]);
    expect(fill().style.width).toBe("0%");
    expect(fill().className).toContain("duration-300");
    await act(async () => {
      shell.emit("convert-started", { conversionId: "conv_1", filePath: "C:\\Mail\\in.mbox" });
      await settle();
    });
    expect(line()).toEqual(["Converting in.mbox...", "0 items"]);
    expect(fill().className).toContain("animate-progress-indeterminate");
    await act(async () => {
      shell.emit("convert-progress", { conversionId: "conv_1", current: 7, total: 5 });
      await settle();
    });
    expect(line()).toEqual(["Converting in.mbox...", "7 of 5"]);
    expect(fill().style.width).toBe("100%");
    // Paused: Resume instead of Pause, the same bar.
    await act(async () => {
      fireEvent.click(screen.getByText("Pause"));
      await settle();
    });
    expect(screen.getByText("Resume")).toBeTruthy();
    expect(fill().className).toBe("h-1.5 rounded-full bg-blue-600 transition-all duration-300 ease-out");
  });

  it("offers Pause and Cancel during a merge, which stays at 0 of 100", async () => {
    shell.handle = ((base) => (name: string, args: Record<string, unknown>) =>
      name === "pst_merge" ? new Promise(() => {}) : base(name, args))(shell.handle);
    await show(["a.mbox", "b.mbox"], "mbox");
    act(() => fireEvent.click(screen.getByText("Export All Files")));
    await act(async () => {
      for (let i = 0; i < 5; i++) await settle();
    });
    expect(line()[1]).toBe("0 of 100");
    expect(line()[0]).toMatch(/^Converting Merging 2 MBOX files into merged_.*\.mbox\.\.\.\.\.\.$/);
    expect(screen.getByText("Pause")).toBeTruthy();
    expect(screen.getByText("Cancel")).toBeTruthy();
  });
});

describe("a resumed run", () => {
  it("shows the folder of the run it continued, which the engine names", async () => {
    const { result } = await setup(["a.mbox", "b.mbox"]);
    act(() => result.current.run.resumeFromCheckpoint());
    await waitConverts(1);
    expect(converts[0].path).toBe("/m/a.mbox");
    await act(async () => converts[0].finish({ Success: true, TotalConverted: 3, OutputDirectory: "/chosen" }));
    await waitConverts(2);
    await act(async () => converts[1].finish({ Success: true, TotalConverted: 2 }));
    await act(async () => {
      for (let i = 0; i < 10; i++) await settle();
    });
    expect(result.current.app.exportSettings.outputPath).toBe("/chosen");
    const calls = invoked("pst_convert").map((s) => s.kind === "invoke" && s.args);
    expect(calls.map((a) => a && a.outputDirectory)).toEqual(["/out", "/out"]);
  });

  it("keeps the folder when the engine names none or the same one", async () => {
    const { result } = await setup(["a.mbox"]);
    act(() => result.current.run.resumeFromCheckpoint());
    await waitConverts(1);
    await act(async () => converts[0].finish({ Success: true, TotalConverted: 3 }));
    expect(result.current.app.exportSettings.outputPath).toBe("/out");
  });
});
