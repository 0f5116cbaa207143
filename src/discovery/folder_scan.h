// The two recursive walks that find mailbox files below a folder.
#pragma once

#include <string>
#include <vector>

#include "discovery/pst_file_info.h"

namespace discovery {

// Deepest level the import scan lists; the folder it starts from is level 0.
constexpr unsigned kImportScanMaxDepth = 3;

// Deepest level listed below a mail program's store (Thunderbird's Mail and ImapMail).
constexpr unsigned kMailStoreMaxDepth = 6;

// Both scans take a file without an extension (and not hidden) when its first line is a
// From_ line, and an empty one when its "<name>.sbd" subfolder folder is beside it; a
// mailbox's ".sbd" folder is not entered, as the mailbox's folder tree holds it. Each
// real folder is listed once, however many links lead to it.

// Appends every file with a mailbox extension ("mb", "mbx", "mbox", "mailbox") found in
// `folder` and its subfolders down to `max_depth`, depth first in listing order. Returns
// as soon as `detection_id` is found cancelled (tested on entering each folder and
// before each entry); what was appended until then stays.
void scan_dir_for_detection(const std::string& folder, std::vector<PstFileInfo>& results,
                            unsigned depth, unsigned max_depth, const std::string& detection_id);

// As scan_dir_for_detection over a mail program's store down to kMailStoreMaxDepth, where
// every file that is no known index, database, filter or lock file is read to see whether
// it is a mailbox.
void scan_mail_store_for_detection(const std::string& folder, std::vector<PstFileInfo>& results,
                                   const std::string& detection_id);

// Appends the file at `path` when it is a mailbox by the detection's rules (a spool
// file such as /var/mail/<user>); nothing for a folder or a missing file.
void add_mailbox_file_for_detection(const std::string& path, std::vector<PstFileInfo>& results);

// Appends every ".mbox" file found in `folder` and its subfolders down to
// kImportScanMaxDepth, depth first in listing order; also a file whose name has some
// other extension when a Thunderbird index "<name>.msf" is beside it and it begins with
// a From_ line (Thunderbird folder names may hold dots).
void scan_dir_for_import(const std::string& folder, std::vector<PstFileInfo>& results,
                         unsigned depth);

}  // namespace discovery
