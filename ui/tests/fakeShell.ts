// A stand-in for the program's bridge in unit tests: records every call and event
// registration in order, answers commands through a handler the test sets.
import type { ShellEvent } from "../src/native/shell";

export type Step = { kind: "invoke"; name: string; args: Record<string, unknown> } | { kind: "listen" | "unlisten"; event: string };

export interface FakeShell {
  log: Step[];
  handle: (name: string, args: Record<string, unknown>) => unknown | Promise<unknown>;
  emit: (event: string, payload: unknown) => void;
  listeners: () => string[];
  install: () => void;
  remove: () => void;
}

export function fakeShell(): FakeShell {
  const log: Step[] = [];
  const handlers = new Map<number, { event: string; fn: (e: ShellEvent) => void }>();
  let next = 1;
  const shell: FakeShell = {
    log,
    handle: () => null,
    emit(event, payload) {
      for (const [id, h] of [...handlers]) if (h.event === event) h.fn({ event, id, payload });
    },
    listeners: () => [...handlers.values()].map((h) => h.event),
    install() {
      Object.defineProperty(window, "__SHELL__", {
        configurable: true,
        value: {
          invoke: async (name: string, args: Record<string, unknown> = {}) => {
            log.push({ kind: "invoke", name, args });
            return shell.handle(name, args);
          },
          listen: async (event: string, fn: (e: ShellEvent) => void) => {
            log.push({ kind: "listen", event });
            const id = next++;
            handlers.set(id, { event, fn });
            return async () => {
              log.push({ kind: "unlisten", event });
              handlers.delete(id);
            };
          },
        },
      });
    },
    remove() {
      delete (window as { __SHELL__?: unknown }).__SHELL__;
    },
  };
  return shell;
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
