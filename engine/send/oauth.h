// The sign-in requests: the authorization URL with its PKCE challenge, and the token
// exchange and refresh against the provider's token endpoint.
#pragma once

#include <nlohmann/json.hpp>

namespace tamlo {

int run_oauth_flow(const nlohmann::json& request);
int run_token_exchange(const nlohmann::json& request);
int run_token_refresh(const nlohmann::json& request);

}  // namespace tamlo
