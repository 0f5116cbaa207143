// The messages of the selected folder; only the rows in sight are in the page.
import { memo, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { useLanguage } from "../../i18n";
import { formatFileSize } from "../../native";
import type { FolderNode, MessageRecord } from "../../native/types";
import type { LoadOutcome } from "./folderLoad";
import { countLine, formatMessageDate } from "./messages";
import { Spinner } from "./Spinner";

export const ROW_HEIGHT = 36;
// Rows kept in the page above and below those in sight.
const OVERSCAN = 12;
// The pane's height before the first measurement.
const FIRST_HEIGHT = 800;

interface Props {
  width: number;
  spinner: boolean;
  folder: FolderNode | null;
  messages: MessageRecord[];
  listed: MessageRecord[];
  shownId: string | null;
  isDark: boolean;
  onOpen: (message: MessageRecord) => void;
  // How the selected folder's last load ended when it is not whole; its button loads it again.
  outcome?: LoadOutcome | null;
  onLoadAgain?: () => void;
}

// A failed load: said where the list is, with a button that loads the folder again.
function LoadNotice({ outcome, onLoadAgain, block }: { outcome: LoadOutcome; onLoadAgain?: () => void; block: boolean }) {
  return (
    <div
      role="alert"
      data-testid="load-notice"
      className={`flex items-center gap-3 border-red-200 text-sm text-red-700 dark:border-red-800 dark:text-red-300 ${block ? "flex-1 flex-col justify-center p-6 text-center" : "border-b px-3 py-2"}`}
    >
      <span className={block ? "" : "min-w-0 flex-1 break-words"}>{`Could not read this folder: ${outcome.reason}`}</span>
      {onLoadAgain && (
        <button type="button" className="btn-secondary shrink-0 px-3 py-1 text-xs" onClick={onLoadAgain}>
          Try Again
        </button>
      )}
    </div>
  );
}

const Row = memo(function Row({
  message,
  shown,
  isDark,
  onOpen,
  top,
}: {
  message: MessageRecord;
  shown: boolean;
  isDark: boolean;
  onOpen: (message: MessageRecord) => void;
  top: number;
}) {
  const { t } = useLanguage();
  return (
    <div
      role="row"
      aria-selected={shown}
      data-message-id={message.Id}
      onClick={() => onOpen(message)}
      className={`absolute left-0 top-0 grid w-full grid-cols-12 cursor-pointer items-center gap-2 border-b border-l-2 border-b-gray-100 px-3 text-sm dark:border-b-gray-800 ${
        shown
          ? "border-l-blue-500 bg-blue-50 dark:bg-blue-900/40"
          : "border-l-transparent hover:bg-gray-50 dark:hover:bg-gray-800"
      }`}
      style={{ height: ROW_HEIGHT, transform: `translateY(${top}px)` }}
    >
      <span className="col-span-5 truncate text-gray-900 dark:text-gray-100" title={message.Subject || undefined}>
        {message.Subject || t("explorer_screen.no_subject")}
      </span>
      <span className="col-span-3 truncate text-gray-600 dark:text-gray-300" title={message.From || undefined}>
        {message.From || t("explorer_screen.unknown_sender")}
      </span>
      <span className="col-span-2 truncate text-xs tabular-nums text-gray-500 dark:text-gray-400" data-cell="date">
        {formatMessageDate(message.Date, t("explorer_screen.unknown"))}
      </span>
      <span className="col-span-1 truncate text-xs tabular-nums text-gray-500 dark:text-gray-400" data-cell="size">
        {formatFileSize(message.Size)}
      </span>
      <span className="col-span-1 flex justify-center">
        {message.HasAttachments === true && (
          <img
            src="/icon/attachments.svg"
            alt=""
            className="h-3.5 w-3.5"
            style={isDark ? { filter: "invert(1) brightness(2)" } : undefined}
          />
        )}
      </span>
    </div>
  );
});

function Centered({ title, text }: { title: string; text: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-6 text-center">
      <img src="/icon/file.svg" alt="" className="h-10 w-10 opacity-70 invert dark:invert-0" />
      <p className="font-medium text-gray-700 dark:text-gray-200">{title}</p>
      <p className="text-sm text-gray-500 dark:text-gray-400">{text}</p>
    </div>
  );
}

export function MessageListPane(props: Props) {
  const { t } = useLanguage();
  const { width, spinner, folder, messages, onLoadAgain } = props;
  const outcome = folder && props.outcome?.folderId === folder.Id ? props.outcome : null;
  let body;
  if (spinner) {
    body = (
      <div className="flex flex-1 items-center justify-center">
        <Spinner size={20} />
      </div>
    );
  } else if (!folder) {
    body = <Centered title={t("explorer_screen.select_folder_prompt")} text={t("explorer_screen.choose_folder")} />;
  } else if (messages.length === 0) {
    // The empty-folder text only for a load that ended whole.
    body = outcome ? (
      <LoadNotice outcome={outcome} onLoadAgain={onLoadAgain} block />
    ) : (
      <Centered title={t("explorer_screen.no_messages")} text={t("explorer_screen.folder_empty")} />
    );
  } else {
    body = (
      <>
        {outcome && <LoadNotice outcome={outcome} onLoadAgain={onLoadAgain} block={false} />}
        <MessageRows {...props} folder={folder} />
      </>
    );
  }
  return (
    <section
      className="flex shrink-0 flex-col overflow-hidden bg-white dark:bg-gray-900"
      style={{ width }}
      data-testid="message-list-pane"
    >
      {body}
    </section>
  );
}

// The rows in sight of a list of `count` rows of one height, from the scroll position
// alone: a list that grows by thousands of rows while a folder loads costs the same to
// render as a short one.
function useRowsInSight(count: number, scroller: RefObject<HTMLDivElement | null>) {
  const [sight, setSight] = useState({ top: 0, height: FIRST_HEIGHT });
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const read = () => {
      const top = element.scrollTop;
      const height = element.clientHeight || FIRST_HEIGHT;
      setSight((s) => (s.top === top && s.height === height ? s : { top, height }));
    };
    read();
    element.addEventListener("scroll", read, { passive: true });
    const resized = typeof ResizeObserver === "function" ? new ResizeObserver(read) : null;
    resized?.observe(element);
    return () => {
      element.removeEventListener("scroll", read);
      resized?.disconnect();
    };
  }, [scroller]);
  const first = Math.max(0, Math.min(count, Math.floor(sight.top / ROW_HEIGHT)) - OVERSCAN);
  const end = Math.min(count, Math.ceil((sight.top + sight.height) / ROW_HEIGHT) + OVERSCAN);
  return { first, end, height: count * ROW_HEIGHT };
}

function MessageRows({ folder, messages, listed, shownId, isDark, onOpen }: Props & { folder: FolderNode }) {
  const { t } = useLanguage();
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useRowsInSight(listed.length, scroller);
  const inSight: number[] = [];
  for (let index = rows.first; index < rows.end; index++) inSight.push(index);
  return (
    <>
      <header className="border-b border-gray-200 px-3 py-2 dark:border-gray-700">
        <h3 className="truncate text-sm font-semibold text-gray-900 dark:text-gray-100">
          {folder.DisplayName || t("explorer_screen.selected_folder")}
        </h3>
        <p className="text-xs text-gray-500 dark:text-gray-400" data-testid="count-line">
          {countLine(listed.length, messages.length, t("explorer_screen.filtered"))}
        </p>
      </header>
      <div
        role="row"
        className="grid grid-cols-12 gap-2 border-b border-l-2 border-b-gray-200 border-l-transparent bg-gray-50 px-3 py-1.5 text-xs font-medium text-gray-500 dark:border-b-gray-700 dark:bg-gray-800 dark:text-gray-400"
        data-testid="message-headings"
      >
        <span className="col-span-5 truncate">{t("explorer_screen.subject")}</span>
        <span className="col-span-3 truncate">{t("explorer_screen.from")}</span>
        <span className="col-span-2 truncate">{t("explorer_screen.date")}</span>
        <span className="col-span-1 truncate">{t("explorer_screen.size")}</span>
        <span className="col-span-1 truncate text-center">{t("explorer_screen.attachment_abbr")}</span>
      </div>
      <div ref={scroller} className="flex-1 overflow-y-auto" data-testid="message-rows" role="grid">
        <div className="relative w-full" style={{ height: rows.height }}>
          {inSight.map((index) => {
            const message = listed[index];
            return (
              <Row
                key={index}
                message={message}
                shown={shownId !== null && message.Id === shownId}
                isDark={isDark}
                onOpen={onOpen}
                top={index * ROW_HEIGHT}
              />
            );
          })}
        </div>
      </div>
    </>
  );
}
