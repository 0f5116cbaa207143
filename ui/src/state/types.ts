import type { FolderNode, FolderTreeReply, MessageRecord } from "../native/types";

export type ScreenId = "add_pst" | "explorer" | "convert" | (string & {});

export type ImportedFileStatus = "validating" | "ready" | "error";

export interface ImportedFile {
  id: string;
  name: string;
  path: string;
  size: number | null;
  status: ImportedFileStatus;
  error: string | null;
  lastModified: number;
  folderTree: FolderTreeReply | null;
}

export interface ExportFilters {
  useDateFilter: boolean;
  dateRange: { start: string | null; end: string | null };
  useFolderFilter: boolean;
  folderName: string;
  sender: string;
  subject: string;
  hasAttachments: boolean | null;
  minSize: number | null;
  maxSize: number | null;
}

export interface ExportOptions {
  includeAttachments: boolean;
  removeDuplicateMessages: boolean;
  migrateWithoutAttachments: boolean;
  splitResultantPst: boolean;
  splitByFolder: boolean;
  maxPstSize: string;
  saveAttachmentsSeparately: boolean;
  createSinglePdfPerFolder: boolean;
  filenameTemplate: string;
}

export interface ExportSettings {
  format: string;
  outputPath: string;
  filters: ExportFilters;
  options: ExportOptions;
}

export interface AppState {
  currentScreen: ScreenId;
  pstFiles: ImportedFile[];
  selectedFile: ImportedFile | null;
  folderTree: FolderTreeReply | null;
  selectedFolder: FolderNode | null;
  messages: MessageRecord[];
  selectedMessage: MessageRecord | null;
  isLoading: boolean;
  error: string | null;
  exportSettings: ExportSettings;
}
