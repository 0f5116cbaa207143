// A local Thunderbird profile as a send target: messages go into mbox files under the
// profile's "Local Folders", taken under the profile's lock.
#pragma once

#include <string>

#include "send/send_job.h"

namespace tamlo {

// `given`: a profile folder the user chose, or empty for the default profile named by
// profiles.ini under ~/.thunderbird. False with `error` when there is none.
bool find_thunderbird_profile(const std::string& given, std::string& profile, std::string& error);

SendOutcome copy_to_thunderbird(const SendJob& job, const std::string& profile);

// A folder name made safe as one file name: no separators, no "..", no leading dot or
// dash, no control characters, at most 200 bytes.
std::string safe_folder_file_name(const std::string& name);

}  // namespace tamlo
