/*
 * Gives out operation ids, derives the pause file path from an id, and keeps the process-wide
 * table of running engines. The id clock and the table each have their own mutex, held just for
 * one lookup and change. An entry goes in when a RunningOperationEntry is built and comes out
 * through leave() or take_running_operation(), whichever gets there first.
 */
#include "operations/registry.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/paths.h"

namespace operations {

namespace {

// Last millisecond given out per prefix.
struct IdClock {
  std::mutex mutex;
  std::map<std::string, uint64_t, std::less<>> last;
};

IdClock& id_clock() {
  // Never deleted, so threads still running while statics are destroyed at exit can go on using
  // it.
  static auto* c = new IdClock();
  return *c;
}

}  // namespace

common::Result<std::string> make_operation_id(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Must come before the casts to uint64_t below, which would turn a negative count into a huge
  // number.
  if (since_epoch.count() < 0)
    return common::fail("Failed to generate timestamp: the clock reads earlier than the Unix epoch");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  uint64_t ms = static_cast<uint64_t>(secs.count()) * 1000 +
                static_cast<uint64_t>(nanos.count()) / 1000000;
  {
    auto& clock = id_clock();
    std::lock_guard lock(clock.mutex);
    auto it = clock.last.find(prefix);
    if (it == clock.last.end()) {
      clock.last.emplace(std::string(prefix), ms);
    } else {
      // With 1000 given out last, a clock reading of 1000 or 997 both give 1001, so a clock set
      // back still yields a new id.
      if (ms <= it->second) ms = it->second + 1;
      it->second = ms;
    }
  }
  return std::string(prefix) + std::to_string(ms);
}

bool is_file_name_safe_id(std::string_view id) {
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

common::Result<std::filesystem::path> pause_file_path(std::string_view id) {
  // Refusing slashes and dots keeps an id such as "../x" from leading the path out of the
  // temporary folder.
  if (!is_file_name_safe_id(id))
    return common::fail("the operation id may hold only ASCII letters, digits and underscores");
  auto dir = platform::user_temp_dir();
  if (!dir) return dir.failure();
  return *dir / ("pst_pause_" + std::string(id));
}

// Created once on first use (thread-safe), deliberately leaked so that no detached task
// can meet it destroyed.
RunningOperations& RUNNING_OPERATIONS() {
  static auto* o = new RunningOperations();
  return *o;
}

RunningOperationEntry::RunningOperationEntry(std::string id,
                                             std::shared_ptr<platform::Process> process)
    : id_(std::move(id)), process_(std::move(process)) {
  auto& table = RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  // Uses process_ because the parameter has been moved from; an entry already under this id is
  // replaced.
  table.ops[id_] = RunningOperation{process_->pid(), process_};
}

void RunningOperationEntry::leave() {
  // Makes the destructor's call harmless after an explicit leave().
  if (left_) return;
  left_ = true;
  auto& table = RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  auto it = table.ops.find(id_);
  if (it != table.ops.end() && it->second.process == process_) table.ops.erase(it);
}

std::shared_ptr<platform::Process> take_running_operation(const std::string& id) {
  auto& table = RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  auto it = table.ops.find(id);
  if (it == table.ops.end()) return nullptr;
  // Moved out before the erase destroys the entry; a second call for the same id gets null.
  auto process = std::move(it->second.process);
  table.ops.erase(it);
  return process;
}

}  // namespace operations
