// The window service on the page's own window.
import { invoke, listen, type UnlistenFn } from "./shell";

export interface ShellWindow {
  setSize(width: number, height: number): Promise<void>;
  setMinSize(width: number, height: number): Promise<void>;
  setResizable(value: boolean): Promise<void>;
  center(): Promise<void>;
  isMaximized(): Promise<boolean>;
  maximize(): Promise<void>;
  unmaximize(): Promise<void>;
  minimize(): Promise<void>;
  close(): Promise<void>;
  // Runs after every change of the window's size, maximising and restoring included.
  onResized(handler: (size: { width: number; height: number }) => void): Promise<UnlistenFn>;
}

const RESIZE_EVENT = "shell://resize";

const call = async (command: string, args: Record<string, unknown> = {}) => {
  await invoke(`plugin:window|${command}`, args);
};

const thisWindow: ShellWindow = {
  setSize: (width, height) => call("set_size", { width, height }),
  setMinSize: (width, height) => call("set_min_size", { width, height }),
  setResizable: (value) => call("set_resizable", { value }),
  center: () => call("center"),
  isMaximized: async () => Boolean(await invoke("plugin:window|is_maximized")),
  maximize: () => call("maximize"),
  unmaximize: () => call("unmaximize"),
  minimize: () => call("minimize"),
  close: () => call("close"),
  onResized: (handler) =>
    listen<{ width: number; height: number }>(RESIZE_EVENT, (event) => handler(event.payload)),
};

export function getCurrentWindow(): ShellWindow {
  return thisWindow;
}
