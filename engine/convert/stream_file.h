// One output file built message by message (MBOX, CSV): written under a hidden
// temporary name, renamed to its final name when complete. Its state (names and
// length written) goes into checkpoints, so a resumed run truncates the file to
// the checkpoint and appends from there.
#pragma once

#include <string>

#include "format_writer.h"

namespace tamlo::convert {

class StreamFile {
 public:
  StreamFile() = default;
  ~StreamFile() { close_fd(); }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const fs::path& temp_path() const { return temp_; }
  const fs::path& final_path() const { return final_; }
  std::uint64_t length() const { return length_ + buffer_.size(); }
  bool open(OutputContext& out, const fs::path& final_path, std::string& error);
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // Writes what is buffered once it is large; `force` writes it all.
  bool flush(std::string& error, bool force = false);
  bool commit(OutputContext& out, std::string& error);
  void abandon(OutputContext& out);

  nlohmann::json state() const;
  bool restore(OutputContext& out, const nlohmann::json& state, std::string& error);

 private:
  void close_fd();
  int fd_ = -1;
  fs::path temp_, final_;
  std::uint64_t length_ = 0;  // bytes in the file
  std::string buffer_;
};

}  // namespace tamlo::convert
