export { AppProvider, getDefaultOutputPath, useApp, type AppContextValue } from "./AppProvider";
export { APP_ACTIONS, EXPLORER_STORAGE_KEYS, appReducer, createInitialState, initialState, type AppAction } from "./appReducer";
export type * from "./types";
