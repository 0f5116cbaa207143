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

const baseName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export async function downloadAttachment(
  filePath: string,
  messageId: string,
  index: number,
  fileName: string | undefined,
  notify: (text: string) => void = (text) => window.alert(text),
): Promise<void> {
  try {
    const reply = await extractAttachment(filePath, messageId, index);
    if (reply && hasErrorValue(reply.Error)) throw new Error(failureText(reply.Error));
    const bytes = base64ToBytes(reply?.Content ?? "");
    const type = downloadType(reply?.MediaType, fileName);
    const name = downloadName(fileName, reply ?? {}, index);
    const written = await saveDownload(bytes, name, type);
    notify(`Attachment downloaded successfully: ${written ? baseName(written) : name}`);
  } catch (error) {
    console.error("Error downloading attachment:", error);
    const message = error instanceof Error ? error.message : failureText(error);
    notify(`Error downloading attachment: ${message || "Unknown error"}`);
  }
}

export async function copyAttachment(
  preview: AttachmentReply,
  notify: (text: string) => void = (text) => window.alert(text),
): Promise<void> {
  let bytes: Uint8Array;
  let name: string;
  let type: string;
  try {
    bytes = base64ToBytes(preview.Content ?? "");
    name = preview.FileName || "attachment";
    type = preview.MediaType ?? "";
  } catch (error) {
    console.error("Error copying file:", error);
    notify("Error copying file to clipboard. Try downloading instead.");
    return;
  }
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard && typeof clipboard.write === "function" && typeof ClipboardItem !== "undefined") {
    try {
      const file = new File([bytes as BlobPart], name, { type });
      await clipboard.write([new ClipboardItem({ [type || "application/octet-stream"]: file })]);
      notify("File copied to clipboard.");
    } catch (error) {
      console.error("Failed to copy file to clipboard:", error);
      notify("Failed to copy file to clipboard. Try downloading instead.");
    }
    return;
  }
  notify("Clipboard API not supported. Downloading file instead.");
  try {
    await saveDownload(bytes, name, type);
  } catch (error) {
    console.error("Error copying file:", error);
    notify("Error copying file to clipboard. Try downloading instead.");
  }
}
