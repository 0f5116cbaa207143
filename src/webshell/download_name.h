// Where a download from a page is stored: a name made safe, in a folder, never over an
// existing file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {

// The page's suggested name without separators, control characters, leading dots or
// dashes, or a ".." of its own, cut to 200 bytes on a character boundary; "download"
// when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `folder/name`, or `folder/stem (n).ext` with the first n from 1 whose name is unused,
// created empty with O_EXCL so that no other writer takes it meanwhile. Nothing when no
// name could be claimed.
std::optional<std::filesystem::path> claim_download_path(const std::filesystem::path& folder,
                                                         const std::string& name);

}  // namespace webshell
