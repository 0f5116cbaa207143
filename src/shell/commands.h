// Bodies of the application shell's own commands.
#pragma once

#include "core/command_types.h"

namespace shell {

using core::CommandResult;
using core::json;

CommandResult greet(const std::string& name);
CommandResult close_splashscreen(webshell::App& app);
[[noreturn]] void confirm_close_app(webshell::Window& window);
CommandResult cancel_close_app();
CommandResult open_url(webshell::App& app, const std::string& url);

}  // namespace shell
