// One engine run for one sign-in request. The request travels on the engine's standard
// input ("--json -"): it carries codes, tokens and secrets, which the command line would
// show to every local user.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace signin {

using common::json;

// The two engine arguments of every sign-in request.
inline const std::vector<std::string>& engine_json_arguments() {
  static const std::vector<std::string> args{"--json", "-"};
  return args;
}

// The engine's parsed reply, or one failure text: the engine path's, "Failed to execute
// backend: <reason>", "Backend command failed: <error output>" after a non-zero exit, or
// the output parser's.
common::Result<json> run_engine_json_request(const json& request);

}  // namespace signin
