/*
 * Loops over the system calls, which may move fewer bytes than asked for, until the request is
 * done or fails. The two writers keep their progress in the caller's own variables, so after an
 * error the caller knows what is left.
 */
#include "base/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace tamlo {

int write_fully(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so ENOSPC stands in for it; otherwise the loop would spin
    // without progress.
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int pwrite_fully(int fd, std::string_view& rest, std::uint64_t& at) {
  while (!rest.empty()) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    rest.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int pread_fully(int fd, char* out, std::size_t size, std::uint64_t at) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENODATA;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace tamlo
