// The walks pass over whatever cannot be read, without a word: a folder that cannot be
// listed, an entry that vanished, a link that leads nowhere. Links are followed, but each
// real folder (device and inode) is listed at most once per walk, so links back to an
// ancestor or to a folder already listed end at once.
#include "discovery/folder_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "common/json.h"
#include "discovery/cancellation.h"
#include "discovery/commands.h"
#include "platform/dir_listing.h"

namespace discovery {

namespace {

using namespace std::string_view_literals;

struct ScanRules {
  unsigned max_depth;
  bool (*takes_extension)(std::string_view lower_ext);
  bool (*passes_over_name)(std::string_view lower_name);
  // A mail program's store: any file that is no known index, database, filter or lock
  // file is read to see whether it is a mailbox (its folder names may hold dots).
  bool mail_store;
  // Elsewhere, such a file is read when a Thunderbird index "<name>.msf" is beside it.
  bool beside_index;
  const std::string* detection_id;  // null: the walk cannot be cancelled

  bool cancelled() const { return detection_id && is_detection_cancelled(*detection_id); }
};

struct Walk {
  const ScanRules& rules;
  std::vector<PstFileInfo>& results;
  std::set<platform::NodeIdentity> listed;
};

// Every text the names are compared with is ASCII. Outside ASCII only two characters
// lower-case into it: the Kelvin sign to "k", which no compared text holds, and the
// dotted capital I to "i" plus a combining dot, which none holds either. So ASCII
// lower-casing decides every test exactly as full Unicode lower-casing would.
std::string lower(std::string_view utf8) {
  std::string s(utf8);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The text after the last dot; none when there is no dot or the last dot opens the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool hidden_or_local_app_data(std::string_view n) {
  return n.starts_with('.') ||
         (contains(n, "appdata") && (contains(n, "local") || contains(n, "temp")));
}

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool detection_extension(std::string_view ext) {
  static constexpr std::array kExt{"mb"sv, "mbx"sv, "mbox"sv, "mailbox"sv};
  return one_of(ext, kExt);
}

bool import_extension(std::string_view ext) { return ext == "mbox"; }

bool detection_passes_over(std::string_view name) {
  static constexpr std::array kNames{"temp"sv,
                                     "tmp"sv,
                                     "cache"sv,
                                     "node_modules"sv,
                                     "windows"sv,
                                     "program files"sv,
                                     "program files (x86)"sv,
                                     "$recycle.bin"sv,
                                     "system volume information"sv};
  return one_of(name, kNames) || hidden_or_local_app_data(name);
}

bool import_passes_over(std::string_view name) {
  static constexpr std::array kNames{"tmp"sv, "temp"sv, "cache"sv, "node_modules"sv};
  return one_of(name, kNames) || hidden_or_local_app_data(name);
}

// Files of mail programs that are never mailboxes, whatever they begin with.
bool never_a_mailbox(std::string_view lower_name, std::optional<std::string_view> lower_ext) {
  static constexpr std::array kExt{"msf"sv,    "dat"sv,        "json"sv,       "sqlite"sv,
                                   "lock"sv,   "sqlite-wal"sv, "sqlite-shm"sv, "sqlite-journal"sv,
                                   "js"sv,     "html"sv,       "ini"sv,        "mozlz4"sv,
                                   "jsonlz4"sv, "log"sv,       "db"sv,         "txt"sv};
  static constexpr std::array kNames{"lock"sv, "msgfilterrules"sv, "filters"sv};
  return (lower_ext && one_of(*lower_ext, kExt)) || one_of(lower_name, kNames);
}

bool ends_with_sbd(std::string_view lower_name) {
  return lower_name.size() > 4 && lower_name.ends_with(".sbd");
}

// Whether the file `name` in `folder` is a mailbox by the walk's rules: a mailbox
// extension; or, for a name that is not hidden and has no extension (or, in a mail
// store or beside its index, no extension known not to be one), a first line that is a
// From_ line. An empty file counts when a "<name>.sbd" folder of subfolders is beside
// it, as Thunderbird keeps a folder that holds only subfolders.
bool is_mailbox_file(const ScanRules& rules, const platform::Folder& folder,
                     const std::string& name) {
  const std::string lower_name = lower(common::to_utf8_lossy(name));
  const auto ext = extension_of(lower_name);
  if (ext && rules.takes_extension(*ext)) return true;
  if (lower_name.starts_with('.')) return false;
  if (never_a_mailbox(lower_name, ext)) return false;
  if (ext && !rules.mail_store &&
      !(rules.beside_index && folder.target_metadata(name + ".msf")))
    return false;
  switch (folder.child_mailbox_start(name)) {
    case platform::MailboxStart::FromLine:
      return true;
    case platform::MailboxStart::Empty:
      return folder.has_child_folder(name + ".sbd");
    case platform::MailboxStart::Other:
      return false;
  }
  return false;
}

// A "<name>.sbd" folder beside the mailbox <name> holds that mailbox's subfolders,
// which are reached through its folder tree, not as mailboxes of their own.
bool is_subfolders_of_a_mailbox(const ScanRules& rules, const platform::Folder& folder,
                                const std::string& name) {
  if (!ends_with_sbd(lower(common::to_utf8_lossy(name)))) return false;
  const std::string mailbox = name.substr(0, name.size() - 4);
  if (folder.has_child_folder(mailbox) || !folder.target_metadata(mailbox)) return false;
  return is_mailbox_file(rules, folder, mailbox);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

PstFileInfo make_record(const std::string& name, const std::string& path,
                        const platform::FileMetadata& meta) {
  PstFileInfo info;
  info.name = name.empty() ? "Unknown" : common::to_utf8_lossy(name);
  info.path = common::to_utf8_lossy(path);
  info.size = meta.size;
  info.last_modified = meta.modified_seconds < 0 ? 0 : static_cast<uint64_t>(meta.modified_seconds);
  return info;
}

void list_folder(Walk& walk, platform::Folder& folder, const std::string& path, unsigned depth);

// Lists `folder` unless its real folder was listed before in this walk.
void list_once(Walk& walk, platform::Folder& folder, const std::string& path, unsigned depth) {
  const auto id = folder.identity();
  if (!id || !walk.listed.insert(*id).second) return;
  list_folder(walk, folder, path, depth);
}

void enter_child(Walk& walk, const platform::Folder& parent, const std::string& name,
                 const std::string& path, unsigned depth) {
  if (depth > walk.rules.max_depth) return;
  if (walk.rules.cancelled()) return;
  if (auto child = parent.open_child(name)) list_once(walk, *child, path, depth);
}

void list_folder(Walk& walk, platform::Folder& folder, const std::string& path, unsigned depth) {
  const ScanRules& rules = walk.rules;
  platform::Folder::Entry entry;
  while (folder.next(entry)) {
    if (rules.cancelled()) return;
    switch (folder.kind(entry)) {
      case platform::EntryKind::File: {
        if (!is_mailbox_file(rules, folder, entry.name)) break;
        // What a link names, not the link; an entry gone meanwhile is skipped.
        if (const auto meta = folder.target_metadata(entry.name))
          walk.results.push_back(make_record(entry.name, join(path, entry.name), *meta));
        break;
      }
      case platform::EntryKind::Folder:
        if (rules.passes_over_name(lower(common::to_utf8_lossy(entry.name)))) break;
        if (is_subfolders_of_a_mailbox(rules, folder, entry.name)) break;
        enter_child(walk, folder, entry.name, join(path, entry.name), depth + 1);
        break;
      case platform::EntryKind::Other:
        break;
    }
  }
}

// The start folder is listed whatever its name.
void scan(const ScanRules& rules, const std::string& folder, unsigned depth,
          std::vector<PstFileInfo>& results) {
  if (depth > rules.max_depth) return;
  if (rules.cancelled()) return;
  Walk walk{rules, results, {}};
  if (auto listing = platform::Folder::open(folder)) list_once(walk, *listing, folder, depth);
}

}  // namespace

void scan_dir_for_detection(const std::string& folder, std::vector<PstFileInfo>& results,
                            unsigned depth, unsigned max_depth, const std::string& detection_id) {
  const ScanRules rules{max_depth, detection_extension, detection_passes_over, false, false,
                        &detection_id};
  scan(rules, folder, depth, results);
}

void scan_mail_store_for_detection(const std::string& folder, std::vector<PstFileInfo>& results,
                                   const std::string& detection_id) {
  const ScanRules rules{kMailStoreMaxDepth, detection_extension, detection_passes_over, true,
                        false, &detection_id};
  scan(rules, folder, 0, results);
}

void add_mailbox_file_for_detection(const std::string& path, std::vector<PstFileInfo>& results) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string lower_name = lower(common::to_utf8_lossy(name));
  const auto ext = extension_of(lower_name);
  const bool by_name = ext && detection_extension(*ext);
  if (!by_name && (ext || lower_name.empty() || lower_name.starts_with('.') ||
                   platform::mailbox_start(path) != platform::MailboxStart::FromLine))
    return;
  if (const auto meta = platform::metadata(path)) {
    if (platform::Folder::open(path)) return;  // a folder is no mailbox file
    results.push_back(make_record(name, path, *meta));
  }
}

void scan_dir_for_import(const std::string& folder, std::vector<PstFileInfo>& results,
                         unsigned depth) {
  const ScanRules rules{kImportScanMaxDepth, import_extension, import_passes_over, false, true,
                        nullptr};
  scan(rules, folder, depth, results);
}

CommandResult scan_folder_for_pst_files(const std::string& folder_path) {
  std::vector<PstFileInfo> found;
  scan_dir_for_import(folder_path, found, 0);
  return core::Answer::raw(to_ordered_json_text(found));
}

}  // namespace discovery
