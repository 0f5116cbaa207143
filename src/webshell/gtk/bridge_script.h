// The script the shell puts into the top frame of its own pages: window.__SHELL__.
#pragma once

#include <string>

namespace webshell::gtk {

std::string bridge_script(const std::string& token);

}  // namespace webshell::gtk
