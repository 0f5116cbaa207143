/*
 * Turns requests into JSON text and answer lines back into records. An answer line is parsed into
 * a value first; the array form goes by position straight to from_parts, while the object form is
 * scanned a second time by KeyCounter before its fields are looked up by name. Both forms meet in
 * from_parts, which checks the types. A request that cannot be written gives an error, a line that
 * is no answer gives nothing.
 */
#include "engine/service_records.h"

#include <array>

namespace engine {

namespace {

void append_string(std::string& out, const std::string& text) {
  // nlohmann escapes quotes, backslashes and control characters and leaves the rest raw.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::strict);
}

// Counts the top-level keys that the object form knows; a repeat makes the line no answer.
// nlohmann keeps the last value of a repeated key, so repeats are found on the raw text.
class KeyCounter : public nlohmann::json_sax<json> {
 public:
  // One count for each name in key()'s `known`, in the same order.
  std::array<int, 4> seen{};

  // The value callbacks only let the scan go on; returning false would stop it.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Arrays and objects both add depth, so only the outermost object's keys are at 1. In
    // {"id":"7","data":{"id":"8"}} the inner id is at depth 2 and `id` is counted once.
    if (depth_ != 1) return true;
    static constexpr std::array<std::string_view, 4> known = {"id", "success", "data", "error"};
    for (size_t i = 0; i < known.size(); ++i)
      if (k == known[i]) ++seen[i];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
};

std::optional<ServiceResponse> from_parts(const json* id, const json* success, const json* data,
                                          const json* error) {
  // A null pointer means the field is absent. `data` must be present but may be JSON null, which
  // passes as a value.
  if (!id || !id->is_string() || !success || !success->is_boolean() || !data) return std::nullopt;
  ServiceResponse r;
  r.id = id->get<std::string>();
  r.success = success->get<bool>();
  r.data = *data;
  if (error && !error->is_null()) {
    if (!error->is_string()) return std::nullopt;
    r.error = error->get<std::string>();
  }
  return r;
}

}  // namespace

common::Result<std::string> serialize_service_request(const ServiceRequest& request) {
  try {
    std::string out = "{\"id\":";
    append_string(out, request.id);
    out += ",\"command\":";
    append_string(out, request.command);
    out += ",\"params\":";
    // Strict dumping throws on text that is not UTF-8, which the catch below turns into an error.
    // Line breaks inside strings come out escaped, so the request stays on one line.
    out += request.params.dump(-1, ' ', false, json::error_handler_t::strict);
    if (request.priority) {
      out += ",\"priority\":";
      // to_string takes the uint8_t as an integer, so 10 is written as "10" and not as the
      // character with that code.
      out += std::to_string(*request.priority);
    }
    out += '}';
    return out;
  } catch (const json::exception& e) {
    return common::fail(e.what());
  }
}

std::optional<ServiceResponse> parse_service_response(std::string_view line) {
  auto parsed = common::parse_json(line);
  if (!parsed) return std::nullopt;
  const json& v = *parsed;
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    return from_parts(&v[0], &v[1], &v[2], &v[3]);
  }
  if (!v.is_object()) return std::nullopt;
  KeyCounter counter;
  if (!json::sax_parse(line, &counter)) return std::nullopt;
  for (int n : counter.seen)
    if (n > 1) return std::nullopt;
  const auto field = [&](const char* k) -> const json* {
    auto it = v.find(k);
    return it == v.end() ? nullptr : &*it;
  };
  return from_parts(field("id"), field("success"), field("data"), field("error"));
}

json serialize_stats_snapshot(const ServiceStatsSnapshot& s) {
  return json{{"total_requests", s.total_requests},
              {"successful_requests", s.successful_requests},
              {"failed_requests", s.failed_requests},
              {"avg_response_time_ms", s.avg_response_time_ms},
              {"restarts", s.restarts}};
}

}  // namespace engine
