// What every command body returns: a JSON answer (null for none) or a failure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "webshell/api.h"

namespace core {

using common::json;

// A command's success value: a JSON value (objects in byte order), or JSON text that is
// already written, for records that keep their declared field order.
struct Answer {
  Answer(json v) : value(std::move(v)) {}
  static Answer raw(std::string json_text) {
    Answer a{json()};
    a.raw_text = std::move(json_text);
    return a;
  }
  // The answer is what went ahead through the call's responder (Responder::send_ahead).
  static Answer sent_ahead() {
    Answer a{json()};
    a.ahead = true;
    return a;
  }
  std::string text() const { return raw_text ? *raw_text : common::dump_json(value); }
  // The text without a copy: an answer can be a whole folder's listing.
  std::string take_text() && { return raw_text ? std::move(*raw_text) : common::dump_json(value); }

  json value;
  std::optional<std::string> raw_text;
  bool ahead = false;
};

using CommandResult = common::Result<Answer>;

// The answer of a command whose body a later step of the program builds.
inline CommandResult not_built(const char* command) {
  return common::fail(std::string("Command ") + command + " is not built yet");
}

}  // namespace core
