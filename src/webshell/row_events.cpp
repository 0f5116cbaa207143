// Events sent as rows: what a shell without rows makes of them, and the text a batch
// opens a run of them with.
#include "webshell/row_events.h"

namespace webshell {

// Rebuilds the full payload from a shape and one row, then sends it through the ordinary emit.
// Each text is parsed without exceptions, so malformed JSON comes back as a discarded value and
// ends in a failure before anything is sent.
Result<void> App::emit_row(const std::string& event, const std::shared_ptr<const RowShape>& shape,
                           std::string row_json) {
  json payload = json::parse(shape->base, nullptr, false);
  json key = json::parse(shape->key, nullptr, false);
  json row = json::parse(row_json, nullptr, false);
  const size_t fixed = shape->fixed_at.size();
  if (!payload.is_object() || !key.is_string() || !row.is_array() || fixed != shape->fixed_values.size() ||
      row.size() + fixed != shape->record_keys.size())
    return common::fail("the event row does not fit its shape");
  json record = json::object();
  // With keys a, b, c, fixed_at {1}, fixed value 9 and row [1,2], the record is a=1, b=9, c=2.
  // fixed_at must be ascending, since f moves on only when its current place equals i.
  for (size_t i = 0, f = 0, r = 0; i < shape->record_keys.size(); ++i) {
    json name = json::parse(shape->record_keys[i], nullptr, false);
    if (!name.is_string()) return common::fail("the event row does not fit its shape");
    if (f < fixed && shape->fixed_at[f] == i) {
      json value = json::parse(shape->fixed_values[f++], nullptr, false);
      if (value.is_discarded()) return common::fail("the event row does not fit its shape");
      record[name.get<std::string>()] = std::move(value);
    } else {
      record[name.get<std::string>()] = std::move(row[r++]);
    }
  }
  payload[key.get<std::string>()] = std::move(record);
  return emit(event, payload);
}

// A backslash could hide the same name behind an escape, so any key with one is turned down
// instead of being decoded.
bool row_key(std::string_view key) {
  return key != "\"__proto__\"" && key.find('\\') == std::string_view::npos;
}

// Plain text search: a string value "__proto__" counts as well as a key.
bool holds_proto_key(std::string_view json_text) {
  return json_text.find("\"__proto__\"") != std::string_view::npos;
}

// Joins texts that must already be JSON; nothing is parsed or escaped here. Base {"n":1}, key "r",
// record keys "a" and "b" and value 9 at place 1 give {"n":1},"r",["a","b"],[1],[9].
std::string row_group_head(const RowShape& shape) {
  std::string head = shape.base + "," + shape.key + ",[";
  for (size_t i = 0; i < shape.record_keys.size(); ++i) {
    if (i) head += ',';
    head += shape.record_keys[i];
  }
  head += "],[";
  for (size_t i = 0; i < shape.fixed_at.size(); ++i) {
    if (i) head += ',';
    head += std::to_string(shape.fixed_at[i]);
  }
  head += "],[";
  for (size_t i = 0; i < shape.fixed_values.size(); ++i) {
    if (i) head += ',';
    head += shape.fixed_values[i];
  }
  head += ']';
  return head;
}

}  // namespace webshell
