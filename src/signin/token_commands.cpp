// exchange_oauth2_token and refresh_oauth2_token: the engine talks to the token endpoint;
// these judge its reply.
#include "signin/commands.h"
#include "signin/engine_request.h"

namespace signin {

namespace {

// A value that is not text counts as missing: for {"error": 5} the answer is `otherwise`. Callers
// make sure first that the reply is an object.
std::string text_of(const json& reply, const char* key, std::string otherwise) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : otherwise;
}

// Tells a text that is present but empty from a missing one, which text_of with "" as its fallback
// cannot do.
bool has_text(const json& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string();
}

}  // namespace

// The mere presence of "error" makes the exchange fail, whatever its type. {"error":
// "invalid_grant"} gives "Token exchange failed: invalid_grant: ", and a number there gives
// "Unknown error". Other replies pass unchanged, without a check for a token.
CommandResult exchange_oauth2_token(const std::string& code, const std::string& code_verifier,
                                    const std::string& client_id, const std::string& client_secret,
                                    const std::string& redirect_uri,
                                    const std::string& token_endpoint) {
  auto reply = run_engine_json_request(json{{"client_id", client_id},
                                            {"client_secret", client_secret},
                                            {"code", code},
                                            {"code_verifier", code_verifier},
                                            {"command", "exchange_oauth2_token"},
                                            {"redirect_uri", redirect_uri},
                                            {"token_endpoint", token_endpoint}});
  // Failures of the run itself keep their own text, without the "Token exchange failed" prefix.
  if (!reply) return reply.failure();
  // The separator stays also when there is no description.
  if (reply->is_object() && reply->contains("error"))
    return common::fail("Token exchange failed: " + text_of(*reply, "error", "Unknown error") + ": " +
                        text_of(*reply, "error_description", ""));
  return std::move(*reply);
}

CommandResult refresh_oauth2_token(const std::string& service, const std::string& refresh_token,
                                   const std::string& client_id, const std::string& client_secret,
                                   const std::string& token_endpoint) {
  auto reply = run_engine_json_request(json{{"client_id", client_id},
                                            {"client_secret", client_secret},
                                            {"command", "refresh_oauth2_token"},
                                            {"refresh_token", refresh_token},
                                            {"service", service},
                                            {"token_endpoint", token_endpoint}});
  if (!reply) return reply.failure();
  if (!reply->is_object()) return common::fail("Token refresh failed: empty access token");
  // The token alone decides success, so a reply that also carries "error" or "message" is still
  // returned whole.
  if (!text_of(*reply, "access_token", "").empty()) return std::move(*reply);
  // "message" goes before "error", even when it is empty: {"message": "", "error": "x"} fails with
  // nothing after the prefix.
  if (has_text(*reply, "message"))
    return common::fail("Token refresh failed: " + text_of(*reply, "message", ""));
  if (has_text(*reply, "error"))
    return common::fail("Token refresh failed: " + text_of(*reply, "error", ""));
  // Reached when the token is missing, empty or not text and the reply gives no reason as text.
  return common::fail("Token refresh failed: empty access token");
}

}  // namespace signin
