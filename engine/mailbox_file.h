// Opening a mailbox file with the error texts users see.
#pragma once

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

}  // namespace tamlo
