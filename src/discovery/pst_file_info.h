// One mailbox file found on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace discovery {

struct PstFileInfo {
  std::string name;  // last component of `path`, valid UTF-8
  std::string path;  // valid UTF-8
  // The scans always set both; an absent one is written as null.
  std::optional<uint64_t> size;
  std::optional<uint64_t> last_modified;  // whole seconds since the Unix epoch
};

// As a command answer: keys in declared order (name, path, size, last_modified).
std::string to_ordered_json_text(const PstFileInfo& info);
std::string to_ordered_json_text(const std::vector<PstFileInfo>& list);
// As a JSON value inside an event: keys in byte order.
common::json to_json_value(const PstFileInfo& info);

bool operator==(const PstFileInfo& a, const PstFileInfo& b);

}  // namespace discovery
