#include "mailbox_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tamlo {

MailboxFile::~MailboxFile() {
  if (fd_ >= 0) ::close(fd_);
}

MailboxFile::MailboxFile(MailboxFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

MailboxFile& MailboxFile::operator=(MailboxFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

bool MailboxFile::open(const std::string& path, std::string& error) {
  // O_NONBLOCK: opening a FIFO by mistake must not hang; fstat rejects it next.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || path.empty()) {
      error = "File not found: " + path;
    } else {
      error = "Cannot open file: " + path + ": " + std::strerror(e);
    }
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "Cannot open file: " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "Not a file but a folder: " + path;
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "Not a regular file: " + path;
    ::close(fd);
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace tamlo
