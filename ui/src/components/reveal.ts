import { useEffect, useRef } from "react";

// Brings an outcome that appears below the fold of its scrolling column into view when it
// appears, so the result of what the user started is seen without looking for it.
export function useRevealWhen<T extends HTMLElement>(shown: boolean) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (shown) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [shown]);
  return ref;
}
