/*
 * Opens a mailbox read-only, accepting regular files alone, and maps regions of it into memory
 * that can be changed without touching the file. Each class owns one resource, a descriptor or a
 * mapping, and releases it on destruction or before taking another.
 */
#include "mailbox_file.h"

#include <fcntl.h>
#include <sys/mman.h>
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
    // Saved at once, because building the message could change errno.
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
  // The old file is closed only now, so a failed open leaves it in use.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool MappedRegion::map(int fd, std::uint64_t offset, std::uint64_t length, std::string& error) {
  reset();
  // mmap refuses a length of zero; an empty region succeeds with data() null.
  if (length == 0) return true;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned offset. With 4096-byte pages, offset 10000 and length 500 give start
  // 8192 and span 2308, and data_ lies 1808 bytes past base_.
  const std::uint64_t start = offset - offset % page;
  const std::uint64_t span = offset - start + length;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(span), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd,
                   static_cast<off_t>(start));
  if (p == MAP_FAILED) {
    error = std::string("Read error: ") + std::strerror(errno);
    return false;
  }
  ::madvise(p, static_cast<std::size_t>(span), MADV_SEQUENTIAL);
  base_ = p;
  mapped_ = static_cast<std::size_t>(span);
  data_ = static_cast<char*>(p) + (offset - start);
  size_ = length;
  return true;
}

void MappedRegion::reset() {
  // munmap takes the aligned base and full span, not data_ and size_.
  if (base_) ::munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tamlo
