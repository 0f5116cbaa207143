import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { listen } from "../native/shell";
import { cancelCloseApp, confirmCloseApp } from "../native/system";

export interface CloseConfirmationValue {
  showCloseModal: boolean;
  handleConfirmClose: () => void;
  handleCancelClose: () => void;
}

const CloseConfirmationContext = createContext<CloseConfirmationValue | null>(null);

export function CloseConfirmationProvider({ children }: { children: ReactNode }) {
  const [showCloseModal, setShowCloseModal] = useState(false);

  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    listen("show-close-confirmation", () => {
      console.log("Close confirmation requested");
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
    () => ({ showCloseModal, handleConfirmClose, handleCancelClose }),
    [showCloseModal, handleConfirmClose, handleCancelClose],
  );
  return <CloseConfirmationContext.Provider value={value}>{children}</CloseConfirmationContext.Provider>;
}

export function useCloseConfirmation(): CloseConfirmationValue {
  const value = useContext(CloseConfirmationContext);
  if (!value) throw new Error("useCloseConfirmation must be used within a CloseConfirmationProvider");
  return value;
}
