// The Explorer step: the current file's folders, their messages and one message.
import { AlertCircle, Search } from "lucide-react";
import {
  useCallback,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
} from "react";
import { WizardFooter } from "../../components/WizardFooter";
import { useLanguage } from "../../i18n";
import { extractMessage, failureText } from "../../native";
import type { FolderNode, MessageRecord } from "../../native/types";
import { useApp } from "../../state";
import { useTheme } from "../../theme";
import { AttachmentPreviewModal } from "./AttachmentPreviewModal";
import { copyAttachment, downloadAttachment, fetchPreview, type AttachmentPreview } from "./attachmentActions";
import { createFolderLoader, IDLE_VIEW, type LoadView } from "./folderLoad";
import {
  clampWidth,
  clearExplorerState,
  FOLDER_PANE,
  hasChildren,
  hasContent,
  hasNestedFolders,
  isMboxFile,
  MESSAGE_PANE,
  readExpanded,
  restoredFolder,
  shrinkPanes,
  storeExpanded,
} from "./folderTree";
import { FolderTreePane } from "./FolderTreePane";
import { LoadingMessagesModal } from "./LoadingMessagesModal";
import { MessageListPane } from "./MessageListPane";
import { filterMessages } from "./messages";
import { MessageViewPane } from "./MessageViewPane";
import { PaneBorder } from "./PaneBorder";

type Drag = { pane: "folder" | "message"; x: number; width: number };

export function ExplorerScreen() {
  const { t } = useLanguage();
  const { isDark } = useTheme();
  const app = useApp();
  const { pstFiles, selectedFile, folderTree, selectedFolder, messages } = app;

  const [expanded, setExpanded] = useState<Set<string>>(() => readExpanded());
  const [search, setSearch] = useState("");
  const [folderWidth, setFolderWidth] = useState(FOLDER_PANE.start);
  const [messageWidth, setMessageWidth] = useState(MESSAGE_PANE.start);
  const [view, setView] = useState<LoadView>(IDLE_VIEW);
  const [shown, setShown] = useState<MessageRecord | null>(null);
  const [bodyState, setBodyState] = useState<"ready" | "loading" | { error: string }>("ready");
  const [attachmentsOpen, setAttachmentsOpen] = useState(true);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [preview, setPreview] = useState<AttachmentPreview | null>(null);
  const firstFolderOpened = useRef(false);
  const widths = useRef({ folder: folderWidth, message: messageWidth });
  widths.current = { folder: folderWidth, message: messageWidth };

  // Entering: with no file chosen yet, the first ready one becomes current.
  const file = selectedFile;
  useEffect(() => {
    if (!selectedFile && pstFiles.length > 0) {
      const ready = pstFiles.find((f) => f.status === "ready");
      if (ready) {
        app.selectFile(ready);
        app.setFolderTree(ready.folderTree);
      }
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => storeExpanded(expanded), [expanded]);

  // The loader reads the newest state through this ref: its handlers outlive renders.
  const latest = useRef({ file, selectedFolder, messages });
  latest.current = { file, selectedFolder, messages };
  const loader = useMemo(
    () =>
      createFolderLoader({
        filePath: () => latest.current.file?.path ?? null,
        selectedFolder: () => latest.current.selectedFolder,
        messageCount: () => latest.current.messages.length,
        selectFolder: app.selectFolder,
        setFolderMessages: app.setFolderMessages,
        setView,
        hideMessage: () => setShown(null),
      }),
    [app.selectFolder, app.setFolderMessages],
  );
  useEffect(() => () => loader.detach(), [loader]);

  // Restoring the folder whose load began last, when none is selected.
  useEffect(() => {
    if (!folderTree || selectedFolder || !file) return;
    const folder = restoredFolder(folderTree.Folders, file.path);
    if (folder) {
      app.selectFolder(folder);
      if (latest.current.messages.length === 0) app.setMessages([]);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folderTree]);

  // An MBOX-type file opens its first folder by itself, once per file and entry.
  const mboxFile = isMboxFile(file?.path);
  const showTree = !mboxFile || hasNestedFolders(folderTree?.Folders);
  const fileId = file?.id;
  const seenFile = useRef(fileId);
  if (seenFile.current !== fileId) {
    seenFile.current = fileId;
    firstFolderOpened.current = false;
  }
  useEffect(() => {
    if (!mboxFile || firstFolderOpened.current || view.loading || messages.length > 0) return;
    const first = folderTree?.Folders?.[0];
    if (!first) return;
    firstFolderOpened.current = true;
    void loader.loadFolderMessages(first);
  }, [mboxFile, folderTree, view.loading, messages.length, loader]);

  const toggleFolderExpanded = useCallback((id: string) => {
    setExpanded((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);

  const onRowClick = useCallback(
    (node: FolderNode) => {
      if (hasChildren(node) && !expanded.has(node.Id)) toggleFolderExpanded(node.Id);
      if (hasContent(node)) {
        void loader.loadFolderMessages(node);
      } else {
        app.selectFolder(node);
        app.setMessages([]);
        setShown(null);
      }
    },
    [expanded, toggleFolderExpanded, loader, app],
  );

  const chooseFile = (id: string) => {
    const chosen = pstFiles.find((f) => f.id === id);
    if (!chosen) return;
    app.selectFile(chosen);
    app.setFolderTree(chosen.folderTree);
    app.selectFolder(null);
    app.setMessages([]);
    setShown(null);
    clearExplorerState();
    setView((v) => ({ ...v, outcome: null }));
    setExpanded(new Set());
    firstFolderOpened.current = false;
  };

  // Dragging a border: followed on the whole document until the button is released.
  const drag = useRef<Drag | null>(null);
  const startDrag = (pane: Drag["pane"]) => (event: ReactPointerEvent) => {
    event.preventDefault();
    drag.current = { pane, x: event.clientX, width: pane === "folder" ? widths.current.folder : widths.current.message };
    const move = (e: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      const width = d.width + (e.clientX - d.x);
      if (d.pane === "folder") setFolderWidth(clampWidth(width, FOLDER_PANE));
      else setMessageWidth(clampWidth(width, MESSAGE_PANE));
    };
    const up = () => {
      drag.current = null;
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      document.body.style.userSelect = "";
      document.body.style.cursor = "";
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
    document.body.style.userSelect = "none";
    document.body.style.cursor = "col-resize";
  };

  useEffect(() => {
    const onResize = () => {
      const next = shrinkPanes(widths.current.folder, widths.current.message, window.innerWidth);
      setFolderWidth(next.folder);
      setMessageWidth(next.message);
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  // The search runs on a deferred copy, so typing never waits for a long list.
  const deferredSearch = useDeferredValue(search);
  const listed = useMemo(() => filterMessages(messages, deferredSearch), [messages, deferredSearch]);

  // A record that came without its body gets it when it is opened, and so does a body that
  // shows pictures of the message by cid:, which the whole message carries as data: URLs.
  const bodyRequest = useRef(0);
  const openMessage = useCallback(
    (message: MessageRecord) => {
      setShown(message);
      const request = ++bodyRequest.current;
      const path = latest.current.file?.path;
      const wanted = message.BodyOmitted === true || (typeof message.Body === "string" && /cid:/i.test(message.Body));
      if (!wanted || !path) {
        setBodyState("ready");
        return;
      }
      setBodyState("loading");
      extractMessage(path, message.Id).then(
        (whole) => {
          if (request !== bodyRequest.current) return;
          setShown({ ...message, ...whole, BodyOmitted: false });
          setBodyState("ready");
        },
        (error) => {
          if (request !== bodyRequest.current) return;
          setBodyState({ error: failureText(error) });
        },
      );
    },
    [],
  );
  useEffect(() => {
    if (shown === null) bodyRequest.current++;
  }, [shown]);

  const previewRequest = useRef(0);
  const previewAttachment = useCallback((messageId: string, index: number) => {
    const path = latest.current.file?.path;
    if (!path) return;
    const request = ++previewRequest.current;
    setPreview(null);
    setPreviewOpen(true);
    void fetchPreview(path, messageId, index).then((record) => {
      if (request === previewRequest.current) setPreview(record);
    });
  }, []);

  const onDownload = (messageId: string, index: number, fileName: string | undefined) => {
    const path = latest.current.file?.path;
    if (path) void downloadAttachment(path, messageId, index, fileName);
  };

  if (!file && pstFiles.length === 0) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 bg-white p-6 text-center dark:bg-gray-900" data-testid="explorer-screen">
        <AlertCircle size={48} className="text-yellow-500" />
        <h2 className="text-xl font-semibold text-gray-900 dark:text-gray-100">{t("explorer_screen.no_pst_selected")}</h2>
        <p className="text-gray-600 dark:text-gray-300">{t("explorer_screen.select_pst_prompt")}</p>
        <button
          type="button"
          onClick={() => app.setScreen("import")}
          className="rounded bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700"
        >
          {t("header.add_pst")}
        </button>
      </div>
    );
  }

  const readyFiles = pstFiles.filter((f) => f.status === "ready");
  return (
    <div className="flex h-full flex-col bg-white dark:bg-gray-900" data-testid="explorer-screen">
      <div className="flex items-center gap-3 border-b border-gray-200 px-4 py-2 dark:border-gray-700">
        {pstFiles.length > 1 && (
          <select
            aria-label="MBOX file"
            value={file?.id ?? ""}
            onChange={(event) => chooseFile(event.target.value)}
            className="max-w-xs rounded border border-gray-300 bg-white px-2 py-1 text-sm text-gray-800 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-100"
            data-testid="file-chooser"
          >
            {readyFiles.map((f) => (
              <option key={f.id} value={f.id}>
                {f.name}
              </option>
            ))}
          </select>
        )}
        <div className="relative ml-auto w-72">
          <Search size={16} className="pointer-events-none absolute left-2 top-1/2 -translate-y-1/2 text-gray-400" />
          <input
            type="text"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            placeholder={t("explorer_screen.search_placeholder")}
            className="w-full rounded border border-gray-300 bg-white py-1 pl-8 pr-2 text-sm text-gray-900 placeholder-gray-400 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-100"
            data-testid="search-box"
          />
        </div>
      </div>
      <div className="flex min-h-0 flex-1">
        {showTree && (
          <>
            <FolderTreePane
              tree={folderTree}
              width={folderWidth}
              expanded={expanded}
              selectedId={selectedFolder?.Id ?? null}
              onToggle={toggleFolderExpanded}
              onRowClick={onRowClick}
            />
            <PaneBorder label="Resize folders" onPress={startDrag("folder")} />
          </>
        )}
        <MessageListPane
          width={messageWidth}
          spinner={view.loading && !view.modalShown}
          folder={selectedFolder}
          messages={messages}
          listed={listed}
          shownId={shown ? (shown.Id ?? "") : null}
          isDark={isDark}
          onOpen={openMessage}
          outcome={view.outcome}
          onLoadAgain={() => selectedFolder && void loader.loadFolderMessages(selectedFolder, true)}
        />
        <PaneBorder label="Resize messages" onPress={startDrag("message")} />
        <MessageViewPane
          message={shown}
          folder={selectedFolder}
          isDark={isDark}
          attachmentsOpen={attachmentsOpen}
          onToggleAttachments={() => setAttachmentsOpen((open) => !open)}
          onChip={previewAttachment}
          bodyState={bodyState}
        >
          {previewOpen && (
            <AttachmentPreviewModal
              preview={preview}
              isDark={isDark}
              onClose={() => setPreviewOpen(false)}
              onDownload={onDownload}
              onCopy={() => preview && preview.Error === undefined && void copyAttachment(preview)}
            />
          )}
        </MessageViewPane>
      </div>
      <WizardFooter
        currentStep={2}
        labelSection="explorer_screen"
        previousTarget="add_pst"
        previousEnabled
        nextTarget="convert"
        nextEnabled
      />
      {view.modalShown && (
        <LoadingMessagesModal progress={view.progress} warning={view.warning} onCancel={() => void loader.cancelFolderLoad()} />
      )}
    </div>
  );
}
