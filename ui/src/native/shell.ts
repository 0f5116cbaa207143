// The one place that touches window.__SHELL__, the bridge the program injects into its pages.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

interface ShellBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => Promise<unknown>>;
}

declare global {
  interface Window {
    __SHELL__?: ShellBridge;
  }
}

export const NO_SHELL = "The program's bridge is not available in this page";

function bridge(): ShellBridge {
  const shell = typeof window === "undefined" ? undefined : window.__SHELL__;
  if (!shell) throw NO_SHELL;
  return shell;
}

// A failure of the native side as one text: the bridge rejects with the program's text.
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// Calls a command by name with one object of camelCase arguments.
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(name, args)) as T;
}

// Resolves once the listener is registered, with the function that removes it.
export async function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const unlisten = await bridge().listen(event, handler as (event: ShellEvent) => void);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten().catch((error) => console.error(error));
  };
}
