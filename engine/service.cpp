/*
 * Runs a request loop over standard input, handling one JSON line at a time and answering in order
 * through the shared stdout sink. Blank lines get no answer, while a malformed request gets an
 * error and the loop goes on.
 */
#include "service.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "json_out.h"

namespace tamlo {
namespace {

void answer(const std::string& id, bool success, const nlohmann::json& data, const std::string& error) {
  std::string out;
  JsonBuilder j(out);
  // Invalid UTF-8 in the data is replaced in the output; the default handler would throw instead.
  j.begin_object().key("id").value(id).key("success").value(success).key("data").raw(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!success) j.key("error").value(error);
  j.end_object();
  stdout_sink().write_line(out);
}

}  // namespace

int run_service() {
  LineSink& sink = stdout_sink();
  sink.write_line("tamloEngine service ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // With exceptions off, bad JSON gives a discarded value that is not an object, so it is
    // answered below as "Invalid request" with an empty id.
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    std::string id;
    if (request.is_object() && request.contains("id") && request["id"].is_string()) id = request["id"].get<std::string>();
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      answer(id, false, nullptr, "Invalid request");
      continue;
    }
    const std::string command = request["command"].get<std::string>();
    if (command == "ping") {
      answer(id, true, {{"Status", "OK"}}, "");
    } else if (command == "exit") {
      answer(id, true, nullptr, "");
      return 0;
    } else {
      answer(id, false, nullptr, "Unknown command: " + command);
    }
  }
  return 0;
}

}  // namespace tamlo
