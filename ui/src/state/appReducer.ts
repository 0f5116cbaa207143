import type { FolderNode, FolderTreeReply, MessageRecord } from "../native/types";
import type { AppState, ExportSettings, ImportedFile, ScreenId } from "./types";

export const APP_ACTIONS = {
  SET_SCREEN: "SET_SCREEN",
  SET_PST_FILES: "SET_PST_FILES",
  ADD_PST_FILE: "ADD_PST_FILE",
  REMOVE_PST_FILE: "REMOVE_PST_FILE",
  SELECT_FILE: "SELECT_FILE",
  SET_FOLDER_TREE: "SET_FOLDER_TREE",
  SELECT_FOLDER: "SELECT_FOLDER",
  SET_MESSAGES: "SET_MESSAGES",
  SET_FOLDER_MESSAGES: "SET_FOLDER_MESSAGES",
  SELECT_MESSAGE: "SELECT_MESSAGE",
  SET_LOADING: "SET_LOADING",
  SET_ERROR: "SET_ERROR",
  UPDATE_EXPORT_SETTINGS: "UPDATE_EXPORT_SETTINGS",
  RESET_STATE: "RESET_STATE",
} as const;

export type AppAction =
  | { type: "SET_SCREEN"; payload: ScreenId }
  | { type: "SET_PST_FILES"; payload: ImportedFile[] }
  | { type: "ADD_PST_FILE"; payload: ImportedFile }
  | { type: "REMOVE_PST_FILE"; payload: string }
  | { type: "SELECT_FILE"; payload: ImportedFile | null }
  | { type: "SET_FOLDER_TREE"; payload: FolderTreeReply | null }
  | { type: "SELECT_FOLDER"; payload: FolderNode | null }
  | { type: "SET_MESSAGES"; payload: MessageRecord[] }
  | { type: "SET_FOLDER_MESSAGES"; payload: { folderId: string; filePath: string; messages: MessageRecord[] } }
  | { type: "SELECT_MESSAGE"; payload: MessageRecord | null }
  | { type: "SET_LOADING"; payload: boolean }
  | { type: "SET_ERROR"; payload: string | null }
  | { type: "UPDATE_EXPORT_SETTINGS"; payload: Partial<ExportSettings> }
  | { type: "RESET_STATE" };

// Keys the Explorer keeps for the file it browses; they go with that file.
export const EXPLORER_STORAGE_KEYS = [
  "explorer_expanded_folders",
  "explorer_selected_folder_id",
  "explorer_selected_file_path",
] as const;

export function createInitialState(): AppState {
  return {
    currentScreen: "add_pst",
    pstFiles: [],
    selectedFile: null,
    folderTree: null,
    selectedFolder: null,
    messages: [],
    selectedMessage: null,
    isLoading: false,
    error: null,
    exportSettings: {
      format: "pst",
      outputPath: "",
      filters: {
        useDateFilter: false,
        dateRange: { start: null, end: null },
        useFolderFilter: false,
        folderName: "",
        sender: "",
        subject: "",
        hasAttachments: null,
        minSize: null,
        maxSize: null,
      },
      options: {
        includeAttachments: true,
        removeDuplicateMessages: false,
        migrateWithoutAttachments: false,
        splitResultantPst: false,
        splitByFolder: false,
        maxPstSize: "",
        saveAttachmentsSeparately: false,
        createSinglePdfPerFolder: false,
        filenameTemplate: "{subject}_{date}",
      },
    },
  };
}

export const initialState: AppState = createInitialState();

function clearExplorerStorage(): void {
  try {
    for (const key of EXPLORER_STORAGE_KEYS) localStorage.removeItem(key);
  } catch (error) {
    console.error("Error clearing explorer state from localStorage:", error);
  }
}

export function appReducer(state: AppState, action: AppAction): AppState {
  switch (action.type) {
    case "SET_SCREEN":
      return { ...state, currentScreen: action.payload };
    case "SET_PST_FILES":
      return { ...state, pstFiles: action.payload };
    case "ADD_PST_FILE": {
      const at = state.pstFiles.findIndex((f) => f.path === action.payload.path);
      if (at < 0) return { ...state, pstFiles: [...state.pstFiles, action.payload] };
      const pstFiles = state.pstFiles.slice();
      pstFiles[at] = action.payload;
      return { ...state, pstFiles };
    }
    case "REMOVE_PST_FILE": {
      const pstFiles = state.pstFiles.filter((f) => f.id !== action.payload);
      if (state.selectedFile && state.selectedFile.id === action.payload) {
        clearExplorerStorage();
        return {
          ...state,
          pstFiles,
          selectedFile: null,
          folderTree: null,
          selectedFolder: null,
          messages: [],
          selectedMessage: null,
        };
      }
      return { ...state, pstFiles };
    }
    case "SELECT_FILE":
      return { ...state, selectedFile: action.payload };
    case "SET_FOLDER_TREE":
      return { ...state, folderTree: action.payload };
    case "SELECT_FOLDER":
      return { ...state, selectedFolder: action.payload };
    case "SET_MESSAGES":
      return { ...state, messages: action.payload };
    case "SET_FOLDER_MESSAGES": {
      // A load's list lands only while its folder of its file is still the one selected:
      // a late answer never replaces the list of a folder or file chosen since.
      const { folderId, filePath, messages } = action.payload;
      if (state.selectedFolder?.Id !== folderId || state.selectedFile?.path !== filePath) return state;
      return { ...state, messages };
    }
    case "SELECT_MESSAGE":
      return { ...state, selectedMessage: action.payload };
    case "SET_LOADING":
      return { ...state, isLoading: action.payload };
    case "SET_ERROR":
      return { ...state, error: action.payload };
    case "UPDATE_EXPORT_SETTINGS":
      return { ...state, exportSettings: { ...state.exportSettings, ...action.payload } };
    case "RESET_STATE":
      return createInitialState();
    default:
      return state;
  }
}
