#include "discovery/pst_file_info.h"

namespace discovery {

std::string to_ordered_json_text(const PstFileInfo& info) {
  return "{\"name\":" + common::dump_json(info.name) + ",\"path\":" + common::dump_json(info.path) +
         ",\"size\":" + std::to_string(info.size) +
         ",\"last_modified\":" + std::to_string(info.last_modified) + "}";
}

common::json to_json_value(const PstFileInfo& info) {
  return {{"name", info.name}, {"path", info.path}, {"size", info.size},
          {"last_modified", info.last_modified}};
}

bool operator==(const PstFileInfo& a, const PstFileInfo& b) {
  return a.name == b.name && a.path == b.path && a.size == b.size &&
         a.last_modified == b.last_modified;
}

}  // namespace discovery
