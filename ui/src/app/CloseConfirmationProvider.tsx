import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { listen } from "../native/shell";
import { cancelCloseApp, confirmCloseApp } from "../native/system";
import { isRunKind, runningKinds, type RunKind } from "../state/running";

export interface CloseConfirmationValue {
  showCloseModal: boolean;
  handleConfirmClose: () => void;
  handleCancelClose: () => void;
  // What closing would stop: the native side's operations and the page's own runs.
  runningOperations: RunKind[];
}

const CloseConfirmationContext = createContext<CloseConfirmationValue | null>(null);

export function CloseConfirmationProvider({ children }: { children: ReactNode }) {
  const [showCloseModal, setShowCloseModal] = useState(false);
  const [runningOperations, setRunning] = useState<RunKind[]>([]);

  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    listen<{ runningOperations?: unknown }>("show-close-confirmation", ({ payload }) => {
      console.log("Close confirmation requested");
      const native = Array.isArray(payload?.runningOperations) ? payload.runningOperations.filter(isRunKind) : [];
      setRunning([...new Set([...native, ...runningKinds()])]);
      setShowCloseModal(true);
    }).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
      (error) => console.error("Failed to listen for close requests:", error),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const handleConfirmClose = useCallback(() => {
    console.log("Confirming app close");
    confirmCloseApp().catch((error) => console.error("Failed to close app:", error));
  }, []);

  const handleCancelClose = useCallback(() => {
    console.log("Cancelling app close");
    setShowCloseModal(false);
    cancelCloseApp().catch((error) => console.error("Failed to cancel close:", error));
  }, []);

  const value = useMemo(
    () => ({ showCloseModal, handleConfirmClose, handleCancelClose, runningOperations }),
    [showCloseModal, handleConfirmClose, handleCancelClose, runningOperations],
  );
  return <CloseConfirmationContext.Provider value={value}>{children}</CloseConfirmationContext.Provider>;
}

export function useCloseConfirmation(): CloseConfirmationValue {
  const value = useContext(CloseConfirmationContext);
  if (!value) throw new Error("useCloseConfirmation must be used within a CloseConfirmationProvider");
  return value;
}
