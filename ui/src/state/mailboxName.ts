// Which paths name a mailbox. Each place keeps its own list of mailbox extensions; beside
// them, a file without an extension is a mailbox when its first line is a From_ line, as
// Linux mail programs keep them (Thunderbird's "Inbox", ~/mbox, ~/Mail/inbox). The page
// cannot read a file, so that line is checked by the program's folder scan, which takes
// such files by the same rule as the detection.

export const lastPathSegment = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);

// A name with no extension that is not hidden: "Inbox", "mbox"; not ".inbox", not "a.txt".
export function hasNoExtension(path: string): boolean {
  const name = lastPathSegment(path);
  return name !== "" && !name.startsWith(".") && !name.includes(".");
}

export const endsWithOneOf = (path: string, extensions: readonly string[]) => {
  const lower = path.toLowerCase();
  return extensions.some((ext) => lower.endsWith(ext));
};

// For a file already imported, whose contents the engine has opened: one of `extensions`,
// or no extension at all (it came in by its From_ line).
export const isMailboxPath = (path: string | null | undefined, extensions: readonly string[]) =>
  !!path && (endsWithOneOf(path, extensions) || hasNoExtension(path));

// The folder that holds `path`, or null for a path without one.
export function parentFolder(path: string): string | null {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return null;
  return cut === 0 ? path.slice(0, 1) : path.slice(0, cut);
}
