// pst_pause and pst_resume: the pause file that the engine watches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "operations/commands.h"
#include "operations/registry.h"

namespace operations {

CommandResult pst_pause(const std::string& conversion_id) {
  const std::string prefix = "Failed to create pause file: ";
  auto path = pause_file_path(conversion_id);
  if (!path) return common::fail(prefix + path.error());
  // Created or emptied, never through a link: a planted link fails the opening
  // (and, since the name exists, reads as already paused) instead of redirecting it.
  const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return json("Conversion paused");
  }
  const int open_error = errno;
  struct stat st {};
  if (lstat(path->c_str(), &st) == 0) return json("Conversion already paused");
  return common::fail(prefix + platform::system_error_text(open_error));
}

CommandResult pst_resume(const std::string& conversion_id) {
  // An id that cannot name a pause file has none.
  auto path = pause_file_path(conversion_id);
  if (!path) return json("Conversion was not paused");
  struct stat st {};
  if (lstat(path->c_str(), &st) != 0) return json("Conversion was not paused");
  if (unlink(path->c_str()) != 0)
    return common::fail("Failed to remove pause file: " + platform::system_error_text(errno));
  return json("Conversion resumed");
}

}  // namespace operations
