// Saving bytes as a file through the web view's download, which the shell stores under
// a safe, unused name in the user's download folder. Settles only on the shell's word.
import { failureText, listen, type UnlistenFn } from "./shell";

export interface DownloadFinishedPayload {
  suggestedName?: string;
  path?: string;
}

export interface DownloadFailedPayload {
  suggestedName?: string;
  error?: string;
}

// The shell's answers name no download, so one download runs at a time: each answer
// then belongs to the download under way, never to one started beside it.
let queue: Promise<unknown> = Promise.resolve();

// Resolves with the path the shell wrote; rejects when the shell reports a failure.
export function saveDownload(bytes: Uint8Array, name: string, type: string): Promise<string> {
  const turn = queue.then(() => saveOne(bytes, name, type));
  queue = turn.catch(() => undefined);
  return turn;
}

async function saveOne(bytes: Uint8Array, name: string, type: string): Promise<string> {
  const unlisteners: UnlistenFn[] = [];
  const removeListeners = () => {
    while (unlisteners.length) unlisteners.shift()!();
  };
  let settle!: { resolve: (path: string) => void; reject: (error: Error) => void };
  const outcome = new Promise<string>((resolve, reject) => (settle = { resolve, reject }));
  try {
    unlisteners.push(
      await listen<DownloadFinishedPayload>("download-finished", ({ payload }) => settle.resolve(payload?.path ?? "")),
    );
    unlisteners.push(
      await listen<DownloadFailedPayload>("download-failed", ({ payload }) =>
        settle.reject(new Error(payload?.error || "The file could not be saved")),
      ),
    );
  } catch (error) {
    removeListeners();
    throw new Error(failureText(error));
  }
  // The URL lives until the shell has read it: a URL released at once can end the
  // download before the web view has fetched the bytes.
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
  try {
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.style.display = "none";
    document.body.appendChild(link);
    link.click();
    link.remove();
    return await outcome;
  } finally {
    removeListeners();
    URL.revokeObjectURL(url);
  }
}
