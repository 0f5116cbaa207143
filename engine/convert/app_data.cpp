#include "convert/app_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tamlo::convert {

std::optional<std::filesystem::path> app_data_dir() {
  if (const char* v = std::getenv("APPDATA")) return std::filesystem::path(v);
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) return std::filesystem::path(v);
  if (const char* v = std::getenv("HOME"); v && *v) return std::filesystem::path(v) / ".config";
  return std::nullopt;
}

std::optional<std::string> file_stem(std::string_view path) {
  // Drop trailing separators and "." components.
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::filesystem::path> checkpoint_path_for(std::string_view mailbox_path) {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  std::string stem = file_stem(mailbox_path).value_or("unknown");
  return *base / "Ferrowind" / "checkpoints" / (stem + "_checkpoint.json");
}

std::optional<std::filesystem::path> logs_dir() {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  return *base / "Ferrowind" / "logs";
}

bool make_private_dirs(const std::filesystem::path& dir) {
  std::optional<std::filesystem::path> own;
  if (auto base = app_data_dir()) own = (*base / "Ferrowind").lexically_normal();
  const std::string own_text = own ? own->string() : std::string();
  std::filesystem::path level;
  for (const std::filesystem::path& part : dir.lexically_normal()) {
    level /= part;
    if (part.empty()) continue;
    if (::mkdir(level.c_str(), 0700) == 0 || errno != EEXIST) continue;
    const std::string text = level.string();
    const bool ours = own && (text == own_text || text.starts_with(own_text + "/"));
    struct stat st {};
    // A link is left as it is: only the user's own folders are narrowed.
    if (ours && ::lstat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
      ::chmod(level.c_str(), 0700);
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tamlo::convert
