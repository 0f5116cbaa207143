// The engine's JSON writer driven by arbitrary bytes: any nesting, any string bytes.
// The text must always be valid JSON, and valid UTF-8 strings must read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_out.h"

namespace {

bool valid_utf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  tamlo::JsonBuilder j(out);
  // Open containers: true for an object (its members need keys).
  std::vector<bool> open;
  std::vector<std::string> strings;  // valid UTF-8 strings written, in order
  size_t i = 0;
  auto take_text = [&] {
    size_t n = i < in.size() ? static_cast<unsigned char>(in[i++]) % 32 : 0;
    n = std::min(n, in.size() - i);
    std::string_view t = in.substr(i, n);
    i += n;
    return t;
  };
  auto write_value = [&](unsigned op) {
    switch (op % 6) {
      case 0: {
        std::string_view t = take_text();
        j.value(t);
        if (valid_utf8(t)) strings.emplace_back(t);
        break;
      }
      case 1: j.value(static_cast<std::uint64_t>(op * std::uint64_t{0x9E3779B97F4A7C15u})); break;
      case 2: j.value(static_cast<std::int64_t>(-static_cast<std::int64_t>(op) * std::int64_t{0x7FFFFFFFFFFF})); break;
      case 3: j.value(op % 2 == 0); break;
      case 4: j.begin_object(); open.push_back(true); break;
      default: j.begin_array(); open.push_back(false); break;
    }
  };
  j.begin_array();
  open.push_back(false);
  while (i < in.size() && open.size() < 400) {
    const unsigned op = static_cast<unsigned char>(in[i++]);
    if (op % 7 == 6) {  // close the innermost container
      if (open.size() == 1) continue;
      if (open.back()) {
        j.end_object();
      } else {
        j.end_array();
      }
      open.pop_back();
      continue;
    }
    if (open.back()) {
      std::string_view k = take_text();
      j.key(k);
      if (valid_utf8(k)) strings.emplace_back(k);
    }
    write_value(op);
  }
  while (!open.empty()) {
    if (open.back()) {
      j.end_object();
    } else {
      j.end_array();
    }
    open.pop_back();
  }
  if (!nlohmann::json::accept(out)) std::abort();

  // Strings come back in writing order (keys in objects are visited in byte order by
  // nlohmann, so only arrays-only documents are compared exactly).
  if (out.find('{') == std::string::npos) {
    std::vector<std::string> back;
    std::vector<const nlohmann::json*> stack;
    const nlohmann::json doc = nlohmann::json::parse(out);
    auto collect = [&](const nlohmann::json& v, auto&& self) -> void {
      if (v.is_string()) back.push_back(v.get<std::string>());
      if (v.is_array())
        for (const auto& e : v) self(e, self);
    };
    collect(doc, collect);
    // Every valid string is among the strings read back, in order.
    size_t k = 0;
    for (const std::string& s : back)
      if (k < strings.size() && s == strings[k]) ++k;
    if (k != strings.size()) std::abort();
  }
  return 0;
}
