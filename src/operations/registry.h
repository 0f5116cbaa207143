// What the long-running operations share: their ids, their pause files and their
// entries in RUNNING_OPERATIONS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/process.h"

namespace operations {

// "<prefix><ms>": milliseconds since the Unix epoch. Ids of one prefix are strictly
// increasing: when a millisecond is already taken, the next free one is used. Fails
// with "Failed to generate timestamp: <reason>" when the clock reads before the epoch.
common::Result<std::string> make_operation_id(std::string_view prefix);

// True when `id` holds only ASCII letters, digits and underscores, so that it can be
// part of a file name.
bool is_file_name_safe_id(std::string_view id);

// The user's temporary folder joined with "pst_pause_<id>". Fails when that folder
// cannot be had or `id` is not file-name safe.
common::Result<std::filesystem::path> pause_file_path(std::string_view id);

// One running operation's engine: its process id, and the process itself, whose pidfd
// lets pst_cancel end exactly this engine even after its id was handed on.
struct RunningOperation {
  uint32_t pid = 0;
  std::shared_ptr<platform::Process> process;
};

// Operation id -> its engine. Held for one insert or removal at a time.
struct RunningOperations {
  std::mutex mutex;
  std::map<std::string, RunningOperation> ops;
};

// The process-wide table.
RunningOperations& RUNNING_OPERATIONS();

// The entry of one operation in RUNNING_OPERATIONS, from just after its engine started
// until it leaves, on every way out of the operation's run.
class RunningOperationEntry {
 public:
  RunningOperationEntry(std::string id, std::shared_ptr<platform::Process> process);
  ~RunningOperationEntry() { leave(); }
  RunningOperationEntry(const RunningOperationEntry&) = delete;
  RunningOperationEntry& operator=(const RunningOperationEntry&) = delete;

  // Removes the entry now, unless pst_cancel took it out already or another process
  // was entered under the same id since.
  void leave();

 private:
  std::string id_;
  std::shared_ptr<platform::Process> process_;
  bool left_ = false;
};

// Takes the entry under `id` out of the table; null when there is none.
std::shared_ptr<platform::Process> take_running_operation(const std::string& id);

}  // namespace operations
