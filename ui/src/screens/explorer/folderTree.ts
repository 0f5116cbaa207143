// Pure helpers of the folder tree, the pane widths and the Explorer's local storage.
import type { FolderNode } from "../../native/types";
import { isMailboxPath } from "../../state/mailboxName";

const MBOX_EXTENSIONS = [".mbox", ".mbx", ".mb", ".mail", ".mbs", ".mailbox"];

export const isMboxFile = (path: string | null | undefined) => isMailboxPath(path, MBOX_EXTENSIONS);

export const hasChildren = (node: FolderNode) =>
  (Array.isArray(node.SubFolders) && node.SubFolders.length > 0) || node.HasSubFolders === true;

// A mailbox file's tree is worth showing once any folder in it has subfolders (Thunderbird's
// ".sbd" folders); a lone folder is opened by itself instead.
export const hasNestedFolders = (nodes: FolderNode[] | undefined) =>
  Array.isArray(nodes) && (nodes.length > 1 || nodes.some(hasChildren));

export const hasContent = (node: FolderNode) => node.ContentCount > 0 || node.ContentCount === -1;

export const isEmptyFolder = (node: FolderNode) =>
  !hasChildren(node) && (node.ContentCount === undefined || node.ContentCount === null || node.ContentCount === 0);

export function folderIcon(node: FolderNode, expanded: boolean): string {
  const children = hasChildren(node);
  if (expanded && children) return "/icon/open-folder.svg";
  if (children) return "/icon/sub-folder.svg";
  if (isEmptyFolder(node)) return "/icon/empty-folder.svg";
  return "/icon/folder.svg";
}

export function folderCount(node: FolderNode): string {
  if (node.ContentCount === -1) return "?";
  if (node.ContentCount === undefined || node.ContentCount === null) return "";
  return String(node.ContentCount);
}

// Depth first in list order: a node is tested before its children are searched.
export function findFolder(nodes: FolderNode[] | undefined, id: string): FolderNode | null {
  if (!Array.isArray(nodes)) return null;
  for (const node of nodes) {
    if (node.Id === id) return node;
    const found = findFolder(node.SubFolders, id);
    if (found) return found;
  }
  return null;
}

export const FOLDER_PANE = { start: 240, min: 150, max: 400 };
export const MESSAGE_PANE = { start: 450, min: 200, max: 800 };

export const clampWidth = (width: number, limits: { min: number; max: number }) =>
  Math.min(limits.max, Math.max(limits.min, width));

// The widths after the window shrank to `innerWidth`; a resize never widens a pane.
export function shrinkPanes(folder: number, message: number, innerWidth: number): { folder: number; message: number } {
  const available = innerWidth - 32;
  if (folder + message <= available - 200) return { folder, message };
  let nextFolder = folder;
  let nextMessage = message;
  if (folder > 250) nextFolder = Math.max(200, available - message - 200);
  if (message > 300) nextMessage = Math.max(250, available - folder - 200);
  return { folder: Math.min(folder, nextFolder), message: Math.min(message, nextMessage) };
}

export const STORAGE_EXPANDED = "explorer_expanded_folders";
export const STORAGE_FOLDER_ID = "explorer_selected_folder_id";
export const STORAGE_FILE_PATH = "explorer_selected_file_path";

export function readExpanded(): Set<string> {
  try {
    const text = localStorage.getItem(STORAGE_EXPANDED);
    if (text === null) return new Set();
    const ids = JSON.parse(text);
    return new Set(Array.isArray(ids) ? ids.filter((id) => typeof id === "string") : []);
  } catch (error) {
    console.error("Error loading expanded folders from localStorage:", error);
    return new Set();
  }
}

export function storeExpanded(ids: Set<string>) {
  try {
    localStorage.setItem(STORAGE_EXPANDED, JSON.stringify([...ids]));
  } catch (error) {
    console.error("Error saving expanded folders to localStorage:", error);
  }
}

export function storeSelectedFolder(folderId: string, filePath: string) {
  try {
    localStorage.setItem(STORAGE_FOLDER_ID, folderId);
    localStorage.setItem(STORAGE_FILE_PATH, filePath);
  } catch (error) {
    console.error("Error saving selected folder to localStorage:", error);
  }
}

// The folder whose load began last for this file, or null.
export function restoredFolder(nodes: FolderNode[] | undefined, filePath: string): FolderNode | null {
  try {
    const id = localStorage.getItem(STORAGE_FOLDER_ID);
    const path = localStorage.getItem(STORAGE_FILE_PATH);
    if (id === null || path !== filePath) return null;
    return findFolder(nodes, id);
  } catch (error) {
    console.error("Error restoring selected folder from localStorage:", error);
    return null;
  }
}

export function clearExplorerState() {
  try {
    localStorage.removeItem(STORAGE_EXPANDED);
    localStorage.removeItem(STORAGE_FOLDER_ID);
  } catch (error) {
    console.error("Error clearing explorer state:", error);
  }
}
