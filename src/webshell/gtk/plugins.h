// The shell's own plugin commands ("plugin:<plugin>|<command>"), after the access check.
#pragma once

#include <string>

#include "webshell/api.h"

namespace webshell::gtk {

class ShellApp;
class ShellWindow;

// UI thread. Answers through `responder`; false when no plugin of this shell knows the name.
bool run_plugin_command(ShellApp& app, ShellWindow& caller, const std::string& name,
                        const Payload& payload, Responder& responder);

}  // namespace webshell::gtk
