// The user's and the program's folders, mapped onto Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace platform {

namespace fs = std::filesystem;

// Full path of the running executable (/proc/self/exe).
common::Result<fs::path> current_exe_path();

// The application-data folder: $APPDATA when set, else $XDG_CONFIG_HOME, else $HOME/.config.
// Nothing when none of them can be had. The engine applies the same rule.
std::optional<fs::path> app_data_dir();

// The user's profile folder: $HOME, else the password database entry.
std::optional<fs::path> profile_dir();

// The user's login name from the password database, else $USER or $LOGNAME; nothing when
// none is a plain name (no "/", not "." or "..").
std::optional<std::string> user_name();

// The value of the environment variable PUBLIC when it is set.
std::optional<std::string> public_dir();

// The user's private temporary folder: $XDG_RUNTIME_DIR when it is a folder owned by
// the user with mode 0700, else <system temp>/radevodad-mbox-<uid>, created 0700 and
// checked to be the user's own real folder (not a link).
common::Result<fs::path> user_temp_dir();

// <system temp>/radevodad-mbox-<uid>, created 0700 and checked to be the user's own real
// folder (not a link): the fallback of user_temp_dir, and of the web views' data folder
// when no home folder is known.
common::Result<fs::path> private_system_temp_dir();

// Makes every missing folder of `dir`, from the root down, each private to the user
// (0700); folders that exist are left as they are. Fails with the system's text and the
// folder that could not be made.
common::Result<void> make_private_folders(const fs::path& dir);

// An environment variable, when set.
std::optional<std::string> env(const char* name);

}  // namespace platform
