// Where the engine keeps a conversion's checkpoint and its logs, under the
// application-data folder: platform::app_data_dir and the engine's own base/app_paths,
// compiled in here, so both name the same files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace operations {

// <APPDATA>/Ferrowind/checkpoints/<stem>_checkpoint.json. Fails with "Invalid PST file
// path" (tested first) or "APPDATA not set".
common::Result<std::string> checkpoint_file_path(std::string_view pst_file_path);

// The same path as a conversion reports it: never fails; no application-data folder
// gives a relative path, no stem the stem "unknown".
std::string conversion_checkpoint_path(std::string_view pst_file_path);

// The lines of `content`: split at line feeds, one carriage return before each dropped,
// no empty line after a final line feed.
std::vector<std::string> split_log_lines(std::string_view content);

}  // namespace operations
