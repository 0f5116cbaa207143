// The folder tree of a mailbox file. The file is the root folder; a
// Thunderbird-style "<name>.sbd" folder beside a mailbox holds its subfolders,
// each a mailbox file (no .msf index, no hidden file) and perhaps its own .sbd.
//
// Folder ids are "root" and "root/<name>/<name>..." with each file name
// percent-escaped: stable across runs for the same tree, independent of where
// the tree lies, and resolved only by walking the real tree (never ".." or "/").
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamlo {

inline constexpr std::string_view kRootFolderId = "root";

struct Folder {
  std::string id;
  std::string display_name;
  std::string mailbox_path;  // empty for a .sbd folder without a mailbox file
  std::int64_t count = 0;
  std::vector<Folder> children;
};

// The whole tree with exact message counts. False with `error` set when the
// root file cannot be read or is not a mailbox.
bool explore_tree(const std::string& root_path, Folder& root, std::string& error);
// The same with every count 0 when `counts` is false: each mailbox file is only
// checked to be one, which reads its first lines instead of all of it.
bool explore_tree(const std::string& root_path, Folder& root, std::string& error, bool counts);

// Counts the messages of one mailbox file; false with `error` set on failure,
// and false without an error once `stop` (when given) is set.
bool count_mailbox(const std::string& path, std::int64_t& count, std::string& error,
                   const std::atomic<bool>* stop = nullptr);
// Whether the file is a mailbox (or empty), as count_mailbox() would find.
bool check_mailbox(const std::string& path, std::string& error);

// The mailbox file of a folder id. `mailbox_path` is empty when the folder
// exists only as a .sbd folder (it has no messages). False for unknown ids.
bool resolve_folder(const std::string& root_path, std::string_view folder_id, std::string& mailbox_path);

// Whether a file inside a .sbd folder is a mailbox: a regular file, no index
// (.msf) or hidden file, empty or starting with a "From " line.
bool is_subfolder_mailbox(const std::string& dir, const std::string& name);

std::string escape_folder_name(std::string_view name);

}  // namespace tamlo
