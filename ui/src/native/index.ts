export * from "./commands";
export * from "./savedAuth";
export { failureText, invoke, listen, NO_SHELL, type ShellEvent, type UnlistenFn } from "./shell";
export * from "./system";
export * from "./types";
export { getCurrentWindow, type ShellWindow } from "./window";
export { listenDragDrop, type DropPayload } from "./dragDrop";
export { saveDownload } from "./downloads";
