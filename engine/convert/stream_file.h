// One output file built message by message (MBOX, CSV): written under a hidden
// temporary name, renamed to its final name when complete. Its state (names and
// length written) goes into checkpoints, so a resumed run truncates the file to
// the checkpoint and appends from there.
#pragma once

#include <string>

#include "convert/format_writer.h"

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
  // Drops what follows the first `length` bytes (an entry left unfinished).
  bool cut_to(std::uint64_t length, std::string& error);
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

// A format written as one such file for the mailbox, or one per folder (with
// --split-by-folder, or always for a format that keeps the folder tree), named after
// the (first) folder, in its parent folder's path.
class StreamFileWriter : public FormatWriter {
 public:
  bool begin_folder(const FolderInfo& folder, OutputContext& out, std::string& error) override;
  bool end_folder(const FolderInfo&, OutputContext& out, std::string& error) override;
  bool finish(OutputContext& out, std::string& error) override;
  bool flush(std::string& error) override { return file_.flush(error, true); }
  nlohmann::json save_state() const override { return file_.state(); }
  bool restore(const nlohmann::json& state, OutputContext& out, std::string& error) override {
    return file_.restore(out, state, error);
  }
  void abandon(OutputContext& out) override { file_.abandon(out); }

 protected:
  // Text at the start of each file.
  virtual std::string_view file_header() const { return {}; }
  // Whether each folder gets a file of its own.
  virtual bool file_per_folder(const ConvertOptions& options) const { return options.split_by_folder; }
  // Part of an entry too large to hold: appended and written out once large.
  bool append_part(std::string_view bytes, std::string& error) {
    file_.append(bytes);
    return file_.flush(error);
  }
  std::uint64_t file_length() const { return file_.length(); }
  bool cut_to(std::uint64_t length, std::string& error) { return file_.cut_to(length, error); }
  // One message's entry, then its attachments beside the file when the run asks.
  WriteOutcome append_message(std::string_view entry, const MessageView& m, const FolderInfo& folder,
                              OutputContext& out);

 private:
  StreamFile file_;
};

}  // namespace tamlo::convert
