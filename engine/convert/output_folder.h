// The converter's OutputContext: safe unique names, atomic files, and the
// journal that lets a resumed run clean up after an interrupted one.
//
// A message file is written as an unnamed file in its folder (O_TMPFILE) and
// linked under its final name once whole, so a killed run or a full disk never
// leaves a partial file under a final name; file systems without unnamed files
// get a hidden temporary name and a rename.
//
// Journal lines (append-only, in <checkpoint>.journal; written just before the
// file they name appears, several in one write):
//   R <final>           a name reserved
//   F <final>           about to link the unnamed file as <final>
//   U <final>           that link failed: <final> is not this run's
//   W <temp> <final>    about to create <temp>, to become <final>
//   C <temp> <final>    about to rename <temp> to <final>
//   X <file>            to be removed once the run is recorded finished
//   P <final>           about to make <final> empty and exclusively, then rename
//                       <temp> onto it (file systems without no-replace renames)
// A checkpoint records the journal's length. On resume every F and W line after
// that length is undone: an F's or P's final file removed (unless a U follows), a W's temp file removed if it
// still exists, else its final file (the rename happened after the checkpoint).
// Paths are relative to the output folder.
//
// The list of converted files goes to an unnamed spool file, not memory: a run of
// hundreds of thousands of files lists them in its reply from there.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "convert/file_queue.h"
#include "convert/format_writer.h"

namespace tamlo::convert {

// A Bloom filter of relative paths: "maybe seen" or "never seen".
class NameFilter {
 public:
  void add(std::string_view key);
  bool maybe(std::string_view key) const;

 private:
  struct Free {
    void operator()(std::uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint64_t[], Free> bits_;  // 2^25 bits once the first name comes
  bool added_ = false;                            // a name came, yet there was no memory for the bits
};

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
  bool commit_message_file(const fs::path& final_path, std::string_view bytes, std::string& error) override;
  int open_temp(const fs::path& final_path, fs::path& temp, std::string& error) override;
  bool commit_temp(const fs::path& temp, const fs::path& final_path, std::string& error) override;
  fs::path absolute(const fs::path& relative) const override { return output_dir_ / relative; }
  int open_existing(const fs::path& relative, int flags) override;
  void remove_file(const fs::path& relative) override;
  // From here on, files the writer drops (a PST's side index) stay until
  // remove_deferred(): a run killed before it is recorded finished still has them
  // to resume with.
  void defer_removals() { deferring_ = true; }
  void remove_deferred();
  std::vector<fs::path> save_attachments(const MessageView& message, const fs::path& dir, std::string_view stem,
                                         std::string& error) override;
  void log(std::string_view line) override {
    if (log_) log_(line);
  }
  void set_log(std::function<void(std::string_view)> sink) { log_ = std::move(sink); }

  // Files under their final names, relative, in the order they were made.
  std::uint64_t converted_count() const { return converted_count_; }
  // Calls `f` with each of them in turn; false when the spool cannot be read back.
  bool for_each_converted(const std::function<void(std::string_view)>& f);
  // Writes a file of `final_path` (relative, from unique_path) whose bytes `fill`
  // writes to the descriptor it is given, false with a reason set; atomically, as
  // commit_file(). Memory stays what `fill` holds, whatever the file's size.
  bool commit_message_with(const fs::path& final_path, const Fill& fill, std::string& error) override {
    return commit_with(final_path, fill, error);
  }
  bool commit_with(const fs::path& final_path, const Fill& fill, std::string& error);
  // A write to the output folder failed (full disk, size limit, folder gone): the run ends.
  bool output_failed() const { return output_failed_; }
  // The last commit failed because its fill could not read its input (the
  // mailbox), not for the output: the output folder is still good.
  void input_failed() { output_failed_ = false; }
  void message_refused() override { output_failed_ = false; }
  // Waits for the files commit_message_file() and commit_later() handed to the
  // workers; false with the first failure. Call before a checkpoint and before the reply.
  bool settle(std::string& error);
  // A number for the files of one message handed on with commit_later().
  std::uint64_t new_group() { return ++groups_; }
  // As commit_message_file(), for one of the files of message `group`: the message
  // counts as lost (take_lost) once when any of them is not written. A false return
  // forgets the group, as does forget_group(): the caller counts that message itself.
  // `bytes` may be taken (moved from).
  bool commit_later(const fs::path& final_path, std::string& bytes, std::uint64_t group, std::string& error);
  void forget_group(std::uint64_t group);
  // Messages whose files were accepted and not all written (a failure, or dropped
  // after one), since the last call.
  std::int64_t take_lost() {
    std::int64_t n = lost_;
    lost_ = 0;
    return n;
  }

 private:
  bool journal(const std::string& line, bool now, std::string& error);
  bool flush_journal(std::string& error);
  static bool write_all(int fd, std::string_view bytes, std::string& error);
  std::string io_error(const std::string& what, const fs::path& path, int err);
  void add_converted(const std::string& relative);
  // The folder that stands for `dir` (relative): made when missing, each level a
  // folder of its own (a link or file under a level's name: the next free name).
  fs::path real_dir(const fs::path& dir);
  // Lists `dir` once so its names are known without a look at the disk.
  void learn_names(const fs::path& dir);
  bool taken(const fs::path& dir, const std::string& name, const std::string& key, bool known);
  // A new name for a reserved one that someone else took meanwhile.
  fs::path renamed(const fs::path& taken_path);
  bool exists_rel(const fs::path& relative);
  void unlink_rel(const fs::path& relative);
  // An open descriptor of the folder `dir` (relative), or null with errno set.
  std::shared_ptr<const DirHandle> dir_handle(const fs::path& dir);
  int dir_fd(const fs::path& dir) {
    auto h = dir_handle(dir);
    return h ? h->fd : -1;
  }
  bool commit_unnamed(const fs::path& final_path, const Fill& fill, std::string& error, bool& unsupported);
  bool commit_now(const fs::path& final_path, const Fill& fill, std::string& error);
  // The bytes are moved from `owner` when it is given and they are queued.
  bool queue_later(const fs::path& final_path, std::string_view bytes, std::string* owner, std::uint64_t group,
                   std::string& error);
  // Submits the staged jobs once their journal lines are written.
  bool submit_staged(std::string& error);
  // Records finished jobs; false once one has failed.
  bool take_results(bool all, std::string& error);
  // A queued file whose name someone else took meanwhile, written under a new one.
  bool write_renamed(const FileQueue::Job& job, std::string& error);
  // A file of `group` was not written: its message is lost, once.
  void lose(std::uint64_t group);

  fs::path output_dir_;
  ConvertOptions options_;
  int journal_fd_ = -1;
  std::uint64_t journal_length_ = 0;
  std::string journal_pending_;
  fs::path journal_path_;
  int root_fd_ = -1;  // the output folder; every other folder is opened below it
  // Names reserved and not yet written -> "<folder>\0<stem>\0<extension>" they came from.
  std::unordered_map<std::string, std::string> reserved_;
  std::unordered_map<std::string, fs::path> real_dirs_;  // asked-for folder -> the one used
  // "<folder>\0<stem>\0<extension>" -> the number to try next, for names that met a taken one.
  std::unordered_map<std::string, std::uint64_t> next_number_;
  std::unordered_set<std::string> made_dirs_;
  // Folders whose names are all in the filter (listed once, then added to as
  // names are reserved): a name the filter has never seen is free there.
  std::unordered_set<std::string> fresh_dirs_;
  // Names of this run, case folded (hashed): a case twin takes the next number.
  std::unordered_set<std::uint64_t> folded_;
  std::unordered_map<std::uint64_t, std::string> folded_dirs_;  // folders chosen: folded -> as made
  std::string last_committed_;
  NameFilter names_;
  std::FILE* spool_ = nullptr;
  std::vector<std::string> spool_memory_;  // when no spool file could be made
  std::uint64_t converted_count_ = 0;
  bool spool_failed_ = false;
  // The folders used last, most recent first: a page and its attachments' folder take turns.
  std::array<std::pair<std::string, std::shared_ptr<const DirHandle>>, 4> dirs_;
  std::unique_ptr<FileQueue> queue_;
  std::vector<FileQueue::Job> staged_;
  std::size_t staged_bytes_ = 0;
  bool unnamed_proven_ = false;  // a file was linked from an unnamed one: the workers may do it
  std::string queue_error_;      // the first failure of a queued file
  std::int64_t lost_ = 0;
  std::uint64_t groups_ = 0;      // the last number new_group() gave
  std::uint64_t last_lost_ = 0;   // the last group counted in lost_
  std::set<std::uint64_t> forgotten_;  // groups the caller counts itself, not yet all reaped
  bool unnamed_files_ = true;   // O_TMPFILE works here (until a call says otherwise)
  bool link_by_proc_ = false;   // linkat(AT_EMPTY_PATH) is not allowed: link /proc/self/fd/N
  bool output_failed_ = false;
  bool deferring_ = false;
  std::vector<std::string> deferred_;  // X lines: removed once the run is finished
  std::function<void(std::string_view)> log_;
};

}  // namespace tamlo::convert
