#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

FileMetadata from_stat(const struct stat& st) {
  return FileMetadata{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

DIR* as_dir(void* p) { return static_cast<DIR*>(p); }

// O_DIRECTORY refuses anything but a folder before it is opened, so a named pipe in the
// tree can never block the walk.
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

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

std::optional<FileMetadata> Folder::own_metadata(const std::string& name) const {
  struct stat st {};
  if (::fstatat(::dirfd(as_dir(dir_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return from_stat(st);
}

}  // namespace platform
