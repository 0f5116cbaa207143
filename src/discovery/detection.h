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

// One place a detection searches.
struct DetectionLocation {
  enum class Kind {
    Folder,     // listed down to kDetectionMaxDepth
    MailStore,  // a mail program's store, listed deeper and read file by file
    File,       // one mailbox file, such as a mail spool
  };
  std::string path;
  Kind kind = Kind::Folder;

  DetectionLocation(std::string p, Kind k = Kind::Folder) : path(std::move(p)), kind(k) {}
  bool operator==(const DetectionLocation&) const = default;
};

// Where Linux mail programs keep mailboxes, below the profile folder `home`: the Mail and
// ImapMail folders of every Thunderbird profile that a profiles.ini of the Thunderbird
// homes lists (~/.thunderbird, its snap and flatpak homes, ~/.mozilla-thunderbird),
// ~/mbox, ~/Mail, ~/mail, Evolution's local folders, then the spool files
// /var/mail/<user> and /var/spool/mail/<user> (`spool_root` stands for /var).
std::vector<DetectionLocation> linux_mail_locations(const std::string& home,
                                                    const std::string& user,
                                                    const std::string& spool_root = "/var");

// detection_locations(), then linux_mail_locations() for the user's home and name.
std::vector<DetectionLocation> all_detection_locations();

// What a detection takes from its surroundings. The command uses the real locations and
// the system clock; tests give their own.
struct DetectionSetup {
  std::function<std::vector<DetectionLocation>()> locations = all_detection_locations;
  std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
};

// The body of detect_outlook_pst_files; events go to every web view of `app`.
CommandResult run_detection(webshell::App& app, const std::string& detection_id,
                            const DetectionSetup& setup);

}  // namespace discovery
