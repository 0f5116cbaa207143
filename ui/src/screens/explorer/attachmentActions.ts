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

// Every download asks the engine again; the alert comes once the shell has written the file.
export async function downloadAttachment(filePath: string, messageId: string, index: number, fileName: string | undefined): Promise<void> {
  try {
    const reply = await extractAttachment(filePath, messageId, index);
    if (reply && hasErrorValue(reply.Error)) throw new Error(failureText(reply.Error));
    const bytes = base64ToBytes(reply?.Content ?? "");
    const type = downloadType(reply?.MediaType, fileName);
    const name = downloadName(fileName, reply ?? {}, index);
    await saveDownload(bytes, name, type);
    alert(`Attachment downloaded successfully: ${name}`);
  } catch (error) {
    console.error("Error downloading attachment:", error);
    const message = error instanceof Error ? error.message : failureText(error);
    alert(`Error downloading attachment: ${message || "Unknown error"}`);
  }
}

export async function copyAttachment(preview: AttachmentReply): Promise<void> {
  try {
    const bytes = base64ToBytes(preview.Content ?? "");
    const name = preview.FileName || "attachment";
    const type = preview.MediaType ?? "";
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (clipboard && typeof clipboard.write === "function" && typeof ClipboardItem !== "undefined") {
      try {
        const file = new File([bytes as BlobPart], name, { type });
        await clipboard.write([new ClipboardItem({ [type]: file })]);
        alert("File copied to clipboard.");
      } catch (error) {
        console.error("Failed to copy file to clipboard:", error);
        alert("Failed to copy file to clipboard. Try downloading instead.");
      }
      return;
    }
    alert("Clipboard API not supported. Downloading file instead.");
    await saveDownload(bytes, name, type);
  } catch (error) {
    console.error("Error copying file:", error);
    alert("Error copying file to clipboard. Try downloading instead.");
  }
}
