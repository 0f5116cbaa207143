// Bodies of the mail-service sign-in commands.
#pragma once

#include "core/command_types.h"

namespace signin {

using common::json;
using core::CommandResult;

// Every field is a std::string, so values given in the wrong order still compile; keep to this
// order when filling it by position.
struct OAuthFlowArgs {
  std::string service, client_id, client_secret, redirect_uri, authorization_endpoint,
      token_endpoint, scope;
};

CommandResult handle_oauth_deep_link(webshell::App& app, const std::string& url);
// Blocks until the engine has closed its output and exited, so the caller's thread is held that
// long.
CommandResult initiate_oauth2_flow(const OAuthFlowArgs& args, webshell::App& app,
                                   webshell::Window& window);
CommandResult exchange_oauth2_token(const std::string& code, const std::string& code_verifier,
                                    const std::string& client_id, const std::string& client_secret,
                                    const std::string& redirect_uri,
                                    const std::string& token_endpoint);
// Succeeds only for a reply object with a non-empty text under "access_token".
CommandResult refresh_oauth2_token(const std::string& service, const std::string& refresh_token,
                                   const std::string& client_id, const std::string& client_secret,
                                   const std::string& token_endpoint);

}  // namespace signin
