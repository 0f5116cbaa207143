import { createContext, useContext, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";
import type { FolderNode, FolderTreeReply, MessageRecord } from "../native/types";
import { desktopDir, exists, mkdir } from "../native/system";
import { appReducer, createInitialState } from "./appReducer";
import type { AppState, ExportSettings, ImportedFile, ScreenId } from "./types";

export interface AppContextValue extends AppState {
  setScreen: (screen: ScreenId) => void;
  setPstFiles: (files: ImportedFile[]) => void;
  addPstFile: (file: ImportedFile) => void;
  removePstFile: (id: string) => void;
  selectFile: (file: ImportedFile | null) => void;
  setFolderTree: (tree: FolderTreeReply | null) => void;
  selectFolder: (folder: FolderNode | null) => void;
  setMessages: (messages: MessageRecord[]) => void;
  setFolderMessages: (folderId: string, filePath: string, messages: MessageRecord[]) => void;
  selectMessage: (message: MessageRecord | null) => void;
  setLoading: (loading: boolean) => void;
  setError: (error: string | null) => void;
  updateExportSettings: (settings: Partial<ExportSettings>) => void;
  resetState: () => void;
}

const AppContext = createContext<AppContextValue | null>(null);

// The export folder offered at start: "<desktop>/mbox-export", created when missing.
// The empty text when the desktop folder cannot be had.
export async function getDefaultOutputPath(): Promise<string> {
  let path: string;
  try {
    path = `${await desktopDir()}/mbox-export`;
  } catch (error) {
    console.error("Error getting default output path:", error);
    return "";
  }
  try {
    if (!(await exists(path))) await mkdir(path, { recursive: true });
  } catch (error) {
    console.warn("Could not create default directory, will use path anyway:", error);
  }
  return path;
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [state, dispatch] = useReducer(appReducer, undefined, createInitialState);
  const outputPathRef = useRef(state.exportSettings.outputPath);
  outputPathRef.current = state.exportSettings.outputPath;
  const lookedUp = useRef(false);

  useEffect(() => {
    // Once per page load, also under a development double mount.
    if (lookedUp.current || outputPathRef.current !== "") return;
    lookedUp.current = true;
    void getDefaultOutputPath().then((outputPath) => {
      if (outputPath) dispatch({ type: "UPDATE_EXPORT_SETTINGS", payload: { outputPath } });
    });
  }, []);

  const operations = useMemo(
    () => ({
      setScreen: (payload: ScreenId) => dispatch({ type: "SET_SCREEN", payload }),
      setPstFiles: (payload: ImportedFile[]) => dispatch({ type: "SET_PST_FILES", payload }),
      addPstFile: (payload: ImportedFile) => dispatch({ type: "ADD_PST_FILE", payload }),
      removePstFile: (payload: string) => dispatch({ type: "REMOVE_PST_FILE", payload }),
      selectFile: (payload: ImportedFile | null) => dispatch({ type: "SELECT_FILE", payload }),
      setFolderTree: (payload: FolderTreeReply | null) => dispatch({ type: "SET_FOLDER_TREE", payload }),
      selectFolder: (payload: FolderNode | null) => dispatch({ type: "SELECT_FOLDER", payload }),
      setMessages: (payload: MessageRecord[]) => dispatch({ type: "SET_MESSAGES", payload }),
      setFolderMessages: (folderId: string, filePath: string, messages: MessageRecord[]) =>
        dispatch({ type: "SET_FOLDER_MESSAGES", payload: { folderId, filePath, messages } }),
      selectMessage: (payload: MessageRecord | null) => dispatch({ type: "SELECT_MESSAGE", payload }),
      setLoading: (payload: boolean) => dispatch({ type: "SET_LOADING", payload }),
      setError: (payload: string | null) => dispatch({ type: "SET_ERROR", payload }),
      updateExportSettings: (payload: Partial<ExportSettings>) => dispatch({ type: "UPDATE_EXPORT_SETTINGS", payload }),
      resetState: () => dispatch({ type: "RESET_STATE" }),
    }),
    [],
  );

  const value = useMemo(() => ({ ...state, ...operations }), [state, operations]);
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp must be used within an AppProvider");
  return value;
}
