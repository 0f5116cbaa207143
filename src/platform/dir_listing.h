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

// Bytes read to tell whether a file is a mailbox.
constexpr size_t kMailboxSniffBytes = 4096;

// What the start of a regular file says about it as a mailbox.
enum class MailboxStart { FromLine, Empty, Other };

// The start of the regular file `path` (links followed); Other when it is no regular
// file or cannot be read.
MailboxStart mailbox_start(const std::string& path);

// A real file or folder, whatever path reached it.
struct NodeIdentity {
  uint64_t device = 0, inode = 0;
  auto operator<=>(const NodeIdentity&) const = default;
};

// The identity of what `path` names, following links.
std::optional<NodeIdentity> identity_of(const std::string& path);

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

  // The metadata of what the entry names, following a link.
  std::optional<FileMetadata> target_metadata(const std::string& name) const;

  // The start of the child file `name` (links followed), as mailbox_start.
  MailboxStart child_mailbox_start(const std::string& name) const;

  // Whether the child `name` is a folder, following a link.
  bool has_child_folder(const std::string& name) const;

  // This open folder's device and inode.
  std::optional<NodeIdentity> identity() const;

  // Opens the child folder `name`, following a link.
  std::optional<Folder> open_child(const std::string& name) const;

 private:
  static std::optional<Folder> adopt(int fd);
  explicit Folder(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

}  // namespace platform
