// The window's file-drag events as the shell reports them.
import { listen, type UnlistenFn } from "./shell";

export interface DropPayload {
  paths?: string[];
  position?: { x: number; y: number };
}

export interface DragDropHandlers {
  onOver: () => void;
  onLeave: () => void;
  onDrop: (payload: DropPayload) => void;
}

// Registers the three listeners; the function it resolves with removes them all.
export async function listenDragDrop(handlers: DragDropHandlers): Promise<UnlistenFn> {
  const removers: UnlistenFn[] = [];
  const removeAll = () => removers.forEach((u) => u());
  try {
    removers.push(await listen("shell://drag-over", () => handlers.onOver()));
    removers.push(await listen("shell://drag-leave", () => handlers.onLeave()));
    removers.push(await listen<DropPayload>("shell://drag-drop", (e) => handlers.onDrop(e.payload ?? {})));
  } catch (error) {
    removeAll();
    throw error;
  }
  return removeAll;
}
