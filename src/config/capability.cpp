#include "config/capability.h"

#include <stdexcept>

#include "config/user_folders.h"

namespace config {

namespace {

// Exact window labels every grant names.
constexpr std::string_view kWindows[] = {"main", "splashscreen"};

struct GrantRow {
  std::string_view plugin;
  int grants;  // how many permissions of the capability grant each command
  std::initializer_list<std::string_view> commands;
};

// The resolved allow-list. The multiplicity records how many permissions grant a
// command; equal grants add nothing to each other.
const GrantRow kGrantRows[] = {
    // The core's default set.
    {"app", 1,
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"event", 1, {"emit", "emit_to", "listen", "unlisten"}},
    {"image", 1, {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", 1,
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path", 1,
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", 1, {"close"}},
    {"tray", 1,
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview", 1,
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    // The window queries and the title bar's internal toggle (core default set) ...
    {"window", 1,
     {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
      "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
      "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "theme", "title"}},
    // ... and thirteen further window permissions.
    {"window", 1,
     {"center", "close", "hide", "maximize", "minimize", "set_focus", "set_max_size",
      "set_min_size", "set_resizable", "set_size", "show", "start_dragging", "unmaximize"}},
    // The dialog plugin's default set, granted twice.
    {"dialog", 2, {"ask", "confirm", "message", "open", "save"}},
    // The opener's default set with its address scope, and its open_path permission.
    {"opener", 2, {"open_url"}},
    {"opener", 1, {"reveal_item_in_dir", "open_path"}},
    // The file system: the read, write and meta permissions and the folder scope sets
    // grant every command five times; exists and mkdir also have their own permission.
    {"fs", 5,
     {"copy_file", "create", "fstat", "ftruncate", "lstat", "open", "read", "read_dir",
      "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
      "remove", "rename", "seek", "stat", "truncate", "unwatch", "watch", "write", "write_file",
      "write_text_file"}},
    {"fs", 6, {"exists", "mkdir"}},
};

constexpr std::string_view kFolderVariables[] = {"$DOWNLOAD", "$DESKTOP", "$DOCUMENT", "$HOME"};
constexpr std::string_view kOpenerPatterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};

bool valid_label_pattern(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_char(char a, char b) {
  if (is_separator(a) && is_separator(b)) return true;
  return fold(a) == fold(b);
}

// One piece of a pattern: text compared literally (a folder's resolved path) or text
// in which "*" is a wildcard.
struct PatternPart {
  std::string text;
  bool wildcards;
};

// Glob match where "*" never crosses a separator. Literal parts match as they stand.
bool glob_match(const std::vector<PatternPart>& parts, std::string_view subject) {
  // (character, is wildcard) items; the usual backtracking over the last "*".
  std::vector<std::pair<char, bool>> p;
  for (const auto& part : parts)
    for (char c : part.text) p.emplace_back(c, part.wildcards && c == '*');
  size_t pi = 0, si = 0;
  size_t star_p = std::string::npos, star_s = 0;
  while (si < subject.size()) {
    if (pi < p.size() && p[pi].second) {
      star_p = pi++;
      star_s = si;
    } else if (pi < p.size() && same_char(p[pi].first, subject[si])) {
      ++pi;
      ++si;
    } else if (star_p != std::string::npos && !is_separator(subject[star_s])) {
      // Let the last "*" take one more character, never a separator.
      pi = star_p + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].second) ++pi;
  return pi == p.size();
}

// "/a/./b//c/../d/" -> "/a/b/d"; ".." never climbs above the root. Both separators count.
std::optional<std::string> normalize_absolute(std::string_view path) {
  if (path.empty() || !is_separator(path.front())) return std::nullopt;
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    std::string_view seg = path.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// A path pattern with its folder variable replaced by the folder's normalised path.
std::optional<std::vector<PatternPart>> expand_path_pattern(std::string_view pattern) {
  for (size_t i = 0; i < std::size(kFolderVariables); ++i) {
    const std::string_view var = kFolderVariables[i];
    if (!pattern.starts_with(var)) continue;
    const std::string_view rest = pattern.substr(var.size());
    if (!rest.empty() && !is_separator(rest.front())) continue;
    const auto folder = user_folder(static_cast<UserFolder>(i));
    if (!folder) return std::nullopt;
    auto normal = normalize_absolute(folder->string());
    if (!normal) return std::nullopt;
    if (*normal == "/" && !rest.empty()) normal->clear();  // avoid "//*"
    return std::vector<PatternPart>{{*normal, false}, {std::string(rest), true}};
  }
  if (pattern.starts_with('$')) return std::nullopt;  // a variable this shell does not know
  return std::vector<PatternPart>{{std::string(pattern), true}};
}

bool path_matches_any(const std::vector<ScopeEntry>& entries, std::string_view normal) {
  for (const auto& e : entries) {
    if (!e.value.is_object() || !e.value.contains("path") || !e.value["path"].is_string())
      continue;
    const auto parts = expand_path_pattern(e.value["path"].get<std::string>());
    if (parts && glob_match(*parts, normal)) return true;
  }
  return false;
}

bool url_matches_any(const std::vector<ScopeEntry>& entries, std::string_view url) {
  for (const auto& e : entries) {
    if (!e.value.is_object() || !e.value.contains("url") || !e.value["url"].is_string()) continue;
    const std::string pattern = e.value["url"].get<std::string>();
    // In an address pattern "*" spans the rest of the address, separators included.
    const auto star = pattern.find('*');
    const std::string_view prefix = std::string_view(pattern).substr(0, star);
    const bool exact = star == std::string::npos;
    if (url.size() < prefix.size()) continue;
    bool same = true;
    for (size_t i = 0; i < prefix.size() && same; ++i) same = fold(prefix[i]) == fold(url[i]);
    if (same && (!exact || url.size() == prefix.size())) return true;
  }
  return false;
}

}  // namespace

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string forbidden_path_message(std::string_view path) {
  return "forbidden path: " + std::string(path);
}

std::optional<std::string> normalize_scope_path(std::string_view path) {
  return normalize_absolute(path);
}

AppCapability build_app_capability() {
  CommandGrant grant;
  for (auto label : kWindows) {
    if (!valid_label_pattern(label))
      throw std::invalid_argument("invalid window label pattern: " + std::string(label));
    grant.windows.emplace_back(label);
  }
  grant.own_pages_only = true;

  AppCapability cap;
  for (const auto& row : kGrantRows) {
    for (auto command : row.commands) {
      auto& list = cap.grants["plugin:" + std::string(row.plugin) + "|" + std::string(command)];
      for (int i = 0; i < row.grants; ++i) list.push_back(grant);
    }
  }

  PluginScope fs;
  for (auto var : kFolderVariables) {
    // Each folder's pair comes from two scope sets, so it is listed twice.
    for (int twice = 0; twice < 2; ++twice) {
      fs.allow.push_back(ScopeEntry{nlohmann::json{{"path", std::string(var)}}});
      fs.allow.push_back(ScopeEntry{nlohmann::json{{"path", std::string(var) + "/*"}}});
    }
  }
  cap.plugin_scopes["fs"] = std::move(fs);

  PluginScope opener;
  for (auto pattern : kOpenerPatterns) opener.allow.push_back(ScopeEntry{nlohmann::json{{"url", std::string(pattern)}}});
  cap.plugin_scopes["opener"] = std::move(opener);

  cap.own_commands_checked = false;
  return cap;
}

bool AppCapability::allows(std::string_view command, std::string_view label,
                           bool own_origin) const {
  if (!command.starts_with("plugin:")) return true;  // the program's own commands
  const auto it = grants.find(std::string(command));
  if (it == grants.end()) return false;
  for (const auto& g : it->second) {
    if (g.own_pages_only && !own_origin) continue;
    for (const auto& w : g.windows)
      if (w == label) return true;
  }
  return false;
}

bool AppCapability::fs_path_allowed(std::string_view path) const {
  const auto it = plugin_scopes.find("fs");
  if (it == plugin_scopes.end()) return false;
  // Matching the normalised path keeps "$DESKTOP/../../etc" from passing as a
  // child of the desktop.
  const auto normal = normalize_absolute(path);
  if (!normal) return false;
  if (path_matches_any(it->second.deny, *normal)) return false;
  return path_matches_any(it->second.allow, *normal);
}

bool AppCapability::opener_url_allowed(std::string_view url) const {
  const auto it = plugin_scopes.find("opener");
  if (it == plugin_scopes.end()) return false;
  // Not an address: no scheme, or blanks and control characters inside.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  if (url_matches_any(it->second.deny, url)) return false;
  return url_matches_any(it->second.allow, url);
}

}  // namespace config
