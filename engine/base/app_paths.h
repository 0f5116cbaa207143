// Where the engine keeps its checkpoints and logs: <APPDATA>/Ferrowind/... This
// file is compiled into the program as well, which looks them up by the same rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamlo {

// APPDATA when it is set, else XDG_CONFIG_HOME when it is not empty, else
// `home`/.config; nothing without a home.
std::optional<std::filesystem::path> app_data_dir(const std::optional<std::filesystem::path>& home);

// The application's own folder below it: <app_data>/Ferrowind.
std::filesystem::path own_app_dir(const std::filesystem::path& app_data);

// The file stem of a mailbox path: the last named component (trailing separators
// and "." components do not count) without its final extension; nothing for an
// empty path, a root or "..".
std::optional<std::string> file_stem(std::string_view path);

// <app_data>/Ferrowind/checkpoints/<stem>_checkpoint.json
std::filesystem::path checkpoint_file(const std::filesystem::path& app_data, std::string_view stem);

// <app_data>/Ferrowind/logs
std::filesystem::path logs_dir(const std::filesystem::path& app_data);

}  // namespace tamlo
