// The converter's OutputContext: safe unique names, atomic files, and the
// journal that lets a resumed run clean up after an interrupted one.
//
// Journal lines (append-only, one write each, in <checkpoint>.journal):
//   R <final>           a name reserved
//   W <temp> <final>    about to create <temp>, to become <final>
// A checkpoint records the journal's length. On resume every W line after that
// length is undone: its temp file removed if it still exists, else its final file
// (the rename happened after the checkpoint). Paths are relative to the output folder.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "format_writer.h"

namespace tamlo::convert {

class OutputFolder : public OutputContext {
 public:
  OutputFolder(fs::path output_dir, const ConvertOptions& options);
  ~OutputFolder() override;

  // Starts a fresh journal at `path`, or continues one up to `length` bytes after
  // undoing what lies past it. False with `error` set.
  bool start_journal(const fs::path& path, std::string& error);
  bool resume_journal(const fs::path& path, std::uint64_t length, std::string& error);
  std::uint64_t journal_length() const { return journal_length_; }
  void remove_journal();

  const ConvertOptions& options() const override { return options_; }
  const fs::path& output_dir() const override { return output_dir_; }
  std::string message_stem(const MessageView& message) const override;
  std::string safe_component(std::string_view text, std::string_view fallback) const override;
  fs::path unique_path(const fs::path& dir, std::string_view stem, std::string_view extension) override;
  bool commit_file(const fs::path& final_path, std::string_view bytes, std::string& error) override;
  int open_temp(const fs::path& final_path, fs::path& temp, std::string& error) override;
  bool commit_temp(const fs::path& temp, const fs::path& final_path, std::string& error) override;
  fs::path absolute(const fs::path& relative) const override { return output_dir_ / relative; }
  std::vector<fs::path> save_attachments(const MessageView& message, const fs::path& dir, std::string_view stem,
                                         std::string& error) override;
  void log(std::string_view line) override {
    if (log_) log_(line);
  }
  void set_log(std::function<void(std::string_view)> sink) { log_ = std::move(sink); }

  // Files under their final names, relative, in the order they were made.
  const std::vector<std::string>& converted_files() const { return converted_; }
  // A write to the output folder failed (full disk, size limit, folder gone): the run ends.
  bool output_failed() const { return output_failed_; }

 private:
  bool journal(const std::string& line, bool now, std::string& error);
  bool write_all(int fd, std::string_view bytes, std::string& error);
  std::string io_error(const std::string& what, const fs::path& path, int err);

  fs::path output_dir_;
  ConvertOptions options_;
  int journal_fd_ = -1;
  std::uint64_t journal_length_ = 0;
  std::string journal_pending_;
  fs::path journal_path_;
  std::unordered_set<std::string> reserved_;
  std::unordered_set<std::string> made_dirs_;
  std::vector<std::string> converted_;
  bool output_failed_ = false;
  std::function<void(std::string_view)> log_;
};

}  // namespace tamlo::convert
