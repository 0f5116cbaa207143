// The close confirmation of the main window and the second-start hand-over.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/api.h"

namespace shell {

constexpr std::string_view kDeepLinkPrefix = "radevodad-mbox://";

// The process-wide flag: true while a held-back close waits for the user's answer.
std::atomic<bool>& CLOSE_CONFIRMATION_PENDING();

void handle_window_event(webshell::Window& window, webshell::WindowEvent& event);
void on_second_instance(webshell::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace shell
