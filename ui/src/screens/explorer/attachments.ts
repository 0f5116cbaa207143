// Attachment kinds, download types and names, and byte decoding.
import type { AttachmentReply } from "../../native/types";

export const ATTACHMENT_MIME_TYPES: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  bmp: "image/bmp",
  txt: "text/plain",
  pdf: "application/pdf",
  doc: "application/msword",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  xls: "application/vnd.ms-excel",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  ppt: "application/vnd.ms-powerpoint",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  csv: "text/csv",
};

export type PreviewKind = "picture" | "text" | "pdf" | "word" | "other";

export function previewKind(mediaType: string | undefined, fileName: string | undefined): PreviewKind {
  const type = mediaType ?? "";
  const name = (fileName ?? "").toLowerCase();
  const endsWith = (...exts: string[]) => exts.some((ext) => name.endsWith(ext));
  if (type.startsWith("image/") || endsWith(".png", ".jpg", ".jpeg", ".gif", ".bmp")) return "picture";
  if (type === "text/plain" || type === "text/csv" || endsWith(".txt", ".csv")) return "text";
  if (type === "application/pdf" || endsWith(".pdf")) return "pdf";
  if (endsWith(".doc", ".docx")) return "word";
  return "other";
}

export const pictureUrl = (mediaType: string | undefined, content: string) =>
  `data:${mediaType || "image/*"};base64,${content}`;

// Standard Base64 into bytes; throws on text that is not Base64.
export function base64ToBytes(content: string): Uint8Array {
  const binary = atob(content);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The text of Base64 content in its declared charset: UTF-8 when none is declared or the
// name is unknown, invalid bytes as U+FFFD; null when the content is not Base64.
export function decodeText(content: string | undefined, charset: string | undefined): string | null {
  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(content ?? "");
  } catch {
    return null;
  }
  let decoder: TextDecoder;
  try {
    decoder = new TextDecoder(charset && charset.trim() ? charset.trim() : "utf-8");
  } catch {
    decoder = new TextDecoder("utf-8");
  }
  return decoder.decode(bytes);
}

export function downloadType(replyType: string | undefined, givenName: string | undefined): string {
  const type = replyType || "application/octet-stream";
  if (type !== "application/octet-stream" || !givenName) return type;
  const lowered = givenName.toLowerCase();
  const dot = lowered.lastIndexOf(".");
  const ext = dot >= 0 ? lowered.slice(dot + 1) : lowered;
  return Object.prototype.hasOwnProperty.call(ATTACHMENT_MIME_TYPES, ext) ? ATTACHMENT_MIME_TYPES[ext] : type;
}

export const downloadName = (givenName: string | undefined, reply: AttachmentReply, index: number) =>
  givenName || reply.FileName || `attachment_${index}`;

export const chipName = (fileName: string | undefined, index: number) => fileName || `attachment_${index}`;
