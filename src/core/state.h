// The process-wide objects that commands and tasks share. Each is created on first
// use and never destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "core/async.h"

namespace shell {

std::atomic<bool>& CLOSE_CONFIRMATION_PENDING();

}  // namespace shell
