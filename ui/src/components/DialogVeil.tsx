import type { ReactNode } from "react";

// The shared frame of the dialogs: a veil over the whole window with the panel
// centred. A press on the veil itself closes; presses inside the panel do not count.
export function DialogVeil({
  onDismiss,
  children,
  className = "",
  label,
}: {
  onDismiss: () => void;
  children: ReactNode;
  className?: string;
  label?: string;
}) {
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={label}
      data-dialog-veil=""
      className={`fixed inset-0 z-50 flex items-center justify-center bg-black/50 backdrop-blur-sm ${className}`}
      onClick={(e) => {
        if (e.target === e.currentTarget) onDismiss();
      }}
    >
      {children}
    </div>
  );
}
