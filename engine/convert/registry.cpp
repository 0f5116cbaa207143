// The table of format words and their writers.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include "base/fd_write.h"

#include "convert/format_writer.h"

namespace tamlo::convert {
namespace {

// toupper() is undefined for negative values, so each char passes through unsigned char first.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A function-local static is built on the first call, so a WriterRegistration constructed during
// static initialization in another source file finds the map ready, whatever the order.
std::map<std::string, WriterFactory>& table() {
  static std::map<std::string, WriterFactory> t;
  return t;
}

}  // namespace

WriterRegistration::WriterRegistration(std::string format_word, WriterFactory factory) {
  // The key is upper-cased here and in make_writer(), so words match in any case. Registering a
  // word again replaces its earlier factory.
  table()[upper(format_word)] = std::move(factory);
}

std::unique_ptr<FormatWriter> make_writer(std::string_view format_word) {
  auto it = table().find(upper(format_word));
  if (it == table().end()) return nullptr;
  return it->second();
}

unsigned worker_count() {
  // Worked out once per process; a later change to TAMLO_WORKERS or to the affinity has no effect.
  static const unsigned n = [] {
    if (const char* text = std::getenv("TAMLO_WORKERS"); text && *text) {
      char* end = nullptr;
      const long v = std::strtol(text, &end, 10);
      // The whole text must be a number of at least 1: "8" gives 8 and "1000" is capped to 256,
      // while "0" or "8x" falls through to the core count.
      if (*end == '\0' && v >= 1) return static_cast<unsigned>(std::min<long>(v, 256));
    }
    // The cores this process may run on (taskset), not all the machine has.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
}

namespace {

// The message's file under a unique name, committed by `commit`, then its
// attachments beside it when the run asks.
template <typename Commit>
WriteOutcome write_then_attachments(const MessageView& m, const FolderInfo& folder, OutputContext& out,
                                    std::string_view extension, Commit commit) {
  std::string error;
  fs::path path = out.unique_path(folder.relative_dir, out.message_stem(m), extension);
  // The message goes first: when its commit fails, no attachment is written and the outcome is
  // fatal. An attachment error takes the other route, through written_or_failed() below.
  if (!commit(path, error)) return WriteOutcome::fatal(std::move(error));
  if (out.options().save_attachments_separately && !m.attachments.empty())
    out.save_attachments(m, folder.relative_dir, path.stem().string(), error);
  return WriteOutcome::written_or_failed(std::move(error));
}

}  // namespace

WriteOutcome write_message_file(const MessageView& m, const FolderInfo& folder, OutputContext& out,
                                std::string_view extension, std::string_view bytes) {
  return write_then_attachments(m, folder, out, extension, [&](const fs::path& path, std::string& error) {
    return out.commit_message_file(path, bytes, error);
  });
}

WriteOutcome write_message_file(const MessageView& m, const FolderInfo& folder, OutputContext& out,
                                std::string_view extension, const OutputContext::Fill& fill) {
  return write_then_attachments(m, folder, out, extension, [&](const fs::path& path, std::string& error) {
    return out.commit_message_with(path, fill, error);
  });
}

// write_fully() gives 0 on success or an errno value, whose text goes into `why`.
bool write_all(int fd, std::string_view bytes, std::string& why) {
  if (const int e = write_fully(fd, bytes)) {
    why = std::strerror(e);
    return false;
  }
  return true;
}

// The returned function keeps a reference to `m` and views of `before` and `after`, so all three
// must outlive it.
OutputContext::Fill message_fill(const MessageView& m, std::string_view before, std::string_view after) {
  return [&m, before, after](int fd, std::string& why) {
    if (!write_all(fd, before, why)) return false;
    if (!m.stored) {
      if (!write_all(fd, m.raw, why)) return false;
    } else {
      std::string read_error;
      const bool ok = copy_stored(*m.stored, FromQuoting::Undo,
                                  [&](std::string_view block) { return write_all(fd, block, why); }, read_error);
      if (!ok) {
        // A failed write has already filled `why`, so an empty one means that reading the stored
        // message failed. Only then is the error also noted on the stored message. This relies on
        // `why` being empty on entry.
        if (why.empty()) {
          why = read_error;
          m.stored->read_error = read_error;
        }
        return false;
      }
    }
    return write_all(fd, after, why);
  };
}

}  // namespace tamlo::convert
