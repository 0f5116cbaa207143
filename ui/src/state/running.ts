// The page's own long runs (a conversion run, a merge, a send run), kept here so that the
// close confirmation can name them also between two of their engine runs, when the native
// side has none going.
import { lookupTranslation } from "../i18n/translations";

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

export const isRunKind = (value: unknown): value is RunKind => typeof value === "string" && (ORDER as string[]).includes(value);

// "Still running: a conversion and a send to a mail service. ..." for the kinds given, in
// the language `t` reads.
export function runningText(kinds: RunKind[], t: (key: string) => string = (key) => lookupTranslation("en", key)): string | null {
  const named = ORDER.filter((k) => kinds.includes(k)).map((k) => t(`close_confirmation.run_${k}`));
  if (named.length === 0) return null;
  const list = named.length === 1 ? named[0] : `${named.slice(0, -1).join(", ")}${t("close_confirmation.and_word")}${named[named.length - 1]}`;
  const parts = [
    t("close_confirmation.still_running").replace("{list}", () => list),
    t(named.length === 1 ? "close_confirmation.stops_it" : "close_confirmation.stops_them"),
  ];
  if (kinds.includes("conversion")) parts.push(t("close_confirmation.resumable"));
  return parts.join(" ");
}
