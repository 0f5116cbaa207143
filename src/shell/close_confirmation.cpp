#include "shell/close_confirmation.h"

#include <cstdlib>

#include "engine/commands.h"
#include "shell/commands.h"
#include "core/runtime.h"
#include "signin/commands.h"

namespace shell {

// Created once on first use (thread-safe), deliberately leaked so that no detached task
// can meet it destroyed.
std::atomic<bool>& CLOSE_CONFIRMATION_PENDING() {
  static auto* o = new std::atomic<bool>(false);
  return *o;
}

void handle_window_event(webshell::Window& window, webshell::WindowEvent& event) {
  if (event.kind() != webshell::WindowEvent::Kind::CloseRequested || window.label() != "main")
    return;
  auto& pending = CLOSE_CONFIRMATION_PENDING();
  if (pending.load()) return;  // a second close while asking goes ahead
  event.prevent_close();
  pending.store(true);
  (void)window.app().emit("show-close-confirmation", json::object());
}

void confirm_close_app(webshell::Window& window) {
  CLOSE_CONFIRMATION_PENDING().store(false);
  // The engines of running operations are left to their end; the service finds its
  // standard input closed once this process has gone.
  core::spawn(engine::stop_service_on_close);
  (void)window.destroy();
  window.app().exit(0);
  std::_Exit(0);
}

CommandResult cancel_close_app() {
  CLOSE_CONFIRMATION_PENDING().store(false);
  return json();
}

void on_second_instance(webshell::App& app, std::vector<std::string> args, std::string) {
  if (auto main = app.get_window("main")) (void)main->set_focus();
  for (const std::string& arg : args) {
    if (arg.size() >= kDeepLinkPrefix.size() && arg.compare(0, kDeepLinkPrefix.size(), kDeepLinkPrefix) == 0)
      (void)signin::handle_oauth_deep_link(app, arg);
  }
}

}  // namespace shell
