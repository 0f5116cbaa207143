// The words and the bar of a conversion's progress line.
import type { ConversionProgress } from "./useFileExport";

export interface ProgressView {
  title: string;
  counter: string;
  percent: number | null; // the bar's filled share; null for the indeterminate fill
}

export function progressView(p: ConversionProgress): ProgressView {
  return {
    title: `Converting ${p.file}...`,
    counter: p.total > 0 ? `${p.current} of ${p.total}` : `${p.current} items`,
    percent: p.total > 0 ? Math.min(100, (p.current / p.total) * 100) : null,
  };
}
