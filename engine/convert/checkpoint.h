// The checkpoint of a conversion: the one record a stopped run leaves, how it is
// written and read back, and the file that keeps the records of a mailbox name.
//
// The checkpoint file of a mailbox name holds every stopped run of mailboxes of
// that name, by run key, so runs of x/Inbox and y/Inbox, or of one mailbox to two
// formats or folders, never take each other's place. It is written under a lock
// of the checkpoint folder, as runs of one name may go on at once. A file of the
// first layout (one run, its fields at the top) is read as that one run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamlo::convert {

namespace fs = std::filesystem;

// Where a run stands in its source.
struct RunPosition {
  std::size_t folder = 0;          // index among the source's folders
  bool in_folder = false;          // the writer's begin_folder() of that folder has run
  std::int64_t next_index = 0;     // messages of the folder consumed
  std::uint64_t last_offset = 0;   // From_ line of the last consumed message
};

// What a run has counted.
struct RunTally {
  std::int64_t done = 0;       // messages consumed (filtered ones too)
  std::int64_t converted = 0;  // messages written
  std::vector<std::string> errors;
  std::int64_t warnings = 0;   // entries of `errors` about messages written all the same
};

struct CheckpointRecord {
  // Version, Source (Path, Size, MTime), Format, OutputDirectory, MessageId, Options.
  nlohmann::json identity;
  RunPosition position;
  RunTally tally;
  std::string journal;              // the journal's file name, beside the checkpoint; may be empty
  std::uint64_t journal_length = 0;
  nlohmann::json writer;            // the writer's save_state()
  bool finished = false;            // every file was whole when it was taken

  nlohmann::json to_json() const;
  // The record as written; its identity is the whole object.
  static CheckpointRecord from_json(const nlohmann::json& record);
};

// The identity of a run: its mailbox (with size and modification time), format,
// output folder, messages and options (without "resume").
nlohmann::json run_identity(const std::string& mailbox, std::uint64_t size, std::int64_t mtime_ns,
                            const std::string& format, const std::string& out_dir, const std::string& message_id,
                            nlohmann::json options);

// Whether a recorded run is the run of `identity`: its paths are the key's
// (compared as files); the mailbox must be as it was, messages and options the same.
bool same_run(const nlohmann::json& record, const nlohmann::json& identity);

// A run's key: which mailbox, in which format, into which folder.
std::string run_key(const std::string& mailbox, const std::string& format, const std::string& out_dir);

// A hidden file in the output folder while a run of `key` there is unfinished.
fs::path unfinished_mark(const std::string& out_dir, const std::string& key);

// A path as a file: absolute, links and dots resolved as far as it exists.
std::string same_file_text(const std::string& path);

class CheckpointStore {
 public:
  explicit CheckpointStore(fs::path path) : path_(std::move(path)) {}
  // Every run recorded (key -> record); empty when there is no file.
  nlohmann::json runs();
  bool save(const std::string& key, const CheckpointRecord& record, std::string& error);
  void remove(const std::string& key);
  // The journal beside the checkpoint for a run key (the first layout had one per name).
  fs::path journal_for(const std::string& key) const;
  // The key of the run's record among `runs`: its own, or a record of the first
  // layout naming the same mailbox, format and folder; empty when there is none.
  static std::string find(const nlohmann::json& runs, const std::string& key, const std::string& mailbox,
                          const std::string& format, const std::string& out_dir);
  // The records among `runs` of runs of `mailbox` (compared as files).
  static std::vector<const nlohmann::json*> runs_of(const nlohmann::json& runs, const std::string& mailbox);

 private:
  nlohmann::json load();
  bool write(const nlohmann::json& all, std::string& error);
  fs::path path_;
};

}  // namespace tamlo::convert
