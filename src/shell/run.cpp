// The process's run function: kept apart from the rest of the shell because it is the
// one piece that needs the window shell's backend.
#include <cstdio>
#include <optional>

#include "config/application_context.h"
#include "platform/thread.h"
#include "shell/close_confirmation.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"

namespace shell {

// Registers the plugins and hooks first, then builds the context and hands it to the event loop. A
// failure on the way prints one line to standard error and returns 101; otherwise the loop's own
// status is the result.
int run() {
  webshell::Builder builder;
  builder.plugin(webshell::plugins::single_instance(on_second_instance))
      .plugin(webshell::plugins::opener())
      .plugin(webshell::plugins::dialog())
      .plugin(webshell::plugins::fs())
      .plugin(webshell::plugins::deep_link());
  builder.setup(setup_app).invoke_handler(dispatch_command).on_window_event(handle_window_event);

  // The thread fills this local through a reference capture, so it must outlive the thread's work;
  // it is read as soon as run_on_thread returns.
  std::optional<config::ApplicationContext> context;
  auto thread = platform::run_on_thread("gen-context", kContextThreadStack,
                                        [&] { context.emplace(config::build_application_context()); });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().c_str());
    return 101;
  }
  // Both are checked because *context is dereferenced below, which is undefined for an empty
  // optional.
  if (*thread == platform::ThreadOutcome::Panicked || !context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    return 101;
  }

  auto status = builder.run(std::move(*context));
  if (!status) {
    std::fprintf(stderr, "error while running application: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}

}  // namespace shell
