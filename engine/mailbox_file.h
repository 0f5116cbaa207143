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

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A private, writable mapping of one region of a file: a message too large for
// the reader's buffer is read in place, and undoing its escapes dirties only the
// pages it changes (memory stays about the region's size, never twice it).
class MappedRegion {
 public:
  MappedRegion() = default;
  ~MappedRegion() { reset(); }
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  // False with `error` set ("Read error: ...").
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
