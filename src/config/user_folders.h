// The user's download, desktop and documents folders, as the XDG user-dirs file names
// them, and the home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace config {

enum class UserFolder { Download, Desktop, Document, Home };

// $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs) names the first three;
// without an entry they are ~/Downloads, ~/Desktop and ~/Documents. Nothing when the
// home folder is unknown.
std::optional<std::filesystem::path> user_folder(UserFolder which);

// Reads the value of `XDG_<name>_DIR` from the text of a user-dirs file, with "$HOME"
// expanded to `home`; nothing when the entry is absent or malformed.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, std::string_view name,
                                                     const std::filesystem::path& home);

}  // namespace config
