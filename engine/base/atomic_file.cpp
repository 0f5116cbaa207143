/*
 * Puts finished files under their names with the kernel's own rename and link calls, so that other
 * processes see a whole file or none. replace_file() returns the error number itself, while the
 * other three give -1 and leave the reason in errno.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd_write.h"

namespace tamlo {

int replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  int e = fd < 0 ? errno : write_fully(fd, bytes);
  // The descriptor is closed after a failed write too, but an error of the write, being the first,
  // is the one reported.
  if (fd >= 0 && ::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) ::unlink(temp.c_str());
  return e;
}

int rename_no_replace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  // Other errors, such as EEXIST for a taken name, are final and are not tried again with a link.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: link fails on an existing name.
  if (::linkat(dir, from, dir, to, 0) != 0) {
    if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP || errno == EMLINK) errno = ENOTSUP;
    return -1;
  }
  ::unlinkat(dir, from, 0);
  return 0;
}

int rename_onto_placeholder(int dir, const char* from, const char* to) {
  const int fd = ::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ::close(fd);
  if (::renameat(dir, from, dir, to) == 0) return 0;
  const int e = errno;
  ::unlinkat(dir, to, 0);
  // The unlinkat() above may have changed errno, and the caller needs the reason of the rename.
  errno = e;
  return -1;
}

int link_unnamed(int fd, int dir, const char* name, bool& by_proc) {
  if (!by_proc) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    by_proc = true;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}

}  // namespace tamlo
