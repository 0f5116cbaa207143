/*
 * Builds a file record's JSON along two paths, as hand-joined text whose key order is the order of
 * the pieces and as a common::json value; both turn an absent number into null.
 */
#include "discovery/pst_file_info.h"

namespace discovery {

namespace {

std::string number_or_null(const std::optional<uint64_t>& n) {
  return n ? std::to_string(*n) : "null";
}

common::json value_or_null(const std::optional<uint64_t>& n) {
  return n ? common::json(*n) : common::json();
}

}  // namespace

// dump_json supplies the quotes and escapes for name and path, so a quote or backslash in a file
// name cannot break the text.
std::string to_ordered_json_text(const PstFileInfo& info) {
  return "{\"name\":" + common::dump_json(info.name) + ",\"path\":" + common::dump_json(info.path) +
         ",\"size\":" + number_or_null(info.size) +
         ",\"last_modified\":" + number_or_null(info.last_modified) + "}";
}

std::string to_ordered_json_text(const std::vector<PstFileInfo>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // An empty list gives [] and two items give [a,b].
    if (i) out += ',';
    out += to_ordered_json_text(list[i]);
  }
  out += ']';
  return out;
}

common::json to_json_value(const PstFileInfo& info) {
  return {{"name", info.name},
          {"path", info.path},
          {"size", value_or_null(info.size)},
          {"last_modified", value_or_null(info.last_modified)}};
}

bool operator==(const PstFileInfo& a, const PstFileInfo& b) {
  return a.name == b.name && a.path == b.path && a.size == b.size &&
         a.last_modified == b.last_modified;
}

}  // namespace discovery
