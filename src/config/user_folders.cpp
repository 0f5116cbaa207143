/*
 * Finds a user folder by starting from the home folder, reading the user-dirs file below the
 * configuration folder and falling back to a fixed name under home. The file is read anew on each
 * call, so an edit shows at the next one. A missing file and a missing entry end in the same
 * fallback, and no step tests that the folder exists.
 */
#include "config/user_folders.h"

#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths.h"

namespace config {

namespace fs = std::filesystem;

// Scans every line instead of stopping at the first match; a malformed later line is skipped and
// leaves an earlier result standing.
std::optional<fs::path> parse_user_dirs(std::string_view text, std::string_view name,
                                        const fs::path& home) {
  const std::string wanted = "XDG_" + std::string(name) + "_DIR";
  std::optional<fs::path> found;
  size_t pos = 0;
  while (pos <= text.size()) {
    // Without a newline find gives npos, which the minimum cuts to the text's size, so an
    // unterminated last line is still read.
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    // The name must touch the "=": "XDG_DESKTOP_DIR =" does not match.
    if (eq == std::string_view::npos || line.substr(0, eq) != wanted) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    // The format's values are double-quoted and start with "$HOME" or "/".
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash yields the character after it, so \" becomes a plain quote; a lone one at the
      // end is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    std::string_view v = unescaped;
    if (v == "$HOME") {
      found = home;
    } else if (v.starts_with("$HOME/")) {
      // Cuts the slash along with "$HOME", because joining an absolute path would discard home:
      // "$HOME/Music" gives home / "Music".
      found = home / std::string(v.substr(6));
    } else if (v.starts_with('/')) {
      found = fs::path(std::string(v));
    }
    // A later line for the same name wins, as in the shell's own reading of the file.
  }
  return found;
}

std::optional<fs::path> user_folder(UserFolder which) {
  const auto home = platform::profile_dir();
  if (!home) return std::nullopt;
  if (which == UserFolder::Home) return *home;

  const char* name = which == UserFolder::Download ? "DOWNLOAD"
                     : which == UserFolder::Desktop ? "DESKTOP"
                                                    : "DOCUMENTS";
  const char* fallback = which == UserFolder::Download ? "Downloads"
                         : which == UserFolder::Desktop ? "Desktop"
                                                        : "Documents";
  fs::path config_home = *home / ".config";
  // An empty or relative value is ignored and ~/.config stays.
  if (auto v = platform::env("XDG_CONFIG_HOME"); v && !v->empty() && v->front() == '/')
    config_home = *v;
  std::ifstream in(config_home / "user-dirs.dirs");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto p = parse_user_dirs(text.str(), name, *home)) return *p;
  }
  return *home / fallback;
}

}  // namespace config
