// Opening a mailbox file with the error texts users see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamlo {

class MailboxFile {
 public:
  MailboxFile() = default;
  ~MailboxFile();
  MailboxFile(MailboxFile&& other) noexcept;
  MailboxFile& operator=(MailboxFile&& other) noexcept;
  MailboxFile(const MailboxFile&) = delete;
  MailboxFile& operator=(const MailboxFile&) = delete;

  // On failure `error` is one sentence: "File not found: <path>", ...
  bool open(const std::string& path, std::string& error);
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // True when the file's size or modification time is no longer what it was at
  // open(), or the path now names another file: a mail program wrote to it or
  // replaced it while it was read.
  bool changed() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
  std::int64_t mtime_ns_ = 0;
  std::uint64_t dev_ = 0, ino_ = 0;
};

// A private, writable copy of one region of a file in memory of its own: a
// message too large for the reader's buffer is read into it once and its escapes
// are undone in place (memory stays about the region's size, never twice it).
// The bytes are read, not mapped from the file, so a file cut short while it is
// read gives an error here instead of SIGBUS at a later access.
class MappedRegion {
 public:
  MappedRegion() = default;
  ~MappedRegion() { reset(); }
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  // False with `error` set ("Read error: ..."; "The mailbox changed while it was
  // read" when the file ends before the region does).
  bool map(int fd, std::uint64_t offset, std::uint64_t length, std::string& error);
  void reset();
  char* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace tamlo
