// open_url: an address of the opener's scope goes to the system's default handler.
#include "shell/commands.h"

#include "core/opener_scope.h"

namespace shell {

CommandResult open_url(webshell::App& app, const std::string& url) {
  if (auto refusal = core::opener_refusal(url)) return common::fail("Failed to open URL: " + *refusal);
  if (auto r = app.open_url(url); !r) return common::fail("Failed to open URL: " + r.error());
  return json();
}

}  // namespace shell
