// The two recursive walks that find mailbox files below a folder.
#pragma once

#include <string>
#include <vector>

#include "core/pst_file_info.h"

namespace discovery {

// Deepest level the import scan lists; the folder it starts from is level 0.
constexpr unsigned kImportScanMaxDepth = 3;

// Appends every file with a mailbox extension ("mb", "mbx", "mbox", "mailbox") found in
// `folder` and its subfolders down to `max_depth`, depth first in listing order. Returns
// as soon as `detection_id` is found cancelled (tested on entering each folder and
// before each entry); what was appended until then stays.
void scan_dir_for_detection(const std::string& folder, std::vector<PstFileInfo>& results,
                            unsigned depth, unsigned max_depth, const std::string& detection_id);

// Appends every ".mbox" file found in `folder` and its subfolders down to
// kImportScanMaxDepth, depth first in listing order.
void scan_dir_for_import(const std::string& folder, std::vector<PstFileInfo>& results,
                         unsigned depth);

}  // namespace discovery
