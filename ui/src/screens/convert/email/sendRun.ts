// The states of one send run and the events that move it. A run prepares (tokens,
// refresh), sends its files one after another, may be paused and resumed, and ends
// stopped or done; Stop ends the visible run at once while the call under way (`running`)
// may still be finishing, so no second run starts beside it.

export interface SendProgress {
  current: number;
  total: number;
  message: string;
}

type Working = { kind: "preparing" } | { kind: "sending"; file: number; files: number };

export type SendPhase = { kind: "idle" } | Working | { kind: "paused"; during: Working } | { kind: "stopped" } | { kind: "done" };

export interface SendRunState {
  phase: SendPhase;
  progress: SendProgress;
  // A send call still under way, also after Stop hid it.
  running: boolean;
  // The engine run of the file under way, once its start was heard.
  sendId: string | null;
  // The log of the last send this page heard of, kept across runs for Resume.
  logPath: string | null;
  // Set by Stop for the rest of the run, with what the stopped file had done.
  stopRequested: boolean;
  atStop: SendProgress | null;
}

export type SendRunEvent =
  | { type: "begin"; message: string }
  | { type: "file"; file: number; files: number; message?: string }
  // `whileSending`: dropped once the visible run has ended.
  | { type: "progress"; progress: SendProgress; whileSending: boolean }
  | { type: "started"; sendId?: string; logPath?: string }
  | { type: "paused"; paused: boolean }
  | { type: "stop"; message: string }
  | { type: "end"; visible: boolean; forgetId: boolean }
  | { type: "reset" };

export const EMPTY_PROGRESS: SendProgress = { current: 0, total: 0, message: "" };

export const IDLE_RUN: SendRunState = {
  phase: { kind: "idle" },
  progress: EMPTY_PROGRESS,
  running: false,
  sendId: null,
  logPath: null,
  stopRequested: false,
  atStop: null,
};

// Preparing, sending or paused: the panel shows the run and its controls.
export const isSendingPhase = (phase: SendPhase) => phase.kind === "preparing" || phase.kind === "sending" || phase.kind === "paused";

const working = (phase: SendPhase): Working | null =>
  phase.kind === "preparing" || phase.kind === "sending" ? phase : phase.kind === "paused" ? phase.during : null;

export function sendRunReducer(state: SendRunState, event: SendRunEvent): SendRunState {
  switch (event.type) {
    case "begin":
      return {
        ...state,
        phase: { kind: "preparing" },
        progress: { current: 0, total: 0, message: event.message },
        running: true,
        stopRequested: false,
        atStop: null,
      };
    case "file": {
      if (!isSendingPhase(state.phase)) return state;
      const next: Working = { kind: "sending", file: event.file, files: event.files };
      const progress = event.message === undefined ? state.progress : { current: 0, total: 0, message: event.message };
      return { ...state, phase: state.phase.kind === "paused" ? { kind: "paused", during: next } : next, progress };
    }
    case "progress":
      if (event.whileSending && !isSendingPhase(state.phase)) return state;
      return { ...state, progress: event.progress };
    case "started":
      return {
        ...state,
        sendId: event.sendId ? event.sendId : state.sendId,
        logPath: event.logPath ? event.logPath : state.logPath,
      };
    case "paused": {
      const during = working(state.phase);
      if (!during) return state;
      return { ...state, phase: event.paused ? { kind: "paused", during } : during };
    }
    case "stop": {
      // Without a known engine run there is nothing done to keep.
      const atStop = state.sendId ? { ...state.progress } : state.atStop;
      return {
        ...state,
        phase: { kind: "stopped" },
        progress: { current: 0, total: 0, message: event.message },
        sendId: null,
        stopRequested: true,
        atStop,
      };
    }
    case "end": {
      if (!event.visible) return { ...state, running: false };
      const phase: SendPhase = isSendingPhase(state.phase) ? { kind: "done" } : state.phase;
      return { ...state, phase, running: false, sendId: event.forgetId ? null : state.sendId };
    }
    case "reset":
      return { ...state, phase: { kind: "idle" }, progress: EMPTY_PROGRESS };
  }
}
