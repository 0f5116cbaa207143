// Detection of mailbox files in the user's well-known folders.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery/commands.h"
#include "discovery/detection_cache.h"

namespace discovery {

// Deepest level the detection lists below each location (the location is level 0).
constexpr unsigned kDetectionMaxDepth = 2;

// The locations in their order: eight below the profile folder (left out without one),
// then PUBLIC's Documents when PUBLIC is set to valid UTF-8. Relative parts are joined
// with "/", so "Documents/Outlook Files" is a subfolder of Documents.
std::vector<std::string> detection_locations();

// What a detection takes from its surroundings. The command uses the real locations and
// the system clock; tests give their own.
struct DetectionSetup {
  std::function<std::vector<std::string>()> locations = detection_locations;
  std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
};

// The body of detect_outlook_pst_files; events go to every web view of `app`.
CommandResult run_detection(webshell::App& app, const std::string& detection_id,
                            const DetectionSetup& setup);

}  // namespace discovery
