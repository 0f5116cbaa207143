// Fetching, saving and copying attachments of the current file.
import { extractAttachment, failureText, hasErrorValue, saveDownload } from "../../native";
import type { AttachmentReply } from "../../native/types";
import { base64ToBytes, downloadName, downloadType } from "./attachments";

export type AttachmentPreview =
  | (AttachmentReply & { MessageId: string; Index: number; Error?: undefined })
  | { Error: string; MessageId: string; Index: number };

export async function fetchPreview(filePath: string, messageId: string, index: number): Promise<AttachmentPreview> {
  try {
    const reply = await extractAttachment(filePath, messageId, index);
    if (reply && hasErrorValue(reply.Error)) throw new Error(failureText(reply.Error));
    return { ...reply, Error: undefined, MessageId: messageId, Index: index };
  } catch (error) {
    console.error("Error previewing attachment:", error);
    return { Error: failureText(error) || "Failed to preview attachment", MessageId: messageId, Index: index };
  }
}

// What an attachment action tells the user: a saved file (its path, to name its folder and
// open it), or a text by its string-table key with a detail.
export type ActionNotice =
  | { kind: "saved"; path: string; name: string }
  | { kind: "error" | "info"; key: string; detail?: string };

const baseName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export async function downloadAttachment(
  filePath: string,
  messageId: string,
  index: number,
  fileName: string | undefined,
  notify: (notice: ActionNotice) => void,
): Promise<void> {
  try {
    const reply = await extractAttachment(filePath, messageId, index);
    if (reply && hasErrorValue(reply.Error)) throw new Error(failureText(reply.Error));
    const bytes = base64ToBytes(reply?.Content ?? "");
    const type = downloadType(reply?.MediaType, fileName);
    const name = downloadName(fileName, reply ?? {}, index);
    const written = await saveDownload(bytes, name, type);
    notify({ kind: "saved", path: written, name: written ? baseName(written) : name });
  } catch (error) {
    console.error("Error downloading attachment:", error);
    const message = error instanceof Error ? error.message : failureText(error);
    notify({ kind: "error", key: "explorer_screen.download_failed", detail: message || undefined });
  }
}

export async function copyAttachment(preview: AttachmentReply, notify: (notice: ActionNotice) => void): Promise<void> {
  let bytes: Uint8Array;
  let name: string;
  let type: string;
  try {
    bytes = base64ToBytes(preview.Content ?? "");
    name = preview.FileName || "attachment";
    type = preview.MediaType ?? "";
  } catch (error) {
    console.error("Error copying file:", error);
    notify({ kind: "error", key: "explorer_screen.copy_failed" });
    return;
  }
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard && typeof clipboard.write === "function" && typeof ClipboardItem !== "undefined") {
    try {
      const file = new File([bytes as BlobPart], name, { type });
      await clipboard.write([new ClipboardItem({ [type || "application/octet-stream"]: file })]);
      notify({ kind: "info", key: "explorer_screen.copied" });
    } catch (error) {
      console.error("Failed to copy file to clipboard:", error);
      notify({ kind: "error", key: "explorer_screen.copy_failed" });
    }
    return;
  }
  // Without a clipboard for files the file is saved instead, and the notice says where.
  try {
    const written = await saveDownload(bytes, name, type);
    notify({ kind: "saved", path: written, name: written ? baseName(written) : name });
  } catch (error) {
    console.error("Error copying file:", error);
    notify({ kind: "error", key: "explorer_screen.copy_failed" });
  }
}
