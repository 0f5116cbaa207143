// The message picked in the list: title, facts, attachments and content.
import { ChevronDown, ChevronRight, Hash } from "lucide-react";
import type { ReactNode } from "react";
import { useLanguage } from "../../i18n";
import { formatFileSize } from "../../native";
import type { FolderNode, MessageRecord } from "../../native/types";
import { chipName } from "./attachments";
import { formatMessageDate } from "./messages";
import { MailBody } from "./MailBody";
import { Spinner } from "./Spinner";

interface Props {
  message: MessageRecord | null;
  folder: FolderNode | null;
  isDark: boolean;
  attachmentsOpen: boolean;
  onToggleAttachments: () => void;
  onChip: (messageId: string, index: number) => void;
  bodyState: "ready" | "loading" | { error: string };
  children?: ReactNode;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

function Fact({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <span className="flex items-center gap-1">
      {icon}
      {children}
    </span>
  );
}

export function MessageViewPane({ message, folder, isDark, attachmentsOpen, onToggleAttachments, onChip, bodyState, children }: Props) {
  const { t } = useLanguage();
  if (!message) {
    return (
      <section className="flex min-w-0 flex-1 flex-col items-center justify-center gap-2 bg-white p-6 text-center dark:bg-gray-900" data-testid="message-view-pane">
        <img src="/icon/file.svg" alt="" className="h-10 w-10 opacity-70 invert dark:invert-0" />
        <h3 className="font-medium text-gray-700 dark:text-gray-200">{t("explorer_screen.no_message_selected")}</h3>
        <p className="text-sm text-gray-500 dark:text-gray-400">{t("explorer_screen.select_message_to_view")}</p>
      </section>
    );
  }
  const clip = isDark ? { filter: "invert(1) brightness(2)" } : undefined;
  const attachments = Array.isArray(message.Attachments) ? message.Attachments : [];
  const id = typeof message.Id === "string" ? message.Id : "";
  return (
    <section className="flex min-w-0 flex-1 flex-col overflow-y-auto bg-white p-4 dark:bg-gray-900" data-testid="message-view-pane">
      <h2 className="break-words text-lg font-semibold text-gray-900 dark:text-gray-100" data-testid="message-title">
        {message.Subject || t("explorer_screen.no_subject")}
      </h2>
      <div className="mt-1 flex flex-wrap items-center gap-x-4 gap-y-1 text-xs text-gray-500 dark:text-gray-400" data-testid="message-facts">
        <Fact icon={<img src="/icon/file.svg" alt="" className="h-3 w-3 opacity-70 invert dark:invert-0" />}>
          <span data-testid="fact-from">{text(message.From) || t("explorer_screen.unknown")}</span>
        </Fact>
        <Fact icon={<img src="/icon/calender.svg" alt="" className="h-3 w-3" />}>
          <span data-testid="fact-date">{formatMessageDate(message.Date, t("explorer_screen.unknown"))}</span>
        </Fact>
        <Fact icon={<Hash size={12} />}>{`${id.slice(0, 8)}...`}</Fact>
        {message.HasAttachments === true && (
          <Fact icon={<img src="/icon/attachments.svg" alt="" className="h-3 w-3" style={clip} />}>
            <span data-testid="fact-attachments">{t("explorer_screen.attachments_count").replace("{count}", String(attachments.length))}</span>
          </Fact>
        )}
      </div>

      <dl className="mt-3 grid grid-cols-4 gap-3 rounded border border-gray-200 bg-gray-50 p-3 text-sm dark:border-gray-700 dark:bg-gray-800">
        {[
          [t("explorer_screen.size_label"), formatFileSize(message.Size)],
          [t("explorer_screen.folder_label"), folder?.DisplayName || "Unknown"],
          [t("explorer_screen.has_attachments_label"), message.HasAttachments ? t("explorer_screen.yes") : t("explorer_screen.no")],
          [t("explorer_screen.attachments_label"), String(attachments.length)],
        ].map(([label, value]) => (
          <div key={label} className="min-w-0">
            <dt className="text-xs text-gray-500 dark:text-gray-400">{label}</dt>
            <dd className="truncate font-medium text-gray-900 dark:text-gray-100">{value}</dd>
          </div>
        ))}
      </dl>

      {attachments.length > 0 && (
        <div className="mt-3">
          <button
            type="button"
            onClick={onToggleAttachments}
            aria-expanded={attachmentsOpen}
            className="flex w-full items-center gap-2 rounded px-1 py-1 text-left text-sm font-medium text-gray-800 hover:bg-gray-100 dark:text-gray-200 dark:hover:bg-gray-800"
          >
            <img src="/icon/attachments.svg" alt="" className="h-3.5 w-3.5" style={clip} />
            <span className="flex-1">{`${t("explorer_screen.attachments_label")} (${attachments.length})`}</span>
            {attachmentsOpen ? <ChevronDown size={16} /> : <ChevronRight size={16} />}
          </button>
          {attachmentsOpen && (
            <div className="mt-2 grid grid-cols-3 gap-2">
              {attachments.map((entry, index) => (
                <button
                  type="button"
                  key={index}
                  data-testid="attachment-chip"
                  onClick={() => onChip(id, index)}
                  className="flex min-w-0 items-center gap-1 rounded border border-gray-200 bg-white px-2 py-1 text-xs text-gray-700 hover:bg-gray-50 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200 dark:hover:bg-gray-700"
                >
                  <img src="/icon/attachments.svg" alt="" className="h-3 w-3 shrink-0" style={clip} />
                  <span className="truncate">{chipName(entry?.FileName, index)}</span>
                  {entry?.Size ? <span className="ml-1 shrink-0 text-gray-400">({formatFileSize(entry.Size)})</span> : null}
                </button>
              ))}
            </div>
          )}
        </div>
      )}

      <h3 className="mt-4 text-sm font-semibold text-gray-800 dark:text-gray-200">{t("explorer_screen.message_content")}</h3>
      <div
        className="prose mt-2 max-w-none rounded border border-gray-200 p-3 text-gray-700 dark:border-gray-700 dark:text-gray-300"
        data-testid="message-content"
      >
        {bodyState === "loading" ? (
          <div className="flex justify-center py-6">
            <Spinner size={20} />
          </div>
        ) : typeof bodyState === "object" ? (
          <p className="text-sm text-red-600 dark:text-red-400">{bodyState.error}</p>
        ) : message.Body ? (
          <MailBody html={message.Body} />
        ) : (
          <div className="whitespace-pre-wrap break-words text-sm">
            {message.Preview || t("explorer_screen.no_content_available")}
          </div>
        )}
      </div>
      {children}
    </section>
  );
}
