import type { ReactNode } from "react";
import { DialogVeil } from "./DialogVeil";

// The panel that the Help and About dialogs share: head, scrolling body, foot with one button.
export function ModalPanel({
  label,
  onClose,
  head,
  children,
  button,
}: {
  label: string;
  onClose: () => void;
  head: ReactNode;
  children: ReactNode;
  button: string;
}) {
  return (
    <DialogVeil onDismiss={onClose} label={label} className="px-4">
      <div className="flex max-h-[90vh] w-full max-w-3xl flex-col overflow-hidden rounded-2xl border border-gray-200/70 bg-white/95 shadow-dialog dark:border-gray-700/60 dark:bg-gray-900/90">
        {head}
        {children}
        <div className="flex justify-end border-t border-gray-200 px-6 py-4 dark:border-gray-700">
          <button
            type="button"
            onClick={onClose}
            className="rounded-lg bg-blue-600 px-6 py-2 text-sm font-medium text-white transition-colors hover:bg-blue-700"
          >
            {button}
          </button>
        </div>
      </div>
    </DialogVeil>
  );
}
