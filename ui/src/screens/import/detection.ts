// Pure rules of the detection panel: filter, selection, progress, resizing.
import type { PstFileInfo } from "../../native/types";

export function filterFound(files: PstFileInfo[], searchText: string): PstFileInfo[] {
  if (searchText === "") return files;
  const needle = searchText.toLowerCase();
  return files.filter((f) => f.name.toLowerCase().includes(needle) || f.path.toLowerCase().includes(needle));
}

export const toggleSelection = (selected: string[], path: string): string[] =>
  selected.includes(path) ? selected.filter((p) => p !== path) : [...selected, path];

// Whole percent, halves upwards.
export const scanPercent = (current: number, total: number): number =>
  total > 0 ? Math.floor((current / total) * 100 + 0.5) : 0;

export const MIN_LIST_HEIGHT = 100;
export const MAX_LIST_HEIGHT = 600;

export const resizedHeight = (startHeight: number, startY: number, y: number): number =>
  Math.min(MAX_LIST_HEIGHT, Math.max(MIN_LIST_HEIGHT, startHeight + (y - startY)));

// The ticked files in the order they were ticked; a path no longer found is passed over.
export function selectedFiles(found: PstFileInfo[], selected: string[]): PstFileInfo[] {
  const byPath = new Map(found.map((f) => [f.path, f]));
  return selected.flatMap((p) => {
    const f = byPath.get(p);
    return f ? [f] : [];
  });
}
