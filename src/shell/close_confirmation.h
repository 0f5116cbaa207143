// The close confirmation of the main window and the second-start hand-over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webshell/api.h"

namespace shell {

constexpr std::string_view kDeepLinkPrefix = "radevodad-mbox://";

void handle_window_event(webshell::Window& window, webshell::WindowEvent& event);
void on_second_instance(webshell::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace shell
