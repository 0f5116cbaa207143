// pst_cancel: ends a running operation's engine.
#include <cerrno>

#include "operations/commands.h"
#include "operations/registry.h"

namespace operations {

CommandResult pst_cancel(const std::string& conversion_id) {
  // The entry leaves first: once found, it is gone whatever follows.
  auto process = take_running_operation(conversion_id);
  if (!process) return common::fail("No active operation found for the given ID");
  const std::string unsuccessful = "Failed to cancel operation: taskkill unsuccessful";
  // An engine that ended on its own has nothing left to end.
  if (process->has_exited()) return common::fail(unsuccessful);
  int error_code = 0;
  auto killed = process->kill(&error_code);
  if (!killed) {
    if (error_code == ESRCH || error_code == EPERM) return common::fail(unsuccessful);
    return common::fail("Failed to execute taskkill: " + killed.error());
  }
  return json("Operation cancelled");
}

}  // namespace operations
