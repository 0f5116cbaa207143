#include "discovery/detection.h"

#include <cstdio>
#include <set>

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
  if (base.empty() || base.back() == '/') return base + relative;
  return base + '/' + relative;
}

void emit(webshell::App& app, const std::string& event, const common::json& payload) {
  (void)app.emit(event, payload);  // the interface may be gone; the detection goes on
}

}  // namespace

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
  if (auto cached = get_cached_detection(setup.now())) {
    console("Using cached PST file detection results");
    return shell::Answer::raw(to_ordered_json_text(*cached));
  }

  console("Starting comprehensive PST file detection...");
  const std::vector<std::string> locations = setup.locations();
  const uint64_t total = locations.size();
  console("Searching " + std::to_string(total) + " paths for PST files...");

  const auto cancelled = [&] {
    if (!is_detection_cancelled(detection_id)) return false;
    console("Detection cancelled by user");
    return true;
  };

  std::vector<PstFileInfo> found;
  std::set<std::string> seen;
  for (uint64_t i = 0; i < total; ++i) {
    if (cancelled()) return common::fail("Detection cancelled");
    const std::string& location = locations[i];
    const std::string shown = common::to_utf8_lossy(location);
    const uint64_t current = i + 1;
    console("[" + std::to_string(current) + "/" + std::to_string(total) + "] Scanning: " + shown);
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
    scan_dir_for_detection(location, scanned, 0, kDetectionMaxDepth, detection_id);
    for (auto& record : scanned) {
      if (!seen.insert(record.path).second) continue;
      emit(app, "detect-item", {{"detectionId", detection_id}, {"item", to_json_value(record)}});
      found.push_back(std::move(record));
    }
  }
  if (total > 0 && cancelled()) return common::fail("Detection cancelled");

  console("Detection complete: Found " + std::to_string(found.size()) + " unique PST files");
  store_cached_detection(found, setup.now());
  return shell::Answer::raw(to_ordered_json_text(found));
}

CommandResult detect_outlook_pst_files(webshell::Window& window, const std::string& detection_id) {
  return run_detection(window.app(), detection_id, DetectionSetup{});
}

}  // namespace discovery
