/*
 * Builds the ordered list of places where mailboxes may lie, walks it and reports progress and
 * finds as events while the answer is still being collected. Fixed folders come first, then
 * Thunderbird profiles read from profiles.ini or recognised by content, then other mail folders
 * and spool files. Each location's kind picks the scan that reads it, and the records are merged
 * by path. Two states are shared with other commands: the cache, read before the search and
 * written after it, and the set of cancelled ids, tested along the way.
 */
#include "discovery/detection.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "common/json.h"
#include "discovery/cancellation.h"
#include "discovery/folder_scan.h"
#include "platform/dir_listing.h"
#include "platform/paths.h"

namespace discovery {

namespace {

// One diagnostic line on standard error, written in one piece.
void console(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string join(const std::string& base, const char* relative) {
  // An empty base gives the relative part alone, which the system would resolve against the
  // working folder; callers therefore test for an empty home first.
  if (base.empty() || base.back() == '/') return base + relative;
  return base + '/' + relative;
}

void emit(webshell::App& app, const std::string& event, const common::json& payload) {
  (void)app.emit(event, payload);  // the interface may be gone; the detection goes on
}

// Dropping "\r" lets files with CRLF line ends parse like others. A text of blanks only gives npos
// for both ends, and substr would throw on that start, hence the test.
std::string trim(std::string s) {
  const size_t b = s.find_first_not_of(" \t\r");
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// profiles.ini is small; a larger file is no Thunderbird list of profiles.
constexpr std::streamsize kProfilesIniLimit = 1 << 20;

// The profile folders a profiles.ini in `tb_home` lists, in its order; nothing when
// there is no such file.
std::optional<std::vector<std::string>> listed_profiles(const std::string& tb_home) {
  std::ifstream in(join(tb_home, "profiles.ini"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kProfilesIniLimit, '\0');
  in.read(text.data(), kProfilesIniLimit);
  // A file shorter than the buffer ends the read early, so gcount gives the true length; without
  // the cut, the zero padding would be parsed as text.
  text.resize(static_cast<size_t>(in.gcount()));

  std::vector<std::string> profiles;
  std::string path;
  // Unset until the section holds an IsRelative line, which keeps "not stated" apart from "stated
  // as 0".
  std::optional<bool> relative;
  bool in_profile = false;
  const auto finish = [&] {
    if (in_profile && !path.empty()) {
      // Without IsRelative the path decides: "Profiles/ab" is joined to tb_home, while "/data/ab"
      // is taken as it stands.
      const bool rel = relative.value_or(path.front() != '/');
      std::string full = rel ? join(tb_home, path.c_str()) : path;
      if (std::find(profiles.begin(), profiles.end(), full) == profiles.end())
        profiles.push_back(std::move(full));
    }
    // Both values start afresh for each section; otherwise a section without a Path would inherit
    // the one before it.
    path.clear();
    relative.reset();
  };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.starts_with('[')) {
      // A header closes the section above it, so finish must run before in_profile changes to
      // describe the new one.
      finish();
      in_profile = line.starts_with("[Profile");
      continue;
    }
    // Only the first "=" separates, so a path that itself holds "=" stays whole.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Path") path = value;
    if (key == "IsRelative") relative = value == "1";
  }
  // No header follows the last section, so it is closed here.
  finish();
  return profiles;
}

// Without a profiles.ini, the folders of `tb_home` that hold a Mail or ImapMail folder.
std::vector<std::string> profiles_by_content(const std::string& tb_home) {
  std::vector<std::string> out;
  auto home = platform::Folder::open(tb_home);
  if (!home) return out;
  platform::Folder::Entry e;
  while (home->next(e)) {
    if (home->kind(e) != platform::EntryKind::Folder) continue;
    auto profile = home->open_child(e.name);
    if (profile && (profile->has_child_folder("Mail") || profile->has_child_folder("ImapMail")))
      out.push_back(join(tb_home, e.name.c_str()));
  }
  // Folder listings come in no fixed order; sorting keeps the locations the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<DetectionLocation> linux_mail_locations(const std::string& home,
                                                    const std::string& user,
                                                    const std::string& spool_root) {
  using Kind = DetectionLocation::Kind;
  std::vector<DetectionLocation> out;
  if (!home.empty()) {
    static constexpr const char* kThunderbirdHomes[] = {
        ".thunderbird",
        "snap/thunderbird/common/.thunderbird",
        ".var/app/org.mozilla.Thunderbird/.thunderbird",
        ".mozilla-thunderbird",
    };
    for (const char* relative : kThunderbirdHomes) {
      const std::string tb_home = join(home, relative);
      // A profiles.ini that can be opened decides alone, even when it lists no profile: an empty
      // list is still a value.
      const auto profiles = listed_profiles(tb_home).value_or(profiles_by_content(tb_home));
      for (const std::string& profile : profiles)
        for (const char* store : {"Mail", "ImapMail"})
          out.emplace_back(join(profile, store), Kind::MailStore);
    }
    out.emplace_back(join(home, "mbox"), Kind::File);
    out.emplace_back(join(home, "Mail"), Kind::MailStore);
    out.emplace_back(join(home, "mail"), Kind::MailStore);
    out.emplace_back(join(home, ".local/share/evolution/mail/local"), Kind::MailStore);
    out.emplace_back(join(home, ".evolution/mail/local"), Kind::MailStore);
  }
  // With an empty user the path would name the spool folder itself. For "ann" and "/var" the two
  // files are /var/mail/ann and /var/spool/mail/ann.
  if (!user.empty())
    for (const char* spool : {"mail/", "spool/mail/"})
      out.emplace_back(join(spool_root, spool) + user, Kind::File);
  return out;
}

std::vector<DetectionLocation> all_detection_locations() {
  std::vector<DetectionLocation> out;
  for (auto& path : detection_locations()) out.emplace_back(std::move(path));
  const auto home = platform::profile_dir();
  std::string home_text = home ? home->string() : std::string();
  while (home_text.size() > 1 && home_text.back() == '/') home_text.pop_back();
  for (auto& l : linux_mail_locations(home_text, platform::user_name().value_or("")))
    out.push_back(std::move(l));
  return out;
}

std::vector<std::string> detection_locations() {
  static constexpr const char* kBelowHome[] = {
      "Documents/Outlook Files",
      "AppData/Local/Microsoft/Outlook",
      "AppData/Roaming/Microsoft/Outlook",
      "Documents",
      "Desktop",
      "Downloads",
      "OneDrive",
      "OneDrive - Personal",
  };
  std::vector<std::string> locations;
  if (const auto home = platform::profile_dir())
    for (const char* relative : kBelowHome) locations.push_back(join(home->string(), relative));
  // An empty PUBLIC would name the working folder's Documents; it counts as unset.
  if (const auto pub = platform::public_dir();
      pub && !pub->empty() && common::to_utf8_lossy(*pub) == *pub)
    locations.push_back(join(*pub, "Documents"));
  return locations;
}

CommandResult run_detection(webshell::App& app, const std::string& detection_id,
                            const DetectionSetup& setup) {
  // A fresh cached list answers at once: no location is visited, no event is sent and cancellation
  // is not tested.
  if (auto cached = get_cached_detection(setup.now())) {
    console("Using cached PST file detection results");
    return core::Answer::raw(to_ordered_json_text(*cached));
  }

  console("Starting comprehensive PST file detection...");
  const std::vector<DetectionLocation> locations = setup.locations();
  const uint64_t total = locations.size();
  console("Searching " + std::to_string(total) + " paths for PST files...");

  const auto cancelled = [&] {
    // Ids are never taken out of the cancelled set, so each detection needs an id not cancelled
    // before.
    if (!is_detection_cancelled(detection_id)) return false;
    console("Detection cancelled by user");
    return true;
  };

  std::vector<PstFileInfo> found;
  std::set<std::string> seen;
  // Spool files named twice (/var/mail is often a link to /var/spool/mail) count once.
  std::set<platform::NodeIdentity> spool_files;
  for (uint64_t i = 0; i < total; ++i) {
    if (cancelled()) return common::fail("Detection cancelled");
    const std::string& location = locations[i].path;
    const std::string shown = common::to_utf8_lossy(location);
    const uint64_t current = i + 1;
    console("[" + std::to_string(current) + "/" + std::to_string(total) + "] Scanning: " + shown);
    // Sent before the existence test, so the count reaches total even when locations are missing.
    emit(app, "detect-progress",
         {{"detectionId", detection_id},
          {"current", current},
          {"total", total},
          {"message", "Scanning: " + shown}});

    if (!platform::metadata(location)) {
      console("  Path does not exist: " + shown);
      continue;
    }
    std::vector<PstFileInfo> scanned;
    switch (locations[i].kind) {
      case DetectionLocation::Kind::Folder:
        scan_dir_for_detection(location, scanned, 0, kDetectionMaxDepth, detection_id);
        break;
      case DetectionLocation::Kind::MailStore:
        scan_mail_store_for_detection(location, scanned, detection_id);
        break;
      case DetectionLocation::Kind::File:
        if (const auto id = platform::identity_of(location); id && spool_files.insert(*id).second)
          add_mailbox_file_for_detection(location, scanned);
        break;
    }
    for (auto& record : scanned) {
      // Locations overlap: a file in "Documents/Outlook Files" is found there first and again one
      // level below "Documents". The second find has the same path and is dropped.
      if (!seen.insert(record.path).second) continue;
      // The event must be built before the record is moved into found.
      emit(app, "detect-item", {{"detectionId", detection_id}, {"item", to_json_value(record)}});
      found.push_back(std::move(record));
    }
  }
  // A scan cancelled midway returns what it has so far. Testing again after the last location
  // keeps such a partial list from being cached as complete.
  if (total > 0 && cancelled()) return common::fail("Detection cancelled");

  console("Detection complete: Found " + std::to_string(found.size()) + " unique PST files");
  // The clock is read again, so the lifetime counts from the end of the search. A busy cache
  // stores nothing, but the answer is still returned.
  store_cached_detection(found, setup.now());
  return core::Answer::raw(to_ordered_json_text(found));
}

CommandResult detect_outlook_pst_files(webshell::Window& window, const std::string& detection_id) {
  return run_detection(window.app(), detection_id, DetectionSetup{});
}

}  // namespace discovery
