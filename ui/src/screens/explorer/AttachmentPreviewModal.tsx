// The attachment's bytes shown as a picture or text, or a tile where no preview exists.
import { Download, X } from "lucide-react";
import { useState } from "react";
import { useLanguage } from "../../i18n";
import { formatFileSize } from "../../native";
import type { AttachmentPreview } from "./attachmentActions";
import { decodeText, pictureUrl, previewKind } from "./attachments";
import { Spinner } from "./Spinner";

interface Props {
  preview: AttachmentPreview | null;
  isDark: boolean;
  onClose: () => void;
  onDownload: (messageId: string, index: number, fileName: string | undefined) => void;
  onCopy: () => void;
}

const ALWAYS_LIGHT = { filter: "invert(1) brightness(2)" };

function Tile({ icon, iconStyle, iconClass = "", title, text }: { icon: string; iconStyle?: object; iconClass?: string; title: string; text: string }) {
  return (
    <div className="flex flex-col items-center gap-2 rounded bg-gray-100 p-6 text-center dark:bg-gray-700">
      <img src={icon} alt="" className={`h-12 w-12 ${iconClass}`} style={iconStyle} />
      <p className="max-w-full truncate font-medium text-gray-800 dark:text-gray-100">{title}</p>
      <p className="text-sm text-gray-500 dark:text-gray-300">{text}</p>
    </div>
  );
}

function Picture({ src, failedText }: { src: string; failedText: string }) {
  const [failed, setFailed] = useState(false);
  if (failed)
    return (
      <div className="flex flex-col items-center gap-2 rounded bg-gray-400 p-6 dark:bg-gray-600">
        <img src="/icon/attachments.svg" alt="" className="h-12 w-12" style={ALWAYS_LIGHT} />
        <p className="text-sm text-white">{failedText}</p>
      </div>
    );
  return <img src={src} alt="" className="mx-auto max-h-64 max-w-full object-contain" onError={() => setFailed(true)} />;
}

export function AttachmentPreviewModal({ preview, isDark, onClose, onDownload, onCopy }: Props) {
  const { t } = useLanguage();
  const clip = isDark ? ALWAYS_LIGHT : undefined;
  let body;
  if (!preview) {
    body = (
      <div className="flex items-center justify-center gap-2 p-8 text-sm text-gray-600 dark:text-gray-300">
        <Spinner size={16} />
        <span>{t("explorer_screen.loading_attachment")}</span>
      </div>
    );
  } else if (preview.Error !== undefined) {
    body = (
      <div className="flex flex-col items-center gap-3 p-6 text-center">
        <p className="font-medium text-red-600 dark:text-red-400">{t("explorer_screen.error_previewing_attachment")}</p>
        <p className="text-sm text-red-600 dark:text-red-400" data-testid="preview-error">{preview.Error}</p>
        <button
          type="button"
          onClick={() => onDownload(preview.MessageId, preview.Index, undefined)}
          className="flex items-center gap-2 rounded border border-gray-300 px-3 py-1.5 text-sm text-gray-800 hover:bg-gray-50 dark:border-gray-600 dark:text-gray-100 dark:hover:bg-gray-700"
        >
          <Download size={16} />
          {t("explorer_screen.download_anyway")}
        </button>
      </div>
    );
  } else {
    const kind = previewKind(preview.MediaType, preview.FileName);
    let area;
    if (kind === "picture") {
      area = (
        <div className="flex flex-col items-center gap-1">
          <Picture
            key={`${preview.MessageId}#${preview.Index}`}
            src={pictureUrl(preview.MediaType, preview.Content ?? "")}
            failedText={t("explorer_screen.image_failed_to_load")}
          />
          <p className="text-xs text-gray-500 dark:text-gray-400">{t("explorer_screen.image_preview")}</p>
        </div>
      );
    } else if (kind === "text") {
      area = (
        <div className="flex flex-col gap-1">
          <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words rounded bg-gray-50 p-2 text-xs text-gray-800 dark:bg-gray-900 dark:text-gray-200" data-testid="text-preview">
            {decodeText(preview.Content, typeof preview.Charset === "string" ? preview.Charset : undefined) ?? ""}
          </pre>
          <p className="text-center text-xs text-gray-500 dark:text-gray-400">{t("explorer_screen.text_preview")}</p>
        </div>
      );
    } else if (kind === "pdf") {
      area = <Tile icon="/icon/pdf.svg" title={t("explorer_screen.pdf_document")} text={t("explorer_screen.preview_not_available_download")} />;
    } else if (kind === "word") {
      // The file icon is drawn white; on the light tile it is drawn dark.
      area = <Tile icon="/icon/file.svg" iconClass="invert dark:invert-0" title={t("explorer_screen.word_document")} text={t("explorer_screen.preview_not_available_download")} />;
    } else {
      area = (
        <Tile
          icon="/icon/attachments.svg"
          iconStyle={clip}
          title={preview.FileName ?? ""}
          text={t("explorer_screen.preview_not_available_file_type")}
        />
      );
    }
    body = (
      <div className="flex flex-col gap-3 p-4">
        <div className="min-w-0 text-sm text-gray-700 dark:text-gray-200">
          <p className="truncate font-medium text-gray-900 dark:text-gray-100">{preview.FileName}</p>
          <p>{`Size: ${formatFileSize(preview.Size ?? 0)}`}</p>
          <p>{`Type: ${preview.MediaType ?? ""}`}</p>
        </div>
        {area}
        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={onCopy}
            className="rounded border border-gray-300 px-3 py-1.5 text-sm text-gray-800 hover:bg-gray-50 dark:border-gray-600 dark:text-gray-100 dark:hover:bg-gray-700"
          >
            {t("explorer_screen.copy_file")}
          </button>
          <button
            type="button"
            onClick={() => onDownload(preview.MessageId, preview.Index, preview.FileName)}
            className="flex items-center gap-2 rounded bg-blue-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-blue-700"
          >
            <Download size={16} />
            {t("explorer_screen.download")}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50" data-testid="attachment-modal">
      <div role="dialog" aria-modal="true" className="max-h-[90vh] min-w-[20rem] max-w-[90vw] overflow-auto rounded-lg border border-gray-200 bg-white shadow-xl dark:border-gray-700 dark:bg-gray-800">
        <div className="flex items-center justify-between border-b border-gray-200 px-4 py-2 dark:border-gray-700">
          <h2 className="font-semibold text-gray-900 dark:text-gray-100">{t("explorer_screen.attachment_preview")}</h2>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-700">
            <X size={16} />
          </button>
        </div>
        {body}
      </div>
    </div>
  );
}
