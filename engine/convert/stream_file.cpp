/*
 * Collects output in a memory buffer and moves it to a temporary file, which is committed to its
 * final name once complete. An open descriptor marks a file in progress, and the logical length is
 * the bytes in the file plus those buffered. The writer opens a file at a folder's start, appends
 * entries, and commits at the folder's end or at the finish.
 */
#include "convert/stream_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd_write.h"

namespace tamlo::convert {

void StreamFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool StreamFile::open(OutputContext& out, const fs::path& final_path, std::string& error) {
  final_ = final_path;
  length_ = 0;
  buffer_.clear();
  fd_ = out.open_temp(final_path, temp_, error);
  return fd_ >= 0;
}

bool StreamFile::flush(std::string& error, bool force) {
  if (fd_ < 0) return true;
  // Unforced calls let the buffer grow to 1 MiB (1 << 20 bytes) before writing, so small entries
  // share one write.
  if (!force && buffer_.size() < (1u << 20)) return true;
  std::string_view rest = buffer_;
  const int e = write_fully(fd_, rest);
  // Counts only the bytes taken from `rest`, so a write that fails part-way still adds what it
  // wrote.
  length_ += buffer_.size() - rest.size();
  if (e) {
    error = "Cannot write: " + final_.string() + ": " + std::strerror(e);
    return false;
  }
  buffer_.clear();
  return true;
}

bool StreamFile::commit(OutputContext& out, std::string& error) {
  if (!flush(error, true)) return false;
  if (::close(fd_) != 0) {
    // Cleared on failure too, or the destructor would close the same descriptor number again.
    fd_ = -1;
    error = "Cannot write: " + final_.string() + ": " + std::strerror(errno);
    return false;
  }
  fd_ = -1;
  return out.commit_temp(temp_, final_, error);
}

bool StreamFile::cut_to(std::uint64_t length, std::string& error) {
  // The cut falls in the buffer: with 100 bytes in the file and 30 buffered, cutting to 110 keeps
  // 10 buffered. The minimum stops a larger length from growing the buffer.
  if (length >= length_) {
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length - length_, buffer_.size())));
    return true;
  }
  buffer_.clear();
  // Truncating does not move the write position; without the seek, the next write would leave a
  // gap of zeros.
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0 || ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0) {
    error = "Cannot write: " + final_.string() + ": " + std::strerror(errno);
    return false;
  }
  length_ = length;
  return true;
}

void StreamFile::abandon(OutputContext& out) {
  // After a commit the descriptor is -1, so the finished file is left alone.
  if (fd_ < 0) return;
  close_fd();
  out.remove_file(temp_);
  buffer_.clear();
}

nlohmann::json StreamFile::state() const {
  if (fd_ < 0) return nullptr;
  // Length includes buffered bytes, so a checkpoint needs a forced flush first for the file to
  // hold them all.
  return {{"Temp", temp_.string()}, {"Final", final_.string()}, {"Length", length_ + buffer_.size()}};
}

bool StreamFile::restore(OutputContext& out, const nlohmann::json& state, std::string& error) {
  close_fd();
  buffer_.clear();
  // A null state means no file was open, so there is nothing to resume.
  if (!state.is_object()) return true;
  temp_ = state.value("Temp", "");
  final_ = state.value("Final", "");
  std::uint64_t length = state.value("Length", std::uint64_t{0});
  fd_ = out.open_existing(temp_, O_WRONLY);
  // A newly opened descriptor starts at offset 0; seeking to the end keeps appends from
  // overwriting earlier entries.
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(length)) != 0 || ::lseek(fd_, 0, SEEK_END) < 0) {
    error = "Cannot continue " + out.absolute(temp_).string() + ": " + std::strerror(errno);
    close_fd();
    return false;
  }
  length_ = length;
  return true;
}

bool StreamFileWriter::begin_folder(const FolderInfo& folder, OutputContext& out, std::string& error) {
  if (file_.is_open()) return true;  // one file for every folder
  const fs::path path =
      out.unique_path(folder.relative_dir.parent_path(), folder.relative_dir.filename().string(), extension());
  if (!file_.open(out, path, error)) return false;
  file_.append(file_header());
  return true;
}

bool StreamFileWriter::end_folder(const FolderInfo&, OutputContext& out, std::string& error) {
  if (!file_per_folder(out.options())) return true;
  return file_.commit(out, error);
}

bool StreamFileWriter::finish(OutputContext& out, std::string& error) {
  // With one file per folder, end_folder has already committed the last one.
  if (!file_.is_open()) return true;
  return file_.commit(out, error);
}

WriteOutcome StreamFileWriter::append_message(std::string_view entry, const MessageView& m, const FolderInfo& folder,
                                              OutputContext& out) {
  std::string error;
  file_.append(entry);
  if (!file_.flush(error)) return WriteOutcome::fatal(std::move(error));
  // The entry is already appended here, so an attachment error does not take it back.
  if (out.options().save_attachments_separately && !m.attachments.empty())
    out.save_attachments(m, folder.relative_dir, out.message_stem(m), error);
  return WriteOutcome::written_or_failed(std::move(error));
}

}  // namespace tamlo::convert
