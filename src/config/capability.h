// Which of the window shell's own plugin commands the pages may call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

struct CommandGrant {
  std::vector<std::string> windows;  // exact labels
  bool own_pages_only = true;        // origin: the program's own pages
};

struct ScopeEntry {
  nlohmann::json value;  // {"path": ...} or {"url": ...}
};

struct PluginScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct AppCapability {
  std::map<std::string, std::vector<CommandGrant>> grants;  // "plugin:window|set_size"
  std::map<std::string, PluginScope> plugin_scopes;        // "fs", "opener"
  bool own_commands_checked = false;

  // True when a call named `command` from the window `label`, made by a page of
  // the program's own (`own_origin`), is granted. Names without "plugin:" always pass.
  bool allows(std::string_view command, std::string_view label, bool own_origin) const;
  // The file-system plugin's scope test for an absolute path.
  bool fs_path_allowed(std::string_view path) const;
  // The opener plugin's scope test for an address.
  bool opener_url_allowed(std::string_view url) const;
};

// The resolved allow-list: 133 plugin commands for the windows "main" and
// "splashscreen", the program's own pages only, and the fs and opener scopes.
// Throws std::invalid_argument when a compiled-in window label is not a valid pattern.
AppCapability build_app_capability();

// "Command <name> not allowed by ACL"
std::string not_allowed_message(std::string_view command);
// "forbidden path: <path>"
std::string forbidden_path_message(std::string_view path);
// The absolute path with "/" and "\\" as separators, "." and empty names dropped and ".."
// applied (never above the root); nothing for a relative path. The fs scope matches this.
std::optional<std::string> normalize_scope_path(std::string_view path);

}  // namespace config
