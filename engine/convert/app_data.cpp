/*
 * Works out the per-user folders from HOME anew on each call and passes an empty result on when no
 * base folder is known. make_private_dirs() walks a path from the top, creating each level and
 * narrowing existing ones inside the program's own folder.
 */
#include "convert/app_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/app_paths.h"

namespace tamlo::convert {

std::optional<std::filesystem::path> app_data_dir() {
  std::optional<std::filesystem::path> home;
  if (const char* v = std::getenv("HOME"); v && *v) home = std::filesystem::path(v);
  return tamlo::app_data_dir(home);
}

std::optional<std::filesystem::path> checkpoint_path_for(std::string_view mailbox_path) {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  return checkpoint_file(*base, file_stem(mailbox_path).value_or("unknown"));
}

std::optional<std::filesystem::path> logs_dir() {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  return tamlo::logs_dir(*base);
}

bool make_private_dirs(const std::filesystem::path& dir) {
  std::optional<std::filesystem::path> own;
  if (auto base = app_data_dir()) own = own_app_dir(*base).lexically_normal();
  const std::string own_text = own ? own->string() : std::string();
  std::filesystem::path level;
  for (const std::filesystem::path& part : dir.lexically_normal()) {
    level /= part;
    if (part.empty()) continue;
    // A level just created needs no narrowing, as the umask can only take bits away from 0700.
    // Errors other than EEXIST are passed over, since the stat() at the end decides the result.
    if (::mkdir(level.c_str(), 0700) == 0 || errno != EEXIST) continue;
    const std::string text = level.string();
    // The added slash keeps siblings out: with /a/App as the own folder, /a/App/logs matches and
    // /a/Apple does not.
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
