// initiate_oauth2_flow: the engine prepares the authorization (its URL with the PKCE
// challenge) and the system browser opens it.
#include <cstdio>
#include <thread>

#include "common/json.h"
#include "engine/engine_path.h"
#include "engine/one_shot.h"
#include "engine/output.h"
#include "platform/process.h"
#include "core/opener_scope.h"
#include "signin/commands.h"
#include "signin/engine_request.h"

namespace signin {

namespace {

// Relays the engine's error output, one line each, to the end of the stream; bytes that
// are not UTF-8 become U+FFFD, so a stray byte does not cost the lines after it.
void log_oauth_engine_output(platform::UniqueFd err) {
  platform::LineReader reader(std::move(err), 8192);
  for (;;) {
    auto line = reader.next_view();
    if (!line || !*line) return;
    const std::string out = "OAuth backend: " + common::to_utf8_lossy(**line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);  // one write: lines of two runs stay whole
  }
}

}  // namespace

CommandResult initiate_oauth2_flow(const OAuthFlowArgs& args, webshell::App& app, webshell::Window&) {
  auto engine_path = engine::get_engine_path();
  if (!engine_path) return engine_path.failure();
  const json request{{"authorization_endpoint", args.authorization_endpoint},
                     {"client_id", args.client_id},
                     {"client_secret", args.client_secret},
                     {"command", "oauth2"},
                     {"redirect_uri", args.redirect_uri},
                     {"scope", args.scope},
                     {"service", args.service},
                     {"token_endpoint", args.token_endpoint}};

  auto started = platform::spawn_process(*engine_path, engine_json_arguments(),
                                         {platform::Stdio::Pipe, platform::Stdio::Pipe,
                                          platform::Stdio::Pipe});
  if (!started) return common::fail("Failed to execute backend: " + started.error());
  const std::shared_ptr<platform::Process> process = *started;
  std::optional<engine::InputWriter> writer;
  writer.emplace(process->take_stdin(), common::dump_json(request));
  // A thread of its own: the relay lasts as long as the engine's error output.
  std::thread([err = process->take_stderr()]() mutable { log_oauth_engine_output(std::move(err)); }).detach();

  platform::UniqueFd out = process->take_stdout();
  auto output = platform::read_to_end(out.get());
  out.reset();  // an engine still writing gets EPIPE instead of blocking
  auto code = process->wait();
  writer.reset();
  if (!output) return common::fail("Failed to wait for backend: " + output.error());
  if (!code) return common::fail("Failed to wait for backend: " + code.error());

  // The error output went to the log task: nothing of it in the reply.
  json reply = engine::build_engine_reply(*code, *output, "");
  if (*code == 0 && reply.is_object()) {
    const auto url = reply.find("AuthUrl");
    if (url != reply.end() && url->is_string()) {
      const std::string address = url->get<std::string>();
      if (auto refusal = core::opener_refusal(address))
        return common::fail("Failed to open browser: " + *refusal);
      if (auto opened = app.open_url(address); !opened)
        return common::fail("Failed to open browser: " + opened.error());
    }
  }
  return reply;
}

}  // namespace signin
