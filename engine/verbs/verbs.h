// The engine's verbs. Each prints its one-line JSON reply on stdout and
// returns the exit status (0, or 1 with an object holding "error").
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tamlo {

using Args = std::vector<std::string>;  // the arguments after the verb

int run_explore(const Args& args);
int run_extract(const Args& args);
int run_extract_attachment(const Args& args);
int run_extract_message(const Args& args);
int run_convert(const Args& args);
int run_merge(const Args& args);
int run_json_request(const std::string& request_text);
int run_send_request(const nlohmann::json& request);
int run_validate_request(const nlohmann::json& request);

}  // namespace tamlo
