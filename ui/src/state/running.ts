// The page's own long runs (a conversion run, a merge, a send run), kept here so that the
// close confirmation can name them also between two of their engine runs, when the native
// side has none going.
export type RunKind = "conversion" | "send" | "extraction" | "merge" | "validation";

const running = new Map<number, RunKind>();
let next = 1;

// Marks a run as going; the answer ends the mark (calling it twice is harmless).
export function markRunning(kind: RunKind): () => void {
  const id = next++;
  running.set(id, kind);
  return () => {
    running.delete(id);
  };
}

export function runningKinds(): RunKind[] {
  return [...new Set(running.values())];
}

const ORDER: RunKind[] = ["conversion", "send", "extraction", "merge", "validation"];
const LABELS: Record<RunKind, string> = {
  conversion: "a conversion",
  send: "a send to a mail service",
  extraction: "a folder load",
  merge: "a merge",
  validation: "an account check",
};

export const isRunKind = (value: unknown): value is RunKind => typeof value === "string" && (ORDER as string[]).includes(value);

// "Still running: a conversion and a send to a mail service. ..." for the kinds given.
export function runningText(kinds: RunKind[]): string | null {
  const named = ORDER.filter((k) => kinds.includes(k)).map((k) => LABELS[k]);
  if (named.length === 0) return null;
  const list = named.length === 1 ? named[0] : `${named.slice(0, -1).join(", ")} and ${named[named.length - 1]}`;
  const resumable = kinds.includes("conversion") ? " A conversion can be resumed at the next start." : "";
  return `Still running: ${list}. Closing stops ${named.length === 1 ? "it" : "them"}.${resumable}`;
}
