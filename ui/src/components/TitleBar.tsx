import { Copy, Expand, Menu as Bars, Minus, Square, X } from "lucide-react";
import { useEffect, useState } from "react";
import { getCurrentWindow } from "../native/window";

export type PlatformStyle = "darwin" | "win32" | "windows";

export function platformStyle(userAgent: string): PlatformStyle {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "darwin";
  if (ua.includes("win")) return "win32";
  return "windows";
}

export function TitleBar() {
  const [platform, setPlatform] = useState<PlatformStyle>("windows");
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    setPlatform(platformStyle(navigator.userAgent));
  }, []);

  useEffect(() => {
    const win = getCurrentWindow();
    let live = true;
    let stop: (() => void) | undefined;
    const refresh = () =>
      win.isMaximized().then(
        (m) => live && setMaximized(m),
        (error) => console.error("Failed to read the window state:", error),
      );
    void refresh();
    win.onResized(() => void refresh()).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
      (error) => console.error("Failed to follow window resizes:", error),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const win = getCurrentWindow();
  const minimize = () => win.minimize().catch((error) => console.error("Failed to minimize window:", error));
  const toggleMaximize = async () => {
    try {
      if (await win.isMaximized()) {
        await win.unmaximize();
        setMaximized(false);
      } else {
        await win.maximize();
        setMaximized(true);
      }
    } catch (error) {
      console.error("Failed to maximize/unmaximize window:", error);
    }
  };
  const close = () => win.close().catch((error) => console.error("Failed to close window:", error));
  const middleLabel = maximized ? "Restore" : "Maximize";

  const corners = platform === "windows" ? "rounded-t-xl" : "rounded-t-lg";
  return (
    <div
      data-shell-drag-region=""
      data-testid="title-bar"
      className={`drag flex h-8 shrink-0 select-none items-center justify-between border-b border-gray-200 bg-white dark:border-gray-700 dark:bg-gray-800 ${corners}`}
    >
      {platform === "darwin" ? (
        <div className="flex items-center gap-2 pl-4">
          {(
            [
              ["Close", close, "bg-red-500 hover:bg-red-600", "text-red-800", <X key="x" className="h-2 w-2" strokeWidth={3} />],
              ["Minimize", minimize, "bg-yellow-500 hover:bg-yellow-600", "text-yellow-800", <Minus key="m" className="h-2 w-2" strokeWidth={3} />],
              [
                middleLabel,
                toggleMaximize,
                "bg-green-500 hover:bg-green-600",
                "text-green-800",
                maximized ? <Bars key="b" className="h-2 w-2" strokeWidth={3} /> : <Expand key="e" className="h-2 w-2" strokeWidth={3} />,
              ],
            ] as const
          ).map(([label, action, colour, glyph, icon]) => (
            <button
              key={label}
              type="button"
              aria-label={label}
              title={label}
              onClick={() => void action()}
              className={`no-drag group flex h-3 w-3 items-center justify-center rounded-full ${colour}`}
            >
              <span className={`opacity-0 transition-opacity duration-150 group-hover:opacity-100 ${glyph}`}>{icon}</span>
            </button>
          ))}
        </div>
      ) : (
        <div />
      )}
      {platform !== "darwin" ? (
        <div className="flex h-full items-center">
          <button
            type="button"
            aria-label="Minimize"
            title="Minimize"
            onClick={() => void minimize()}
            className="no-drag flex h-8 w-12 items-center justify-center text-gray-600 transition-colors duration-150 hover:bg-gray-200 dark:text-gray-300 dark:hover:bg-gray-700"
          >
            <Minus className="h-4 w-4" />
          </button>
          <button
            type="button"
            aria-label={middleLabel}
            title={middleLabel}
            onClick={() => void toggleMaximize()}
            className="no-drag flex h-8 w-12 items-center justify-center text-gray-600 transition-colors duration-150 hover:bg-gray-200 dark:text-gray-300 dark:hover:bg-gray-700"
          >
            {maximized ? <Copy className="h-4 w-4" /> : <Square className="h-4 w-4" />}
          </button>
          <button
            type="button"
            aria-label="Close"
            title="Close"
            onClick={() => void close()}
            className={`no-drag flex h-8 w-12 items-center justify-center text-gray-900 transition-colors duration-150 hover:bg-red-500 hover:text-white dark:text-gray-100 ${platform === "windows" ? "rounded-tr-xl" : "rounded-tr-lg"}`}
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      ) : (
        <div />
      )}
    </div>
  );
}
