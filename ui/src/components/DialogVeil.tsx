import { useEffect, useRef, type ReactNode } from "react";

// The shared frame of the dialogs: a veil over the whole window with the panel
// centred. Only a press that both starts and ends on the veil itself closes: a drag
// from the panel (selecting text, say) let go over the veil does not, nor the reverse.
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
  // Where the last press began and ended: null when no press came before the click (a
  // click made by a script or an assistive tool, judged by its target alone).
  const press = useRef<{ down: boolean | null; up: boolean | null }>({ down: null, up: null });
  // Escape dismisses the dialog as a press on the veil does.
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        dismiss.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={label}
      data-dialog-veil=""
      className={`fixed inset-0 z-50 flex items-center justify-center bg-black/50 backdrop-blur-sm ${className}`}
      onPointerDown={(e) => {
        press.current = { down: e.target === e.currentTarget, up: null };
      }}
      onPointerUp={(e) => {
        press.current.up = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        const { down, up } = press.current;
        press.current = { down: null, up: null };
        if ((down ?? true) && (up ?? true) && e.target === e.currentTarget) onDismiss();
      }}
    >
      {children}
    </div>
  );
}
