// validate_credentials: the engine signs in to the account once and says whether it could.
#include "common/json.h"
#include "engine/async_run.h"
#include "engine/output.h"
#include "operations/commands.h"

namespace operations {

asio::awaitable<CommandResult> validate_credentials(CredentialArgs c) {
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
  std::vector<std::string> args{"--json", "-"};
  auto task = engine::run_engine_once_async(std::move(args), common::dump_json(request));
  auto run = co_await std::move(task);
  if (!run) co_return run.failure();
  co_return engine::build_engine_reply(run->exit_code, run->out, run->err);
}

}  // namespace operations
