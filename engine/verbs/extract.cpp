// extract <mailbox> <folderId> [--items-only]: one record per message of the folder, as
// ITEM: lines on stderr while the folder is read and as the streamed "Messages" array of
// the reply; with --items-only the records go out as ITEM: lines alone and the reply's
// "Messages" is empty (a reader that keeps the lines needs them once, and the engine
// writes half as much). Memory stays bounded by the largest message.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <thread>

#include "mail/folder_tree.h"
#include "json_out.h"
#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"
#include "mail/message_id.h"
#include "mail/message_record.h"
#include "mail/mime_summary.h"
#include "progress.h"
#include "mail/summary_pool.h"
#include "verbs/verbs.h"

namespace tamlo {
namespace {

// Parsing is the costly step and gets its own threads; the main thread reads ahead,
// hands batches over and writes. Half the cores keep up with the one reading thread
// (measured on the bulk mailboxes of bench/bigmail: no faster with every core), and the
// other half stay free for that thread and for the program that reads this output while
// the engine writes it, which would otherwise hold back the reading thread.
unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::max(2u, n / 2);
}

// Bytes of Body text one extraction carries; past them records leave the body out and
// the page fetches a message whole when it is opened (extract-message). The
// environment may set another figure (tests use small ones).
constexpr std::uint64_t kDefaultBodyBudget = 32ull << 20;

// Messages up to this size are copied to the workers; a larger one is read into a
// region of its own and summarised in place, so memory stays about its size. The
// environment may set another figure (TAMLO_KEEP_LIMIT; tests use small ones).
constexpr std::uint64_t kKeepLimit = 8ull << 20;

// A mailbox up to this size is counted before its first record, so the first progress
// line holds the total and a count of 0; a larger one is counted on a thread of its own
// while its records go out, and its progress lines start once the total is known. The
// environment may set another figure (tests use small ones).
constexpr std::uint64_t kCountFirstLimit = 64ull << 20;

// A whole number from the environment, or `fallback` when unset or not a number.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return fallback;
  return v;
}

std::uint64_t count_first_limit() { return env_number("TAMLO_COUNT_FIRST_LIMIT", kCountFirstLimit); }

// The folder's message count, made beside the extraction.
class Counter {
 public:
  explicit Counter(const std::string& path)
      : thread_([this, path] {
          ok_ = count_mailbox(path, total_, error_);
          done_.store(true, std::memory_order_release);
        }) {}
  ~Counter() { join(); }
  bool done() const { return done_.load(std::memory_order_acquire); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After done() or join().
  bool ok() const { return ok_; }
  std::int64_t total() const { return total_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = false;
  std::int64_t total_ = 0;
  std::string error_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::uint64_t keep_limit() { return env_number("TAMLO_KEEP_LIMIT", kKeepLimit); }

std::uint64_t body_budget() { return env_number("TAMLO_BODY_BUDGET", kDefaultBodyBudget); }

}  // namespace

int run_extract(const Args& args) {
  const bool items_only = args.size() == 3 && args[2] == "--items-only";
  if (args.size() != 2 && !items_only) return fail("Usage: extract <mailbox file> <folder id> [--items-only]");
  const std::string& path = args[0];
  const std::string& folder_id = args[1];
  std::string error;
  MailboxFile root;
  if (!root.open(path, error)) return fail(error);
  std::string mailbox_path;
  if (!resolve_folder(path, folder_id, mailbox_path)) return fail("Folder not found: " + folder_id);

  std::int64_t total = 0;
  MailboxFile file;
  std::unique_ptr<Counter> counter;  // while a large mailbox is counted
  bool total_known = true;
  if (!mailbox_path.empty()) {
    if (!file.open(mailbox_path, error)) return fail(error);
    if (file.size() <= count_first_limit()) {
      if (!count_mailbox(mailbox_path, total, error)) return fail(error);
    } else {
      // What the count would refuse at once is refused before any output, as ever.
      MboxScanner probe(file.fd(), file.size(), false);
      if (probe.start() == MboxKind::NotMbox)
        return fail(probe.error().empty() ? "Not an MBOX file: " + mailbox_path
                                          : probe.error() + ": " + mailbox_path);
      counter = std::make_unique<Counter>(mailbox_path);
      total_known = false;
    }
  }
  if (total_known) write_progress(0, total, "Reading messages");
  // The count's end, seen between batches: the first progress line goes out then.
  std::int64_t reported = 0;  // the count of the last progress line
  auto learn_total = [&](std::int64_t done_count) {
    if (total_known || !counter->done()) return;
    total_known = true;
    total = counter->ok() ? counter->total() : done_count;
    write_progress(done_count, std::max(total, done_count), "Reading messages");
    reported = done_count;
  };

  LineSink& sink = stdout_sink();
  std::string out;
  JsonBuilder head(out);
  head.begin_object().key("FolderId").value(folder_id);
  out += ",\"Messages\":[";
  sink.write(out);

  std::int64_t count = 0;
  std::string scan_error;
  if (!mailbox_path.empty() && (total > 0 || !total_known)) {
    MboxScanner scanner(file.fd(), file.size(), true, keep_limit());
    if (scanner.start() == MboxKind::Mailbox) {
      ProgressThrottle throttle(100, std::chrono::milliseconds(250));
      const std::uint64_t budget = body_budget();
      std::uint64_t body_bytes = 0;
      bool over_budget = false;
      SummaryPool pool(folder_id, worker_count(), [&](const SummaryPool::Output& batch) {
        // Once the budget is spent every later record leaves its body out, so the page
        // holds a bounded amount of body text however large the folder.
        for (std::size_t i = 0; i < batch.count; ++i) {
          if (!over_budget) {
            body_bytes += batch.bodies[i].size();
            over_budget = body_bytes > budget || batch.bodies[i].cut;
            // Records not made yet need no body at all.
            if (over_budget) pool.omit_bodies();
          }
          if (over_budget) omit_record_body(batch.records[i], batch.bodies[i]);
        }
        // A batch's records are complete together: one write hands all their lines over.
        write_item_lines(batch.records, batch.count);
        for (std::size_t i = 0; i < batch.count && !items_only; ++i) {
          if (count > 0 || i > 0) sink.write(",");
          sink.write(batch.records[i]);
        }
        std::int64_t before = count;
        count += static_cast<std::int64_t>(batch.count);
        if (!total_known) {
          learn_total(count);
          return;
        }
        if (throttle.due(before, count)) {
          write_progress(count, std::max(total, count), "Reading messages");
          reported = count;
        }
      });
      MessageSpan span;
      std::string_view bytes;
      MappedRegion large;
      while (scanner.next(span, &bytes)) {
        if (!scanner.bytes_dropped()) {
          pool.add(span, bytes);
          continue;
        }
        // Too large for the buffer: read into a region of its own and summarised there.
        if (!large.map(file.fd(), span.data_offset, span.data_length, scan_error)) break;
        // With every record before it emitted, the budget's rest is known: a body
        // that cannot fit is never made.
        pool.finish();
        const std::uint64_t room = over_budget ? 0 : budget - body_bytes;
        pool.add_in_place(span, large.data(), static_cast<std::size_t>(large.size()), room);
        large.reset();
      }
      pool.finish();
      if (scan_error.empty()) scan_error = scanner.error();
    }
  }
  if (counter) {
    counter->join();
    learn_total(count);
    // A read failure that the count met and the extraction did not is the run's failure too.
    if (scan_error.empty() && !counter->ok()) scan_error = counter->error();
  }
  if (reported != count) write_progress(count, std::max(total, count), "Reading messages");

  // Keys in byte order, as in every record: the program hands the text on unparsed.
  out.clear();
  out += "],\"Success\":";
  out += scan_error.empty() ? "true" : "false";
  out += ",\"TotalMessages\":";
  append_json_int(out, count);
  if (!scan_error.empty()) {
    out += ",\"error\":";
    append_json_string(out, scan_error + ": " + mailbox_path);
  }
  out += '}';
  sink.write_line(out);
  return scan_error.empty() ? 0 : 1;
}

}  // namespace tamlo
