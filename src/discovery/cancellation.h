// Cancelled detection ids. The set only grows; its lock is only ever tried.
#pragma once

#include <string>

#include "discovery/commands.h"

namespace discovery {

// True when `detection_id` has been cancelled; false also while the set is busy.
bool is_detection_cancelled(const std::string& detection_id);

}  // namespace discovery
