// Folder listings and file metadata for walks over the user's folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// What a path names once symbolic links are followed.
enum class EntryKind { File, Folder, Other };

struct FileMetadata {
  uint64_t size = 0;
  int64_t modified_seconds = 0;  // last write, whole seconds since the Unix epoch (may be < 0)
};

// Metadata of `path`, following links; nothing when it cannot be read.
std::optional<FileMetadata> metadata(const std::string& path);

// One open folder, listed in the order the file system yields its entries ("." and ".."
// left out). Children are reached through the open folder, so a walk keeps working
// below paths longer than PATH_MAX and never re-resolves the path it came by.
class Folder {
 public:
  struct Entry {
    std::string name;
    unsigned char type;  // d_type hint from the listing
  };

  // Nothing when `path` is missing, is no folder (after links) or cannot be read.
  static std::optional<Folder> open(const std::string& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The next entry; false at the end of the listing or when the listing fails.
  bool next(Entry& entry);

  // What the entry is, following links: a link to a file is a File, a link to a folder a
  // Folder; a dangling link, a device, a pipe or an entry that vanished is Other.
  EntryKind kind(const Entry& entry) const;

  // The entry's own metadata, not following a link.
  std::optional<FileMetadata> own_metadata(const std::string& name) const;

  // Opens the child folder `name`, following a link.
  std::optional<Folder> open_child(const std::string& name) const;

 private:
  static std::optional<Folder> adopt(int fd);
  explicit Folder(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

}  // namespace platform
