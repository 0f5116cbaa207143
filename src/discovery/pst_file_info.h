// One mailbox file found on disk.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace discovery {

struct PstFileInfo {
  std::string name;
  std::string path;
  uint64_t size = 0;
  uint64_t last_modified = 0;  // whole seconds since the Unix epoch
};

// As a command answer: keys in declared order (name, path, size, last_modified).
std::string to_ordered_json_text(const PstFileInfo& info);
// As a JSON value inside an event: keys in byte order.
common::json to_json_value(const PstFileInfo& info);

bool operator==(const PstFileInfo& a, const PstFileInfo& b);

}  // namespace discovery
