#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform {

namespace {

FileMetadata from_stat(const struct stat& st) {
  return FileMetadata{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

DIR* as_dir(void* p) { return static_cast<DIR*>(p); }

// O_DIRECTORY refuses anything but a folder before it is opened, so a named pipe in the
// tree can never block the walk.
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Reads the start of an open file and closes it. Blank lines and a byte-order mark
// before the first line are allowed, as mail programs leave them.
MailboxStart classify_start(int fd) {
  if (fd < 0) return MailboxStart::Other;
  MailboxStart answer = MailboxStart::Other;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char head[kMailboxSniffBytes];
    ssize_t n;
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      answer = MailboxStart::Empty;
    } else if (n > 0) {
      std::string_view s(head, static_cast<size_t>(n));
      if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
      const size_t k = s.find_first_not_of(" \t\r\n");
      // "From " and a sender on the first line, the line ended within what was read.
      const size_t nl = k == std::string_view::npos ? k : s.find('\n', k);
      if (nl != std::string_view::npos && s.substr(k).starts_with("From ")) {
        const std::string_view line = s.substr(k, nl - k);
        if (line.size() > 5 && line[5] != ' ' && line[5] != '\r') answer = MailboxStart::FromLine;
      }
    }
  }
  ::close(fd);
  return answer;
}

// O_NONBLOCK: a pipe put in place of the file between the type test and the open
// cannot block the walk.
constexpr int kSniffFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

MailboxStart mailbox_start(const std::string& path) {
  return classify_start(::open(path.c_str(), kSniffFlags));
}

std::optional<NodeIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return NodeIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<FileMetadata> metadata(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<Folder> Folder::adopt(int fd) {
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  return Folder(dir);
}

std::optional<Folder> Folder::open(const std::string& path) {
  return adopt(::open(path.c_str(), kOpenFolderFlags));
}

std::optional<Folder> Folder::open_child(const std::string& name) const {
  return adopt(::openat(::dirfd(as_dir(dir_)), name.c_str(), kOpenFolderFlags));
}

Folder::Folder(Folder&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (dir_) ::closedir(as_dir(dir_));
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

Folder::~Folder() {
  if (dir_) ::closedir(as_dir(dir_));
}

bool Folder::next(Entry& entry) {
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(as_dir(dir_));
    if (!d) return false;  // end, or an error that ends the listing
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entry.name.assign(n);
    entry.type = d->d_type;
    return true;
  }
}

EntryKind Folder::kind(const Entry& entry) const {
  // The listing's type is exact for anything but a link; only links and file systems
  // that give no type need a query.
  if (entry.type == DT_REG) return EntryKind::File;
  if (entry.type == DT_DIR) return EntryKind::Folder;
  if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return EntryKind::Other;
  struct stat st {};
  if (::fstatat(::dirfd(as_dir(dir_)), entry.name.c_str(), &st, 0) != 0) return EntryKind::Other;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

std::optional<FileMetadata> Folder::target_metadata(const std::string& name) const {
  struct stat st {};
  if (::fstatat(::dirfd(as_dir(dir_)), name.c_str(), &st, 0) != 0) return std::nullopt;
  return from_stat(st);
}

MailboxStart Folder::child_mailbox_start(const std::string& name) const {
  return classify_start(::openat(::dirfd(as_dir(dir_)), name.c_str(), kSniffFlags));
}

bool Folder::has_child_folder(const std::string& name) const {
  struct stat st {};
  return ::fstatat(::dirfd(as_dir(dir_)), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

std::optional<NodeIdentity> Folder::identity() const {
  struct stat st {};
  if (::fstat(::dirfd(as_dir(dir_)), &st) != 0) return std::nullopt;
  return NodeIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace platform
