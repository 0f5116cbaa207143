// Commands of this area that are not built yet.
#include "signin/commands.h"

namespace signin {

// Ignores its arguments and answers with shell::not_built. The signature equals that of the body
// in deep_link.cpp, so one program can link only one of the two.
CommandResult handle_oauth_deep_link(webshell::App&, const std::string&) {
  return shell::not_built("handle_oauth_deep_link");
}
CommandResult initiate_oauth2_flow(const OAuthFlowArgs&, webshell::App&, webshell::Window&) {
  return shell::not_built("initiate_oauth2_flow");
}
// The same holds for this and the next body against token_commands.cpp.
CommandResult exchange_oauth2_token(const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string&, const std::string&) {
  return shell::not_built("exchange_oauth2_token");
}
CommandResult refresh_oauth2_token(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&) {
  return shell::not_built("refresh_oauth2_token");
}

}  // namespace signin
