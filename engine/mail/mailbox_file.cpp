/*
 * Holds a mailbox open for reading and loads byte ranges of it into memory. open() records the
 * file's size, modification time, device and inode, and changed() later compares the file against
 * that record. MappedRegion::map() reads a range from a descriptor into memory of its own, so
 * later writes to the file do not show in a loaded region.
 */
#include "mail/mailbox_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tamlo {

MailboxFile::~MailboxFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one object ever closes the descriptor.
MailboxFile::MailboxFile(MailboxFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)),
      mtime_ns_(other.mtime_ns_),
      dev_(other.dev_),
      ino_(other.ino_) {}

MailboxFile& MailboxFile::operator=(MailboxFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
    mtime_ns_ = other.mtime_ns_;
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

namespace {
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

bool MailboxFile::changed() const {
  if (fd_ < 0) return false;
  struct stat st {};
  // The open descriptor shows edits made in place; the stat() of the path below finds a file
  // renamed over it, which has another inode while the descriptor still refers to the old file.
  if (::fstat(fd_, &st) != 0) return true;
  if (static_cast<std::uint64_t>(st.st_size) != size_ || mtime_ns(st) != mtime_ns_) return true;
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) return true;
  return static_cast<std::uint64_t>(now.st_dev) != dev_ || static_cast<std::uint64_t>(now.st_ino) != ino_;
}

bool MailboxFile::open(const std::string& path, std::string& error) {
  // O_NONBLOCK: opening a FIFO by mistake must not hang; fstat rejects it next.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, since building the message could overwrite errno.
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
  // The previous file is let go only after every check has passed, so a failed open() leaves the
  // object as it was.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  path_ = path;
  mtime_ns_ = mtime_ns(st);
  dev_ = static_cast<std::uint64_t>(st.st_dev);
  ino_ = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool MappedRegion::map(int fd, std::uint64_t offset, std::uint64_t length, std::string& error) {
  reset();
  if (length == 0) return true;
  // Anonymous memory filled by pread(), not a mapping of the file: touching a mapped page past the
  // end of a truncated file would raise SIGBUS, while here a shortened file is an ordinary error.
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED) {
    error = std::string("Read error: ") + std::strerror(errno);
    return false;
  }
  // Set before reading so that reset() can unmap on failure; `data_` and `size_` follow only once
  // the whole range is in.
  base_ = p;
  mapped_ = static_cast<std::size_t>(length);
  char* at = static_cast<char*>(p);
  std::uint64_t done = 0;
  while (done < length) {
    // At most 1 GiB is asked for per call, and pread() may return less, so the loop goes on from
    // `done`.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
    ssize_t n = ::pread(fd, at + done, want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the file ends before the range does; the region is dropped, not left
    // with a zero-filled tail.
    if (n <= 0) {
      error = n == 0 ? std::string("The mailbox changed while it was read")
                     : std::string("Read error: ") + std::strerror(errno);
      reset();
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  data_ = at;
  size_ = length;
  return true;
}

void MappedRegion::reset() {
  if (base_) ::munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tamlo
