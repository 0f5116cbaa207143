// What the long-running operations share: their ids, their pause files and their
// entries in RUNNING_OPERATIONS.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The entry of one operation in RUNNING_OPERATIONS, from just after its engine started
// until it leaves, on every way out of the operation's run.
class RunningOperationEntry {
 public:
  RunningOperationEntry(std::string id, std::shared_ptr<platform::Process> process);
  // Enters `id` before its engine starts (attach gives it the engine), so that a cancel
  // that comes first is not lost. See reservation() for whether it was entered.
  explicit RunningOperationEntry(std::string id);
  ~RunningOperationEntry() { leave(); }
  RunningOperationEntry(const RunningOperationEntry&) = delete;
  RunningOperationEntry& operator=(const RunningOperationEntry&) = delete;

  enum class Reservation {
    entered,
    in_use,     // another operation runs under the id: nothing was entered
    cancelled,  // pst_cancel named the id before it came: nothing was entered
  };
  Reservation reservation() const { return reservation_; }

  // Gives an entry made without an engine its engine. False when pst_cancel took the
  // entry meanwhile: the caller ends the engine.
  bool attach(std::shared_ptr<platform::Process> process);

  // Removes the entry now, unless pst_cancel took it out already or another operation
  // was entered under the same id since.
  void leave();
  // True when pst_cancel took the entry (or named the id before it came).
  bool cancelled() const { return cancelled_; }

 private:
  std::string id_;
  std::shared_ptr<platform::Process> process_;
  uint64_t ticket_ = 0;
  Reservation reservation_ = Reservation::entered;
  bool left_ = false;
  bool cancelled_ = false;
};

// True while an operation is entered under `id`.
bool operation_running(const std::string& id);

// The kinds of the operations running now ("conversion", "send", "extraction", "merge",
// "validation"), each once, in that order.
std::vector<std::string> running_operation_kinds();

// Ends the engine of every running operation and takes their entries out.
void cancel_all_operations();

// What pst_cancel found under an id.
struct CancelTarget {
  bool found = false;
  std::shared_ptr<platform::Process> process;  // null while the engine has not started
};

// Takes the entry under `id` out of the table. A credential check's id (the page names
// those) that is not entered yet is remembered in the same step and counts as found:
// the check ends as cancelled when it comes, without starting its engine.
CancelTarget take_for_cancel(const std::string& id);

}  // namespace operations
