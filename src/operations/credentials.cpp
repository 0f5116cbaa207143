// validate_credentials: the engine signs in to the account once and says whether it could.
#include "common/json.h"
#include "engine/one_shot.h"
#include "engine/output.h"
#include "operations/commands.h"

namespace operations {

CommandResult validate_credentials(const CredentialArgs& c) {
  const json request{{"client_id", c.client_id},
                     {"client_secret", c.client_secret},
                     {"command", "validate-credentials"},
                     {"destination_folder", c.destination_folder},
                     {"email_service", c.email_service},
                     {"oauth_token", c.oauth_token},
                     {"password", c.password},
                     {"port", c.port},
                     {"refresh_token", c.refresh_token},
                     {"server", c.server},
                     {"tenant_id", c.tenant_id},
                     {"use_oauth", c.use_oauth},
                     {"use_ssl", c.use_ssl},
                     {"username", c.username}};
  // The password and tokens go on standard input, never on the command line.
  auto run = engine::run_engine_once({"--json", "-"}, common::dump_json(request));
  if (!run) return run.failure();
  return engine::build_engine_reply(run->exit_code, run->out, run->err);
}

}  // namespace operations
