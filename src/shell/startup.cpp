/*
 * Starts the background work and hands over from the splash window to the main one. setup_app
 * queues the engine service start, the first read of the sign-in settings and the timed hand-over.
 * close_splashscreen makes the same hand-over at once, as a command; it reports the first window
 * failure, where the timed path ignores them.
 */
#include "shell/startup.h"

#include <thread>

#include "engine/commands.h"
#include "shell/commands.h"
#include "core/runtime.h"
#include "signin/provider_settings.h"

namespace shell {

void setup_app(webshell::App& app) {
  core::spawn(engine::start_service_on_setup);
  core::spawn([] { (void)signin::provider_settings(); });  // read once, at start
  auto splash = app.get_window("splashscreen");
  auto main = app.get_window("main");
  if (splash) {
    (void)splash->set_decorations(false);
    (void)splash->set_shadow(false);
  }
  // The task holds its own copies of both pointers, so the window objects last through the 8
  // second sleep after setup_app has returned.
  if (splash && main) core::spawn([splash, main] { close_splash_after_delay(splash, main); });
}

void close_splash_after_delay(std::shared_ptr<webshell::Window> splash,
                              std::shared_ptr<webshell::Window> main) {
  // A plain sleep of this worker, as specified: the hand-over is never cancelled.
  std::this_thread::sleep_for(kSplashDelay);
  (void)splash->close();
  (void)main->show();
  (void)main->set_focus();
}

// A window that is not found is skipped without failing, but a failed close returns before the
// main window is shown.
CommandResult close_splashscreen(webshell::App& app) {
  if (auto splash = app.get_window("splashscreen")) {
    if (auto r = splash->close(); !r) return common::fail("Failed to close splashscreen: " + r.error());
  }
  if (auto main = app.get_window("main")) {
    if (auto r = main->show(); !r) return common::fail("Failed to show main window: " + r.error());
    if (auto r = main->set_focus(); !r)
      return common::fail("Failed to focus main window: " + r.error());
  }
  return json();
}

CommandResult greet(const std::string& name) {
  return json("Hello, " + name + "! You've been greeted from C++!");
}

}  // namespace shell
