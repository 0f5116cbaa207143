#include "operations/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "platform/paths.h"
#include "core/state.h"

namespace operations {

namespace {

// Last millisecond given out per prefix.
struct IdClock {
  std::mutex mutex;
  std::map<std::string, uint64_t, std::less<>> last;
};

IdClock& id_clock() {
  static auto* c = new IdClock();
  return *c;
}

uint64_t next_ticket() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

constexpr std::string_view kCheckPrefix = "validate_";
// Ids of credential checks cancelled before they came, newest last; guarded by the
// table's mutex, so that a check and its cancel meet whichever is first.
constexpr size_t kEarlyCancels = 64;

std::deque<std::string>& early_cancels() {
  static auto* d = new std::deque<std::string>();
  return *d;
}

}  // namespace

common::Result<std::string> make_operation_id(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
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
  if (!is_file_name_safe_id(id))
    return common::fail("the operation id may hold only ASCII letters, digits and underscores");
  auto dir = platform::user_temp_dir();
  if (!dir) return dir.failure();
  return *dir / ("pst_pause_" + std::string(id));
}

RunningOperationEntry::RunningOperationEntry(std::string id,
                                             std::shared_ptr<platform::Process> process)
    : id_(std::move(id)), process_(std::move(process)), ticket_(next_ticket()) {
  auto& table = shell::RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  table.ops[id_] = shell::RunningOperation{process_->pid(), process_, ticket_};
}

RunningOperationEntry::RunningOperationEntry(std::string id)
    : id_(std::move(id)), ticket_(next_ticket()) {
  auto& table = shell::RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  auto& early = early_cancels();
  if (auto it = std::find(early.begin(), early.end(), id_); it != early.end()) {
    early.erase(it);
    reservation_ = Reservation::cancelled;
    left_ = cancelled_ = true;
    return;
  }
  if (table.ops.count(id_) != 0) {
    reservation_ = Reservation::in_use;
    left_ = true;
    return;
  }
  table.ops[id_] = shell::RunningOperation{0, nullptr, ticket_};
}

bool RunningOperationEntry::attach(std::shared_ptr<platform::Process> process) {
  process_ = std::move(process);
  auto& table = shell::RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  auto it = table.ops.find(id_);
  if (left_ || it == table.ops.end() || it->second.ticket != ticket_) return false;
  it->second.pid = process_->pid();
  it->second.process = process_;
  return true;
}

void RunningOperationEntry::leave() {
  if (left_) return;
  left_ = true;
  auto& table = shell::RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  auto it = table.ops.find(id_);
  if (it != table.ops.end() && it->second.ticket == ticket_)
    table.ops.erase(it);
  else
    cancelled_ = true;
}

bool operation_running(const std::string& id) {
  auto& table = shell::RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  return table.ops.count(id) != 0;
}

std::vector<std::string> running_operation_kinds() {
  static const std::pair<std::string_view, const char*> kinds[] = {
      {"conv_", "conversion"}, {"send_", "send"}, {"extract_", "extraction"},
      {"merge_", "merge"},     {"validate_", "validation"}};
  std::vector<bool> seen(std::size(kinds), false);
  {
    auto& table = shell::RUNNING_OPERATIONS();
    std::lock_guard lock(table.mutex);
    for (const auto& [id, op] : table.ops)
      for (size_t i = 0; i < std::size(kinds); ++i)
        if (id.compare(0, kinds[i].first.size(), kinds[i].first) == 0) seen[i] = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(kinds); ++i)
    if (seen[i]) out.emplace_back(kinds[i].second);
  return out;
}

void cancel_all_operations() {
  std::map<std::string, shell::RunningOperation> taken;
  {
    auto& table = shell::RUNNING_OPERATIONS();
    std::lock_guard lock(table.mutex);
    taken.swap(table.ops);
  }
  for (auto& [id, op] : taken)
    if (op.process) (void)op.process->kill();
}

CancelTarget take_for_cancel(const std::string& id) {
  auto& table = shell::RUNNING_OPERATIONS();
  std::lock_guard lock(table.mutex);
  auto it = table.ops.find(id);
  if (it != table.ops.end()) {
    CancelTarget found{true, std::move(it->second.process)};
    table.ops.erase(it);
    return found;
  }
  if (id.rfind(kCheckPrefix, 0) != 0 || !is_file_name_safe_id(id)) return {};
  auto& early = early_cancels();
  if (std::find(early.begin(), early.end(), id) == early.end()) {
    if (early.size() == kEarlyCancels) early.pop_front();
    early.push_back(id);
  }
  return {true, nullptr};
}

}  // namespace operations
