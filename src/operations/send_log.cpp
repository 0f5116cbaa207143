#include "operations/send_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/json.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace operations {

SendLogRecord make_send_log_record(const std::string& send_id, const ProgressLine& progress) {
  return SendLogRecord{progress.current, progress.message, send_id, platform::unix_millis(),
                       progress.total};
}

std::string send_log_text(const SendLogRecord& r) {
  // Keys in byte order, which is also the record's field order.
  return common::dump_json(common::json{{"current", r.current},
                                        {"message", r.message},
                                        {"sendId", r.send_id},
                                        {"timestamp", r.timestamp},
                                        {"total", r.total}});
}

common::Result<std::filesystem::path> send_log_path(const std::string& send_id) {
  auto base = platform::app_data_dir();
  if (!base) return common::fail("APPDATA not set");
  // Every missing folder is made private to the user, the configuration folder itself
  // too on a new home; the log must outlive a logout, so it stays out of the runtime folder.
  const std::filesystem::path dir = *base / "Ferrowind" / "checkpoints";
  if (auto made = platform::make_private_folders(dir); !made) return made.failure();
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return common::fail("send log folder " + dir.string() + " is not a folder of this user");
  return dir / ("pst_send_log_" + send_id + ".json");
}

common::Result<void> write_send_log(const std::filesystem::path& path, const SendLogRecord& record) {
  std::string temp = path.string() + ".XXXXXX";
  // mkostemp creates the file exclusively with mode 0600.
  platform::UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return common::fail(platform::system_error_text(errno));
  auto written = platform::write_all(fd.get(), send_log_text(record));
  if (written && close(fd.release()) != 0) written = common::fail(platform::system_error_text(errno));
  if (written && rename(temp.c_str(), path.c_str()) != 0)
    written = common::fail(platform::system_error_text(errno));
  if (!written) unlink(temp.c_str());
  return written;
}

}  // namespace operations
