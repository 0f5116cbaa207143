// The engine's replies as the interface reads them; the native side passes them on unchanged.

export interface FolderNode {
  Id: string;
  DisplayName: string;
  ContentCount: number;
  SubFolders: FolderNode[];
  HasSubFolders: boolean;
}

export interface FolderTreeReply {
  Folders?: FolderNode[];
  // The mailbox file's size in bytes and its modification time (seconds).
  FileSize?: number;
  LastModified?: number;
  error?: unknown;
  Error?: unknown;
  [key: string]: unknown;
}

export interface AttachmentInfo {
  Id: string;
  FileName: string;
  Size: number;
}

export interface MessageRecord {
  Id: string;
  Subject: string;
  From: string;
  To: string;
  // Present when the message has a Cc header.
  Cc?: string;
  Date: string;
  Size: number;
  HasAttachments: boolean;
  Attachments: AttachmentInfo[];
  Body: string;
  Preview: string;
  // Set on records sent without their body; the body is asked for when the message is opened.
  BodyOmitted?: boolean;
  [key: string]: unknown;
}

export interface MessageReply {
  Message?: MessageRecord;
  Success?: boolean;
  error?: unknown;
  Error?: unknown;
  [key: string]: unknown;
}

export interface FolderMessagesReply {
  Messages?: MessageRecord[];
  TotalMessages?: number;
  error?: unknown;
  Error?: unknown;
  [key: string]: unknown;
}

export interface AttachmentReply {
  // A text part's declared charset; absent means UTF-8.
  Charset?: string;
  Content?: string;
  MediaType?: string;
  FileName?: string;
  Size?: number;
  error?: unknown;
  Error?: unknown;
  [key: string]: unknown;
}

export interface ConvertReply {
  Success?: boolean;
  PartialSuccess?: boolean;
  ConvertedFiles?: unknown[];
  HasErrors?: boolean;
  Errors?: string[];
  TotalConverted?: number;
  TotalExported?: number;
  Message?: string;
  error?: unknown;
  Error?: unknown;
  [key: string]: unknown;
}

export interface SendReply {
  SentCount?: number;
  sentCount?: number;
  TotalCount?: number;
  totalCount?: number;
  Errors?: string[];
  errors?: string[];
  error?: unknown;
  Error?: unknown;
  [key: string]: unknown;
}

export interface ValidateReply {
  Success?: boolean;
  success?: boolean;
  Error?: unknown;
  error?: unknown;
  ProfilePath?: string;
  profilePath?: string;
  [key: string]: unknown;
}

// One mailbox file found by the detection or a folder scan.
export interface PstFileInfo {
  name: string;
  path: string;
  size: number;
  last_modified: number;
}

export interface ProgressPayload {
  current?: number;
  total?: number;
  message?: string;
}

export interface ConvertProgressPayload extends ProgressPayload {
  conversionId: string;
}

export interface SendStartedPayload {
  sendId?: string;
  filePath?: string;
  emailService?: string;
  pauseFile?: string;
  logFilePath?: string;
}

export interface SendProgressPayload extends ProgressPayload {
  sendId?: string;
}

export interface ProgressDetail {
  current: number;
  total: number;
  message: string | undefined;
}

export type ProgressCallback = (percent: number, detail: ProgressDetail) => void;
