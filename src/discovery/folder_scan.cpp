// Both walks pass over whatever cannot be read, without a word: a folder that cannot be
// listed, an entry that vanished, a link that leads nowhere. Links are followed; the
// depth limit is what ends a walk through a link back to an ancestor.
#include "discovery/folder_scan.h"

#include <algorithm>
#include <array>
#include <optional>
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
  const std::string* detection_id;  // null: the walk cannot be cancelled

  bool cancelled() const { return detection_id && is_detection_cancelled(*detection_id); }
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

void list_folder(const ScanRules& rules, platform::Folder& folder, const std::string& path,
                 unsigned depth, std::vector<PstFileInfo>& results);

void enter_child(const ScanRules& rules, const platform::Folder& parent, const std::string& name,
                 const std::string& path, unsigned depth, std::vector<PstFileInfo>& results) {
  if (depth > rules.max_depth) return;
  if (rules.cancelled()) return;
  if (auto child = parent.open_child(name)) list_folder(rules, *child, path, depth, results);
}

void list_folder(const ScanRules& rules, platform::Folder& folder, const std::string& path,
                 unsigned depth, std::vector<PstFileInfo>& results) {
  platform::Folder::Entry entry;
  while (folder.next(entry)) {
    if (rules.cancelled()) return;
    switch (folder.kind(entry)) {
      case platform::EntryKind::File: {
        const auto ext = extension_of(entry.name);
        if (!ext || !rules.takes_extension(lower(common::to_utf8_lossy(*ext)))) break;
        // A link's own data, as the listing reports it; an entry gone meanwhile is skipped.
        if (const auto meta = folder.own_metadata(entry.name))
          results.push_back(make_record(entry.name, join(path, entry.name), *meta));
        break;
      }
      case platform::EntryKind::Folder:
        if (rules.passes_over_name(lower(common::to_utf8_lossy(entry.name)))) break;
        enter_child(rules, folder, entry.name, join(path, entry.name), depth + 1, results);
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
  if (auto listing = platform::Folder::open(folder))
    list_folder(rules, *listing, folder, depth, results);
}

}  // namespace

void scan_dir_for_detection(const std::string& folder, std::vector<PstFileInfo>& results,
                            unsigned depth, unsigned max_depth, const std::string& detection_id) {
  const ScanRules rules{max_depth, detection_extension, detection_passes_over, &detection_id};
  scan(rules, folder, depth, results);
}

void scan_dir_for_import(const std::string& folder, std::vector<PstFileInfo>& results,
                         unsigned depth) {
  const ScanRules rules{kImportScanMaxDepth, import_extension, import_passes_over, nullptr};
  scan(rules, folder, depth, results);
}

CommandResult scan_folder_for_pst_files(const std::string& folder_path) {
  std::vector<PstFileInfo> found;
  scan_dir_for_import(folder_path, found, 0);
  return shell::Answer::raw(to_ordered_json_text(found));
}

}  // namespace discovery
