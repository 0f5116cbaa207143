/*
 * Finds the user's folders and login name from the environment and the password database, and
 * creates private folders with mode 0700. profile_dir feeds app_data_dir, and user_temp_dir turns
 * to private_system_temp_dir when the runtime folder fails is_private_dir. Nothing is cached here,
 * so each call reads the environment anew.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/app_paths.h"
#include "platform/process.h"

namespace platform {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

common::Result<fs::path> current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail(ec.message());
  return p;
}

std::optional<fs::path> app_data_dir() { return tamlo::app_data_dir(profile_dir()); }

std::optional<fs::path> profile_dir() {
  // A HOME that is set but empty counts as unset and leads to the database entry.
  if (auto v = env("HOME"); v && !v->empty()) return fs::path(*v);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The call returns 0 with found null when the user has no entry, so both are tested. pw_dir
  // points into buf and must be copied before buf is destroyed.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> user_name() {
  const auto plain = [](const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
  };
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      plain(found->pw_name))
    return std::string(found->pw_name);
  // A USER that is set but not plain, such as "a/b", does not end the search; LOGNAME is still
  // tried.
  for (const char* name : {"USER", "LOGNAME"})
    if (auto v = env(name); v && plain(*v)) return v;
  return std::nullopt;
}

std::optional<std::string> public_dir() { return env("PUBLIC"); }

namespace {

bool is_private_dir(const fs::path& p) {
  struct stat st {};
  // lstat does not follow a link, so a link to a private folder fails the folder test. The mode
  // must match exactly: 0750 and 0500 both fail.
  if (lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
}

}  // namespace

common::Result<fs::path> private_system_temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  fs::path dir = base / ("radevodad-mbox-" + std::to_string(getuid()));
  // EEXIST is normal from the second call on, but says nothing of the owner, type or mode of what
  // is there; is_private_dir below decides that.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::fail(std::string(std::strerror(errno)) + " (" + dir.string() + ")");
  if (!is_private_dir(dir))
    return common::fail("temporary folder " + dir.string() +
                        " is not a private folder of this user");
  return dir;
}

common::Result<void> make_private_folders(const fs::path& dir) {
  fs::path made;
  // For /a/b the parts are "/", "a" and "b", so the folders tried are /, /a and /a/b, parents
  // first.
  for (const fs::path& part : dir) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return common::fail(system_error_text(errno) + " (" + made.string() + ")");
  }
  return {};
}

common::Result<fs::path> user_temp_dir() {
  if (auto run = env("XDG_RUNTIME_DIR"); run && !run->empty() && is_private_dir(*run))
    return fs::path(*run);
  return private_system_temp_dir();
}

}  // namespace platform
