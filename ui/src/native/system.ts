// Paths, the file system and the system's own handlers, as the shell grants them to the page.
import { invoke } from "./shell";

export const desktopDir = () => invoke<string>("plugin:path|resolve_directory", { directory: "Desktop" });

export const exists = async (path: string) => Boolean(await invoke("plugin:fs|exists", { path }));

export const mkdir = async (path: string, options: { recursive?: boolean } = {}) => {
  await invoke("plugin:fs|mkdir", { path, options });
};

export interface FileStat {
  isFile: boolean;
  isDirectory: boolean;
  size: number;
  mtime: number | null;
  [key: string]: unknown;
}

export const stat = (path: string) => invoke<FileStat>("plugin:fs|stat", { path });

export interface OpenDialogOptions {
  title?: string;
  filters?: { name: string; extensions: string[] }[];
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
}

// Null when cancelled, a path, or a list of paths when `multiple` is set.
export const openDialog = (options: OpenDialogOptions = {}) =>
  invoke<string | string[] | null>("plugin:dialog|open", { ...options });

// Opens an address with the system's default handler.
export const openUrl = async (url: string) => {
  await invoke("open_url", { url });
};

export const confirmCloseApp = async () => {
  await invoke("confirm_close_app");
};

export const cancelCloseApp = async () => {
  await invoke("cancel_close_app");
};
