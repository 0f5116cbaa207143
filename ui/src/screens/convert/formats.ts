// Target formats and the pure rules of an export run: flags, the merge rule, names, dates.
import { isMailboxPath } from "../../state/mailboxName";
import type { ExportSettings, ImportedFile } from "../../state/types";

export interface ExportFormat {
  id: string;
  name: string;
  extension: string;
  iconPath: string;
}

export const EXPORT_FORMATS: ExportFormat[] = [
  { id: "pst", name: "PST", extension: ".pst", iconPath: "/icon/pst.svg" },
  { id: "eml", name: "EML", extension: ".eml", iconPath: "/icon/eml.svg" },
  { id: "emlx", name: "EMLX", extension: ".emlx", iconPath: "/icon/emlx.svg" },
  { id: "mbox", name: "MBOX", extension: ".mbox", iconPath: "/icon/mbox.svg" },
  { id: "msg", name: "MSG", extension: ".msg", iconPath: "/icon/msg.svg" },
  { id: "pdf", name: "PDF", extension: ".pdf", iconPath: "/icon/pdf.svg" },
  { id: "csv", name: "CSV", extension: ".csv", iconPath: "/icon/csv.svg" },
  { id: "html", name: "HTML", extension: ".html", iconPath: "/icon/html.svg" },
];

export const FORMAT_CODES: Record<string, string> = {
  pst: "PST",
  eml: "EML",
  msg: "MSG",
  pdf: "PDF",
  mbox: "MBOX",
  csv: "CSV",
  vcard: "VCARD",
  ics: "ICS",
  html: "HTML",
  txt: "TXT",
  png: "PNG",
};

export function formatCode(id: string): string {
  const key = id.trim().toLowerCase();
  return (FORMAT_CODES[key] ?? id.toUpperCase()).trim();
}

export interface ConvertOptions {
  includeAttachments: boolean;
  removeDuplicateMessages: boolean;
  migrateWithoutAttachments: boolean;
  splitResultantPst: boolean;
  maxPstSize: string | number;
  splitByFolder: boolean;
  saveAttachmentsSeparately: boolean;
  createSinglePdfPerFolder: boolean;
  dateFilterEnabled: boolean;
  startDate: string | null;
  endDate: string | null;
  folderFilterEnabled: boolean;
  folderName: string;
  resume: boolean;
}

export function buildConvertOptions(settings: ExportSettings, resume: boolean): ConvertOptions {
  const { options, filters } = settings;
  return {
    includeAttachments: options.includeAttachments,
    removeDuplicateMessages: options.removeDuplicateMessages,
    migrateWithoutAttachments: options.migrateWithoutAttachments,
    splitResultantPst: options.splitResultantPst,
    maxPstSize: options.maxPstSize,
    splitByFolder: options.splitByFolder,
    saveAttachmentsSeparately: options.saveAttachmentsSeparately,
    createSinglePdfPerFolder: options.createSinglePdfPerFolder,
    dateFilterEnabled: Boolean(filters.useDateFilter),
    startDate: filters.dateRange.start,
    endDate: filters.dateRange.end,
    folderFilterEnabled: Boolean(filters.useFolderFilter),
    folderName: filters.folderName,
    resume,
  };
}

// The number field: leading digits as a whole number, else the empty text.
export function parseMaxSize(text: string): string | number {
  const digits = /^\s*(\d+)/.exec(text);
  return digits ? parseInt(digits[1], 10) : "";
}

const MERGEABLE = [".mbox", ".mbx", ".mb", ".mail", ".mailbox"];

// Two or more MBOX files to MBOX are merged into one.
export function shouldMerge(code: string, files: ImportedFile[]): boolean {
  return code === "MBOX" && files.length >= 2 && files.every((f) => isMailboxPath(f.path, MERGEABLE));
}

export function mergedFileName(now = new Date()): string {
  return `merged_${now.toISOString().replace(/[:.]/g, "-").slice(0, 19)}.mbox`;
}

export const mergedFilePath = (outputPath: string, name: string) => `${outputPath}/${name}`.replace(/\\/g, "/");

export function lastPathPart(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

// Both dates set and the start after the end; equal dates pass.
export function dateRangeInvalid(settings: ExportSettings): boolean {
  const { useDateFilter, dateRange } = settings.filters;
  if (!useDateFilter || !dateRange.start || !dateRange.end) return false;
  return new Date(dateRange.start).getTime() > new Date(dateRange.end).getTime();
}

export const readyFiles = (files: ImportedFile[]) => files.filter((f) => f.status === "ready");
