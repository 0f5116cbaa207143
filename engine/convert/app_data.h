// Where the engine keeps its checkpoints and logs, by the rule of base/app_paths.h
// that the program shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamlo::convert {

// The application-data folder of this process (its HOME for the home).
std::optional<std::filesystem::path> app_data_dir();

// <APPDATA>/Ferrowind/checkpoints/<stem>_checkpoint.json ("unknown" without a stem).
std::optional<std::filesystem::path> checkpoint_path_for(std::string_view mailbox_path);
std::optional<std::filesystem::path> logs_dir();

// Creates `dir` and whatever is missing above it, each level private to the user
// (0700); levels at or below <APPDATA>/Ferrowind that are the user's own but open to
// others (made so by earlier versions) are narrowed to 0700. False when `dir` is not
// a folder afterwards.
bool make_private_dirs(const std::filesystem::path& dir);

}  // namespace tamlo::convert
