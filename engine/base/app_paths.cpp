/*
 * Works out where the program keeps its per-user files and names a checkpoint after its input. The
 * base folder comes from the environment or the home folder, and the other paths are joined below
 * it; nothing here creates or checks a folder.
 */
#include "base/app_paths.h"

#include <cstdlib>

namespace tamlo {

std::optional<std::filesystem::path> app_data_dir(const std::optional<std::filesystem::path>& home) {
  // An APPDATA that is set but empty still wins, whereas an empty XDG_CONFIG_HOME falls through to
  // home.
  if (const char* v = std::getenv("APPDATA")) return std::filesystem::path(v);
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) return std::filesystem::path(v);
  if (home) return *home / ".config";
  return std::nullopt;
}

std::filesystem::path own_app_dir(const std::filesystem::path& app_data) { return app_data / "Ferrowind"; }

std::optional<std::string> file_stem(std::string_view path) {
  // Drop trailing separators and "." components.
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      // Drops only the dot; the next pass takes the slash before it. So "a/mail.mbox/./" shrinks
      // to "a/mail.mbox" and gives "mail".
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".mbox" stays whole.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::filesystem::path checkpoint_file(const std::filesystem::path& app_data, std::string_view stem) {
  return own_app_dir(app_data) / "checkpoints" / (std::string(stem) + "_checkpoint.json");
}

std::filesystem::path logs_dir(const std::filesystem::path& app_data) { return own_app_dir(app_data) / "logs"; }

}  // namespace tamlo
