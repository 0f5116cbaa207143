import { useEffect } from "react";
import { CloseConfirmDialog } from "../components/CloseConfirmDialog";
import { Header } from "../components/Header";
import { TitleBar } from "../components/TitleBar";
import { getCurrentWindow } from "../native/window";
import { useApp } from "../state";
import { useCloseConfirmation } from "./CloseConfirmationProvider";
import { ScreenFor } from "./routes";

export const WORKING_SIZE = { width: 1200, height: 700 };
export const RESIZE_DELAY_MS = 200;

async function applyWorkingSize() {
  const win = getCurrentWindow();
  await win.setSize(WORKING_SIZE.width, WORKING_SIZE.height);
  await win.setMinSize(WORKING_SIZE.width, WORKING_SIZE.height);
  await win.setResizable(true);
  await win.center();
}

// Gives the window its working size once per page load (also under a development double mount).
let resized = false;
export async function resizeToWorkingSize() {
  try {
    await applyWorkingSize();
    console.log("✅ Window smoothly resized to main app size: 1200x700");
  } catch (error) {
    console.error("❌ Failed to resize window to main app:", error);
    try {
      await applyWorkingSize();
      console.log("✅ Window resized with fallback API: 1200x700");
    } catch (fallbackError) {
      console.error("❌ Fallback resize also failed:", fallbackError);
    }
  }
}

export default function App() {
  const { currentScreen } = useApp();
  const { showCloseModal, handleConfirmClose, handleCancelClose } = useCloseConfirmation();

  useEffect(() => {
    const noMenu = (e: Event) => e.preventDefault();
    document.addEventListener("contextmenu", noMenu);
    const timer = setTimeout(() => {
      if (resized) return;
      resized = true;
      void resizeToWorkingSize();
    }, RESIZE_DELAY_MS);
    return () => {
      document.removeEventListener("contextmenu", noMenu);
      clearTimeout(timer);
    };
  }, []);

  return (
    <>
      <div className="screen-fade-enter-active flex h-screen w-screen flex-col overflow-clip rounded-lg bg-gray-50 dark:bg-gray-900">
        <TitleBar />
        <Header />
        <main className="app-container min-h-0 flex-1">
          <ScreenFor id={currentScreen} />
        </main>
      </div>
      <CloseConfirmDialog isOpen={showCloseModal} onConfirm={handleConfirmClose} onCancel={handleCancelClose} />
    </>
  );
}
