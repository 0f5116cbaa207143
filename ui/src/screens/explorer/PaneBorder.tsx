// A border between two panes that resizes the one before it.
import type { PointerEvent as ReactPointerEvent } from "react";

export function PaneBorder({ onPress, label }: { onPress: (event: ReactPointerEvent) => void; label: string }) {
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      onPointerDown={onPress}
      className="group relative flex w-1 shrink-0 cursor-col-resize items-center justify-center bg-gray-200 hover:bg-blue-400 dark:bg-gray-700 dark:hover:bg-blue-500"
    >
      <span className="h-8 w-1 rounded bg-gray-400 group-hover:bg-blue-600 dark:bg-gray-500" />
    </div>
  );
}
