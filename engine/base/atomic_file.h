// Files that appear whole under their names: a replacement in one rename, and
// renames that never take the place of an existing file.
#pragma once

#include <filesystem>
#include <string_view>

namespace tamlo {

// Replaces `path` with a file of `bytes` (mode 0600): written to "<path>.tmp" and
// renamed over it. 0, else the errno of the failure; the temporary file never stays.
int replace_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` (relative to the folder `dir`, or AT_FDCWD) without ever
// replacing a file: RENAME_NOREPLACE, else a hard link, which fails on an existing
// name, and the old name removed. -1 with errno; ENOTSUP when the file system has
// neither (exFAT).
int rename_no_replace(int dir, const char* from, const char* to);

// For such a file system: the name is first taken by an empty file made
// exclusively, then `from` is renamed onto it; only that placeholder is ever
// replaced, and it goes again when the rename fails. -1 with errno.
int rename_onto_placeholder(int dir, const char* from, const char* to);

}  // namespace tamlo

namespace tamlo {

// Links the unnamed file `fd` (O_TMPFILE) as `name` in the folder `dir` (or
// AT_FDCWD); never replaces a file. Without CAP_DAC_READ_SEARCH the kernel refuses
// linkat(AT_EMPTY_PATH): `by_proc`, kept by the caller, then turns true and this
// and later links go through /proc/self/fd. -1 with errno.
int link_unnamed(int fd, int dir, const char* name, bool& by_proc);

}  // namespace tamlo
