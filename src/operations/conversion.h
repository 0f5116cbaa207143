// The pieces of pst_convert's engine command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace operations {

// The flag word of an option key: '_' becomes '-', an ASCII capital becomes '-' and
// its lower case (without the '-' as the first character); all else is copied.
std::string to_kebab_case(std::string_view key);

// The value as compact JSON with every '"' at its start and its end removed.
std::string option_value_text(const common::json& value);

// "convert", the four positional texts, "--pause-file" and its path, then per member
// of an object `options`, in byte order of the keys, "--<kebab key>" and its value text.
std::vector<std::string> conversion_arguments(const std::string& pst_file_path, const std::string& format,
                                              const std::string& output_directory,
                                              const std::string& message_id, const std::string& pause_file,
                                              const std::optional<common::json>& options);

}  // namespace operations
