// validate_credentials: the engine signs in to the account once and says whether it could.
#include "common/json.h"
#include "engine/async_run.h"
#include "engine/output.h"
#include "operations/commands.h"
#include "operations/registry.h"

namespace operations {

namespace {
constexpr const char* kCancelled = "Credential check cancelled";
}  // namespace

asio::awaitable<CommandResult> validate_credentials(CredentialArgs c,
                                                    std::optional<std::string> validation_id) {
  // The page names the check so that it can cancel it before any answer came, and
  // before its engine started: the id is entered first, the engine given to it after.
  std::optional<RunningOperationEntry> entry;
  if (validation_id) {
    if (validation_id->rfind("validate_", 0) != 0 || !is_file_name_safe_id(*validation_id))
      co_return common::fail("The validation ID must start with validate_ and hold only ASCII letters, digits and underscores");
    entry.emplace(*validation_id);
    if (entry->reservation() == RunningOperationEntry::Reservation::in_use)
      co_return common::fail("An operation with this ID is already running");
    if (entry->cancelled()) co_return engine::engine_error_reply(kCancelled);
  }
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
  auto enter = [&](const std::shared_ptr<platform::Process>& process) {
    if (entry && !entry->attach(process)) (void)process->kill();
  };
  // The password and tokens go on standard input, never on the command line.
  std::vector<std::string> args{"--json", "-"};
  auto task = engine::run_engine_once_async(std::move(args), common::dump_json(request), enter);
  auto run = co_await std::move(task);
  if (entry) {
    entry->leave();
    if (entry->cancelled()) co_return engine::engine_error_reply(kCancelled);
  }
  if (!run) co_return run.failure();
  co_return engine::build_engine_reply(run->exit_code, run->out, run->err);
}

}  // namespace operations
