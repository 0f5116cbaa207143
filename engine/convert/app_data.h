// Where the engine keeps its checkpoints and logs: <APPDATA>/Ferrowind/...
// APPDATA is the variable when set, else $XDG_CONFIG_HOME, else $HOME/.config;
// the program looks them up by the same rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamlo::convert {

std::optional<std::filesystem::path> app_data_dir();

// The file stem of a mailbox path as the program computes it: the last named
// component (trailing separators and "." components do not count) without its
// final extension; nothing for an empty path, a root or "..".
std::optional<std::string> file_stem(std::string_view path);

// <APPDATA>/Ferrowind/checkpoints/<stem>_checkpoint.json ("unknown" without a stem).
std::optional<std::filesystem::path> checkpoint_path_for(std::string_view mailbox_path);
std::optional<std::filesystem::path> logs_dir();

// Creates `dir` and whatever is missing above it, each level private to the user
// (0700); levels at or below <APPDATA>/Ferrowind that are the user's own but open to
// others (made so by earlier versions) are narrowed to 0700. False when `dir` is not
// a folder afterwards.
bool make_private_dirs(const std::filesystem::path& dir);

}  // namespace tamlo::convert
