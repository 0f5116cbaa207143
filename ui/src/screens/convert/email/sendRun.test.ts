import { describe, expect, it } from "vitest";
import { IDLE_RUN, isSendingPhase, sendRunReducer, type SendRunEvent, type SendRunState } from "./sendRun";

const play = (events: SendRunEvent[], from: SendRunState = IDLE_RUN) => events.reduce(sendRunReducer, from);
const progress = (current: number, total: number, message = "Sending") => ({ current, total, message });

describe("a send run's states", () => {
  it("prepares, sends file i of n, pauses and resumes on the file under way, and ends done", () => {
    const steps: [SendRunEvent, Partial<SendRunState>][] = [
      [{ type: "begin", message: "Preparing to send messages..." }, { phase: { kind: "preparing" }, running: true, progress: progress(0, 0, "Preparing to send messages...") }],
      [{ type: "paused", paused: true }, { phase: { kind: "paused", during: { kind: "preparing" } } }],
      [{ type: "paused", paused: false }, { phase: { kind: "preparing" } }],
      [{ type: "file", file: 1, files: 2, message: "File 1/2" }, { phase: { kind: "sending", file: 1, files: 2 }, progress: progress(0, 0, "File 1/2") }],
      [{ type: "started", sendId: "send_1", logPath: "/logs/1.log" }, { sendId: "send_1", logPath: "/logs/1.log" }],
      [{ type: "progress", progress: progress(3, 10), whileSending: true }, { progress: progress(3, 10) }],
      [{ type: "paused", paused: true }, { phase: { kind: "paused", during: { kind: "sending", file: 1, files: 2 } } }],
      // The next file's start while held stays held.
      [{ type: "file", file: 2, files: 2 }, { phase: { kind: "paused", during: { kind: "sending", file: 2, files: 2 } }, progress: progress(3, 10) }],
      [{ type: "paused", paused: false }, { phase: { kind: "sending", file: 2, files: 2 } }],
      [{ type: "started", sendId: "send_2" }, { sendId: "send_2", logPath: "/logs/1.log" }],
      [{ type: "end", visible: true, forgetId: true }, { phase: { kind: "done" }, running: false, sendId: null, logPath: "/logs/1.log", stopRequested: false }],
    ];
    let state = IDLE_RUN;
    for (const [event, expected] of steps) {
      state = sendRunReducer(state, event);
      expect(state, JSON.stringify(event)).toMatchObject(expected);
    }
    expect(isSendingPhase(state.phase)).toBe(false);
  });

  it("Stop ends the visible run at once, keeps what the file had done, and the call's end leaves it stopped", () => {
    let state = play([
      { type: "begin", message: "Preparing to send messages..." },
      { type: "file", file: 1, files: 1, message: "File 1/1" },
      { type: "started", sendId: "send_1" },
      { type: "progress", progress: progress(4, 10), whileSending: true },
      { type: "paused", paused: true },
      { type: "stop", message: "Send operation cancelled" },
    ]);
    expect(state).toMatchObject({
      phase: { kind: "stopped" },
      running: true,
      sendId: null,
      stopRequested: true,
      atStop: progress(4, 10),
      progress: progress(0, 0, "Send operation cancelled"),
    });
    // The call still under way can no longer move the visible run.
    for (const late of [
      { type: "progress", progress: progress(9, 10), whileSending: true },
      { type: "paused", paused: true },
      { type: "file", file: 2, files: 2, message: "File 2/2" },
    ] as SendRunEvent[]) {
      expect(sendRunReducer(state, late)).toBe(state);
    }
    state = sendRunReducer(state, { type: "end", visible: true, forgetId: true });
    expect(state).toMatchObject({ phase: { kind: "stopped" }, running: false, stopRequested: true });
    // The next run starts clean.
    expect(sendRunReducer(state, { type: "begin", message: "Resuming previous send..." })).toMatchObject({
      phase: { kind: "preparing" },
      stopRequested: false,
      atStop: null,
    });
  });

  it.each([
    ["a Stop before the engine run was known keeps nothing done", [{ type: "stop", message: "Cancelled" }], { phase: { kind: "stopped" }, atStop: null, running: true }],
    ["Send More Files returns to idle with the call still counted", [{ type: "stop", message: "Cancelled" }, { type: "reset" }], { phase: { kind: "idle" }, running: true, progress: progress(0, 0, "") }],
    ["an end after the page went keeps the visible run", [{ type: "end", visible: false, forgetId: true }], { phase: { kind: "preparing" }, running: false }],
    ["a resume's end keeps the engine run's id", [{ type: "started", sendId: "send_7" }, { type: "end", visible: true, forgetId: false }], { phase: { kind: "done" }, sendId: "send_7" }],
  ] as [string, SendRunEvent[], Partial<SendRunState>][])("%s", (_what, events, expected) => {
    expect(play(events, sendRunReducer(IDLE_RUN, { type: "begin", message: "Preparing to send messages..." }))).toMatchObject(expected);
  });
});
