// --json <request> and --json -: one JSON request object whose "command"
// names the task. The request may carry secrets: it is never echoed.
#include <nlohmann/json.hpp>

#include "json_out.h"
#include "send/oauth.h"
#include "verbs/verbs.h"

namespace tamlo {

int run_json_request(const std::string& text) {
  nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded()) return fail("Invalid JSON request");
  if (!request.is_object()) return fail("JSON request is not an object");
  auto command = request.find("command");
  if (command == request.end() || !command->is_string()) return fail("JSON request has no command");
  const std::string& name = command->get_ref<const std::string&>();
  if (name == "oauth2") return run_oauth_flow(request);
  if (name == "exchange_oauth2_token") return run_token_exchange(request);
  if (name == "refresh_oauth2_token") return run_token_refresh(request);
  if (name == "send") return run_send_request(request);
  if (name == "validate-credentials") return run_validate_request(request);
  return fail("Unknown command: " + name);
}

}  // namespace tamlo
