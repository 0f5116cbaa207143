// Commands of this area that are not built yet.
#include "operations/commands.h"

namespace operations {

CommandResult pst_send(const SendArgs&, webshell::Window&) { return shell::not_built("pst_send"); }
CommandResult validate_credentials(const CredentialArgs&) {
  return shell::not_built("validate_credentials");
}

}  // namespace operations
