// The words of a run's progress: one state for the title, the counter and the bar.
import { fillPlaceholders as fill } from "../../i18n/translations";
import type { ConversionProgress } from "./useFileExport";

type T = (key: string) => string;

export interface ProgressView {
  title: string;
  counter: string | null; // "120 of 1300", "120 processed" while the total is counted, null before any
  percent: number | null; // the bar's share; null for an indeterminate bar
  pace: string | null; // rate and time left, on long runs
}


// A duration of whole seconds as "1 h 05 min", "4 min 20 s" or "35 s".
export function shortDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h} h ${String(m).padStart(2, "0")} min`;
  if (m > 0) return `${m} min ${String(s % 60).padStart(2, "0")} s`;
  return `${s} s`;
}

// Rate and time left are shown once a file has run this long, when they mean something.
export const PACE_AFTER_MS = 5000;

export function progressView(p: ConversionProgress, paused: boolean, t: T, number: (n: number) => string, now = Date.now()): ProgressView {
  let title: string;
  switch (p.kind) {
    case "merge":
      title = fill(t("conversion_screen.progress_merging_into"), { count: number(p.count ?? 0), file: p.file });
      break;
    case "file":
      title =
        (p.count ?? 1) > 1
          ? fill(t("conversion_screen.progress_converting_of"), { file: p.file, index: number(p.index ?? 1), count: number(p.count ?? 1) })
          : fill(t("conversion_screen.progress_converting"), { file: p.file });
      break;
    case "resume":
      title = t("conversion_screen.progress_resuming");
      break;
    case "done":
      title = t("conversion_screen.progress_completed");
      break;
    default:
      title = t("conversion_screen.progress_starting");
  }
  if (paused) title = `${t("conversion_screen.progress_paused")} · ${title}`;
  const known = p.total > 0;
  const current = known ? Math.min(p.current, p.total) : p.current;
  // While the mailbox is still being counted, the messages done so far.
  const counter = known
    ? fill(t("conversion_screen.progress_count"), { current: number(current), total: number(p.total) })
    : current > 0
      ? fill(t("conversion_screen.progress_count_so_far"), { current: number(current) })
      : null;
  const percent = known ? Math.min(100, (current / p.total) * 100) : null;
  let pace: string | null = null;
  if (!paused && known && p.since !== undefined && now - p.since >= PACE_AFTER_MS && current > 0 && current < p.total) {
    const rate = current / ((now - p.since) / 1000);
    pace = fill(t("conversion_screen.progress_pace"), {
      rate: number(Math.round(rate)),
      left: shortDuration((p.total - current) / rate),
    });
  }
  return { title, counter, percent, pace };
}
