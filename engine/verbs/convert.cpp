// convert <mailbox> <format> <outDir> <messageId> --pause-file <p> [--flag value]...
//
// The mailbox's folders are read in tree order; each message passes the filters
// (one chosen message, folder, date, duplicates) and goes to the format's writer.
// A checkpoint is written every few hundred messages and when the run pauses;
// `--resume true` continues from it when it names the same source, format,
// output folder and options. Memory is bounded by the largest message (plus the
// list of written files and, with duplicate removal, one digest per message).
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "convert/app_data.h"
#include "convert/format_writer.h"
#include "mail/message_view.h"
#include "convert/message_workers.h"
#include "convert/output_folder.h"
#include "convert/run_log.h"
#include "convert/safe_names.h"
#include "mail/charset_names.h"
#include "mail/folder_tree.h"
#include "json_out.h"
#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"
#include "mail/message_id.h"
#include "progress.h"
#include "verbs/verbs.h"

namespace tamlo {
namespace {

using convert::ConvertOptions;
using convert::FolderInfo;
using convert::MessageView;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kCheckpointEvery = 500;
// A checkpoint first waits for every message on the workers and every file not yet
// written: while they are busy, at most one this often (at the next multiple of
// kCheckpointEvery after it), or a fast run spends a third of its time waiting.
constexpr auto kBusyCheckpointGap = std::chrono::milliseconds(250);
// Messages up to this size are read into the scanner's buffer; larger ones are
// read into a region of their own and parsed there, so memory stays about one
// message, never two.
// The writers that copy stored bytes (EML, EMLX, MBOX) copy a larger one in
// blocks instead, from its header block alone. The environment may set another
// figure (TAMLO_KEEP_LIMIT, bytes; tests use small ones).
constexpr std::uint64_t kKeepLimit = 8ull << 20;
// Header bytes read for a message that is copied in blocks.
constexpr std::size_t kHeaderLimit = 8u << 20;

std::uint64_t keep_limit() {
  const char* text = std::getenv("TAMLO_KEEP_LIMIT");
  if (!text || !*text || text[0] == '-') return kKeepLimit;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  return errno != 0 || *end != '\0' ? kKeepLimit : v;
}
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
constexpr auto kPauseCheckInterval = std::chrono::milliseconds(20);

// Longest time without a progress line while a run goes on (a folder's single
// PDF being laid out, a PST's tables written, one huge message).
constexpr auto kHeartbeat = std::chrono::milliseconds(400);

std::atomic<bool> g_stop{false};

// Repeats the last progress line from a thread of its own whenever the run has
// written none for a while.
class Heartbeat {
 public:
  Heartbeat() : thread_([this] { beat(); }) {}
  ~Heartbeat() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void write(std::int64_t done, std::int64_t total, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = done;
    total_ = total;
    text_ = text;
    last_ = std::chrono::steady_clock::now();
    write_progress(done, total, text);
  }

 private:
  void beat() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, kHeartbeat / 4);
      if (stop_ || text_ == nullptr) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_ < kHeartbeat) continue;
      last_ = now;
      write_progress(done_, total_, text_);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::int64_t done_ = 0, total_ = 0;
  const char* text_ = nullptr;
  std::chrono::steady_clock::time_point last_{};
  std::thread thread_;  // last: starts once the rest is ready
};
// Counts the messages of the folders a run converts, beside the run: the total
// is known for progress soon after the start, and the mailbox is not read whole
// once more before the first message is written.
class MessageCounter {
 public:
  ~MessageCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void start(std::vector<std::string> paths) {
    thread_ = std::thread([this, paths = std::move(paths)] {
      std::int64_t sum = 0;
      for (const std::string& path : paths) {
        std::int64_t n = 0;
        std::string ignored;  // the run itself reports what it cannot read
        count_mailbox(path, n, ignored, &stop_);
        sum += n;
      }
      total_ = sum;
      done_ = true;
    });
  }
  // The total once counted; with `wait`, waits for it.
  std::optional<std::int64_t> total(bool wait) {
    if (!done_ && !(wait && thread_.joinable())) return std::nullopt;
    if (thread_.joinable()) thread_.join();
    return total_;
  }

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::int64_t total_ = 0;  // written before done_ is set
  std::thread thread_;
};

extern "C" void on_stop_signal(int) { g_stop = true; }

bool flag_true(const json& raw, const char* key) {
  auto it = raw.find(key);
  return it != raw.end() && it->is_string() && it->get<std::string>() == "true";
}

std::string flag_text(const json& raw, const char* key) {
  auto it = raw.find(key);
  return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Flags after the positional arguments: "--name value" pairs; a value is always the
// item right after its flag; unknown flags are kept in `raw` and otherwise ignored.
ConvertOptions parse_options(const Args& args, std::size_t from, std::string& pause_file) {
  ConvertOptions o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) continue;
    std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
    if (i + 1 < args.size()) ++i;
    std::string name = a.substr(2);
    if (name == "pause-file") {
      if (pause_file.empty()) pause_file = value;
      continue;
    }
    o.raw[name] = value;
  }
  const json& r = o.raw;
  if (r.contains("include-attachments")) o.include_attachments = flag_true(r, "include-attachments");
  o.migrate_without_attachments = flag_true(r, "migrate-without-attachments");
  o.save_attachments_separately = flag_true(r, "save-attachments-separately");
  o.remove_duplicates = flag_true(r, "remove-duplicate-messages");
  o.split_by_folder = flag_true(r, "split-by-folder");
  o.create_single_pdf_per_folder = flag_true(r, "create-single-pdf-per-folder");
  o.date_filter_enabled = flag_true(r, "date-filter-enabled");
  o.start_day = convert::parse_day(flag_text(r, "start-date"));
  o.end_day = convert::parse_day(flag_text(r, "end-date"));
  o.folder_filter_enabled = flag_true(r, "folder-filter-enabled");
  o.folder_name = flag_text(r, "folder-name");
  o.resume = flag_true(r, "resume");
  return o;
}

void flatten(const Folder& f, const fs::path& parent, bool is_root, std::vector<FolderInfo>& out,
             std::vector<std::string>& paths) {
  FolderInfo info;
  info.id = f.id;
  info.display_name = f.display_name;
  info.relative_dir = parent / convert::safe_component(f.display_name, is_root ? "Mailbox" : "Folder");
  info.message_count = f.count;
  out.push_back(info);
  paths.push_back(f.mailbox_path);
  for (const Folder& c : f.children) flatten(c, info.relative_dir, false, out, paths);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string digest(std::string_view a, std::string_view b) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(a.data()), static_cast<gssize>(a.size()));
  g_checksum_update(sum, reinterpret_cast<const guchar*>(b.data()), static_cast<gssize>(b.size()));
  guint8 bytes[32];
  gsize len = sizeof bytes;
  g_checksum_get_digest(sum, bytes, &len);
  g_checksum_free(sum);
  return std::string(reinterpret_cast<const char*>(bytes), len);
}

// The digest of a message copied in blocks, as digest() gives for its bytes.
bool digest_stored(std::string_view a, const convert::StoredRange& range, std::string& out, std::string& error) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(a.data()), static_cast<gssize>(a.size()));
  const bool ok = convert::copy_stored(
      range, convert::FromQuoting::Undo,
      [&](std::string_view block) {
        g_checksum_update(sum, reinterpret_cast<const guchar*>(block.data()), static_cast<gssize>(block.size()));
        return true;
      },
      error);
  guint8 bytes[32];
  gsize len = sizeof bytes;
  g_checksum_get_digest(sum, bytes, &len);
  g_checksum_free(sum);
  out.assign(reinterpret_cast<const char*>(bytes), len);
  return ok;
}

bool write_atomically(const fs::path& path, const std::string& bytes, std::string& error) {
  fs::path temp = path;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  std::string_view rest = bytes;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  int e = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    error = "Cannot write the checkpoint: " + path.string() + ": " + std::strerror(e);
  }
  return ok;
}

// A message that ends where a file now shorter than when it was opened ends: the
// reader met the new end inside it (messages read before the cut are whole).
bool cut_short(const MailboxFile& file, const MessageSpan& span) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return false;  // a failed read reports itself
  const auto now = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t end = span.data_offset + span.data_length;
  return now < file.size() && end <= now && end + 2 >= now;
}

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The checkpoint file of a mailbox name holds every stopped run of mailboxes of
// that name, by run key, so runs of x/Inbox and y/Inbox, or of one mailbox to two
// formats or folders, never take each other's place. Written under a lock of the
// checkpoint folder, as runs of one name may go on at once. A file of the first
// layout (one run, its fields at the top) is read as that one run.
class CheckpointStore {
 public:
  explicit CheckpointStore(fs::path path) : path_(std::move(path)) {}
  // Every run recorded (key -> record); empty when there is no file.
  json runs() {
    Lock lock(path_.parent_path());
    return load();
  }
  bool save(const std::string& key, const json& record, std::string& error) {
    Lock lock(path_.parent_path());
    json all = load();
    all[key] = record;
    return write(all, error);
  }
  void remove(const std::string& key) {
    Lock lock(path_.parent_path());
    json all = load();
    all.erase(key);
    std::string ignored;
    if (all.empty()) ::unlink(path_.c_str());
    else write(all, ignored);
  }
  // The journal beside the checkpoint for a run key (the first layout had one per name).
  fs::path journal_for(const std::string& key) const {
    fs::path j = path_;
    j.replace_extension(key == kFirstLayout ? ".journal" : "." + key + ".journal");
    return j;
  }
  static constexpr const char* kFirstLayout = "first";

 private:
  struct Lock {
    explicit Lock(const fs::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  json load() {
    std::ifstream in(path_, std::ios::binary);
    json cp = json::parse(in, nullptr, false);
    if (!cp.is_object()) return json::object();
    if (cp.contains("Runs") && cp["Runs"].is_object()) return cp["Runs"];
    if (cp.contains("Source")) return json{{kFirstLayout, cp}};
    return json::object();
  }
  bool write(const json& all, std::string& error) {
    return write_atomically(path_, json{{"Version", 2}, {"Runs", all}}.dump(), error);
  }
  fs::path path_;
};

// A run's key: which mailbox, in which format, into which folder.
std::string run_key(const std::string& mailbox, const std::string& format, const std::string& out_dir) {
  std::error_code ec;
  const std::string box = fs::weakly_canonical(fs::absolute(mailbox, ec), ec).string();
  const std::string dir = fs::weakly_canonical(fs::absolute(out_dir, ec), ec).string();
  const std::string d = digest(box + '\0' + format, dir);
  static const char* kHex = "0123456789abcdef";
  std::string key;
  for (std::size_t i = 0; i < 8; ++i) {
    key += kHex[static_cast<unsigned char>(d[i]) >> 4];
    key += kHex[static_cast<unsigned char>(d[i]) & 15];
  }
  return key;
}

// A hidden file in the output folder while a run of `key` there is unfinished.
fs::path unfinished_mark(const std::string& out_dir, const std::string& key) {
  return fs::path(out_dir) / (".unfinished-conversion-" + key);
}

std::string same_file_text(const std::string& path) {
  std::error_code ec;
  return fs::weakly_canonical(fs::absolute(path, ec), ec).string();
}

class Conversion {
 public:
  Conversion(const Args& args) : args_(args) {}
  int run();

 private:
  int fail_run(const std::string& text);
  // `finished`: every file is whole; a resume only answers for the run.
  bool checkpoint(std::string& error, bool finished = false);
  // Waits for message files still being written; messages whose files were not
  // written after all no longer count as converted.
  bool settle_output(std::string& error);
  // A progress line now and then; `force` writes one now, waiting for the total if need be.
  void progress(bool force);
  // Whether the total of messages is known (with `wait`, once counted).
  bool total_known(bool wait);
  void hold_while_paused();
  int reply(bool stopped);
  // Notes once that a mailbox file changed while it was read: the run then is no
  // plain success, whatever it converted.
  void note_changed(const std::string& path);
  // The reply's ConvertedFiles, streamed to stdout from the output's spool as it
  // is read: the list of a long run is never held whole.
  void converted_files(JsonBuilder& j);
  // Counts a message the writer took: converted, failed, or converted with a warning.
  void account(bool ok, const std::string& why, const FolderInfo& folder, std::int64_t number);
  // Messages made on workers: commits those finished at the front, in message
  // order; with `wait`, at least one (with `all`, every one) once there are any.
  // False with `error` when the output cannot be written (the run ends).
  bool commit_made(bool wait, bool all, std::string& error);
  // Messages given to the workers and not yet committed.
  std::int64_t made_in_flight() const { return made_ ? static_cast<std::int64_t>(made_->size()) : 0; }
  bool checkpoint_due() const {
    if (done_ % kCheckpointEvery != 0) return false;
    const bool busy = made_in_flight() + writer_->messages_in_flight() > 0;
    return !busy || std::chrono::steady_clock::now() - last_checkpoint_ >= kBusyCheckpointGap;
  }
  // Starts the workers when the writer can make messages on them.
  void start_workers(const convert::MessageViewBuilder& settings, bool strip);

  const Args& args_;
  std::string mailbox_, format_, out_dir_, message_id_, pause_file_;
  ConvertOptions options_;
  std::unique_ptr<convert::FormatWriter> writer_;
  std::unique_ptr<convert::OutputFolder> out_;
  std::optional<fs::path> checkpoint_path_;
  std::optional<CheckpointStore> store_;
  std::string run_key_;
  fs::path journal_path_;
  json identity_;
  std::string asked_out_dir_;  // the folder asked for, when a resume went on in its run's own
  // Picks the stopped run that `--resume true` continues: this key's own, else
  // the one stopped run of this mailbox (its format, folder and options taken).
  bool choose_resumed_run(std::string& error);
  void forget_checkpoint();
  convert::RunLog log_{"convert"};

  std::vector<FolderInfo> folders_;
  std::vector<std::string> folder_paths_;
  std::size_t folder_index_ = 0;
  bool in_folder_ = false;          // begin_folder() of the current folder has run
  std::int64_t next_index_ = 0;     // messages consumed in the current folder
  std::uint64_t last_offset_ = 0;   // From_ line of the last consumed message
  std::int64_t done_ = 0, total_ = 0, converted_ = 0;
  std::vector<std::string> errors_;
  std::int64_t warnings_ = 0;  // entries of errors_ about messages that were written all the same
  bool changed_noted_ = false;
  std::unordered_set<std::string> seen_;
  std::chrono::steady_clock::time_point last_progress_{};
  std::chrono::steady_clock::time_point last_pause_check_{};
  std::chrono::steady_clock::time_point last_checkpoint_{};
  std::int64_t last_reported_ = -1;
  std::optional<Heartbeat> heartbeat_;
  MessageCounter counter_;
  bool counting_ = false;  // total_ comes from counter_ when it is done
  // The workers' side: names are reserved in out_ under names_mutex_ by them and
  // by this thread while they run.
  bool name_first_ = false;
  std::mutex names_mutex_;
  std::vector<std::unique_ptr<convert::MessageViewBuilder>> builders_;
  std::unique_ptr<convert::MessagePool> made_;  // last: its workers use the rest
};

void Conversion::start_workers(const convert::MessageViewBuilder& settings, bool strip) {
  const unsigned n = convert::worker_count();
  if (n < 2 || !writer_->writes_on_workers(options_, name_first_)) return;
  for (unsigned i = 0; i < n; ++i) {
    auto& b = *builders_.emplace_back(std::make_unique<convert::MessageViewBuilder>());
    b.addresses = settings.addresses;
    b.recipients = settings.recipients;
    b.bodies = settings.bodies;
    b.direct_bodies = settings.direct_bodies;
    b.long_text_limit = settings.long_text_limit;
  }
  made_ = std::make_unique<convert::MessagePool>(
      n,
      [this, strip](convert::MessageJob& job, unsigned worker) {
        convert::make_message(job, *builders_[worker], strip, *writer_, *out_, names_mutex_);
      },
      [this](convert::MessageJob& job, unsigned worker) { convert::find_stem(job, *builders_[worker], *out_); },
      [this](const std::vector<convert::MessageJob*>& jobs) {
        std::lock_guard<std::mutex> lock(names_mutex_);
        for (convert::MessageJob* job : jobs)
          job->name = out_->unique_path(job->folder->relative_dir, job->stem, writer_->extension());
      });
}

bool Conversion::commit_made(bool wait, bool all, std::string& error) {
  if (!made_) return true;
  bool waited = false;
  // Held over the messages that are ready one after another (each handover of the
  // lock to a worker taking names and back costs a wake), never while waiting.
  std::unique_lock<std::mutex> lock(names_mutex_, std::defer_lock);
  for (;;) {
    auto job = made_->take(false);
    if (!job && wait && (all || !waited)) {
      if (lock.owns_lock()) lock.unlock();
      job = made_->take(true);
    }
    if (!job) break;
    waited = true;
    bool fatal = job->fatal || job->output_failed;
    std::string why;
    if (!fatal) {
      if (!lock.owns_lock()) lock.lock();
      fatal = !convert::commit_made(*job, *out_, writer_->extension(), why) || out_->output_failed();
    } else {
      why = job->why;
    }
    if (fatal) {
      error = why.empty() ? "Cannot write the output" : why;
      return false;
    }
    account(job->ok, job->why, *job->folder, job->number);
  }
  return true;
}

void Conversion::account(bool ok, const std::string& why, const FolderInfo& folder, std::int64_t number) {
  if (ok) {
    ++converted_;
    // A written message may still carry a warning (a PST part over its size limit).
    if (!why.empty()) {
      ++warnings_;
      errors_.push_back(folder.display_name + " message " + std::to_string(number) + ": " + why);
      log_.line(errors_.back());
    }
  } else {
    errors_.push_back(folder.display_name + " message " + std::to_string(number) + ": " + why);
    log_.line(errors_.back());
  }
}

int Conversion::fail_run(const std::string& text) {
  log_.line("failed: " + text);
  return fail(text);
}

bool Conversion::total_known(bool wait) {
  if (!counting_) return true;
  const auto total = counter_.total(wait);
  if (!total) return false;
  total_ = *total;
  counting_ = false;
  return true;
}

void Conversion::progress(bool force) {
  if (!total_known(force)) return;
  auto now = std::chrono::steady_clock::now();
  // Messages still being made by the writer's workers are not done yet.
  const std::int64_t done = done_ - writer_->messages_in_flight() - made_in_flight();
  if (!force && (done == last_reported_ || now - last_progress_ < kProgressInterval)) return;
  last_progress_ = now;
  last_reported_ = done;
  if (!heartbeat_) heartbeat_.emplace();
  heartbeat_->write(done, std::max(total_, done), "Converting messages");
}

bool Conversion::settle_output(std::string& error) {
  const bool ok = out_->settle(error);
  converted_ -= out_->take_lost();
  return ok;
}

void Conversion::forget_checkpoint() {
  // The record first: no record ever names a journal that is gone.
  if (store_) store_->remove(run_key_);
  out_->remove_journal();
  if (store_) ::unlink(unfinished_mark(out_dir_, run_key(mailbox_, format_, out_dir_)).c_str());
}

bool Conversion::choose_resumed_run(std::string& error) {
  auto path = convert::checkpoint_path_for(mailbox_);
  if (!path) return true;
  CheckpointStore store(*path);
  const json runs = store.runs();
  if (runs.contains(run_key(mailbox_, format_, out_dir_))) return true;
  const std::string box = same_file_text(mailbox_);
  std::vector<const json*> mine;
  for (auto& [key, record] : runs.items()) {
    if (!record.is_object() || !record.contains("Source") || !record["Source"].is_object()) continue;
    if (same_file_text(record["Source"].value("Path", "")) == box) mine.push_back(&record);
  }
  if (mine.empty()) {
    // No record, yet this run's journal or its mark in the output folder: the folder
    // holds files of a run whose checkpoint is gone.
    const std::string key = run_key(mailbox_, format_, out_dir_);
    std::error_code ec;
    if (fs::exists(store.journal_for(key), ec) || fs::exists(unfinished_mark(out_dir_, key), ec)) {
      error = "Cannot resume: the checkpoint of the conversion of " + mailbox_ + " into " + out_dir_ +
              " is gone; the files it wrote there are kept";
      return false;
    }
    return true;  // never started: a resume is a whole run
  }
  if (mine.size() > 1) {
    error = "Cannot resume: " + std::to_string(mine.size()) + " stopped conversions of " + mailbox_ +
            "; choose the format and output folder of the one to resume:";
    for (const json* r : mine) error += " " + r->value("Format", "") + " in " + r->value("OutputDirectory", "") + ";";
    error.pop_back();
    return false;
  }
  const json& r = *mine.front();
  asked_out_dir_ = out_dir_;
  format_ = r.value("Format", format_);
  out_dir_ = r.value("OutputDirectory", out_dir_);
  message_id_ = r.value("MessageId", message_id_);
  Args flags;
  if (r.contains("Options") && r["Options"].is_object())
    for (auto& [k, v] : r["Options"].items()) {
      flags.push_back("--" + k);
      flags.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    }
  flags.push_back("--resume");
  flags.push_back("true");
  std::string ignored;
  options_ = parse_options(flags, 0, ignored);
  log_.line("resuming the stopped conversion to " + format_ + " in " + out_dir_);
  return true;
}

bool Conversion::checkpoint(std::string& error, bool finished) {
  // Every message counted done is written before the run records or stops there.
  if (!commit_made(true, true, error) || !writer_->drain(error)) return false;
  if (!store_) return true;
  // What the checkpoint records is on disk: files still being written first.
  if (!settle_output(error)) return false;
  if (!writer_->flush(error)) return false;
  last_checkpoint_ = std::chrono::steady_clock::now();
  std::string ignored;
  json cp = identity_;
  cp["FolderIndex"] = folder_index_;
  cp["InFolder"] = in_folder_;
  cp["NextIndex"] = next_index_;
  cp["LastOffset"] = last_offset_;
  cp["Done"] = done_;
  cp["Converted"] = converted_;
  cp["Errors"] = errors_;
  cp["Warnings"] = warnings_;
  cp["JournalLength"] = out_->journal_length();
  cp["Writer"] = writer_->save_state();
  cp["Journal"] = journal_path_.filename().string();
  if (finished) cp["Finished"] = true;
  return store_->save(run_key_, cp, error);
}

void Conversion::note_changed(const std::string& path) {
  if (changed_noted_) return;
  changed_noted_ = true;
  // Not a message that failed: the count of failures stays what it is.
  ++warnings_;
  errors_.push_back("The mailbox changed while it was read: " + path);
  log_.line(errors_.back());
}

void Conversion::hold_while_paused() {
  if (pause_file_.empty()) return;
  // A look on disk per message would cost as much as writing a small one.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_pause_check_ < kPauseCheckInterval) return;
  last_pause_check_ = now;
  if (!exists(pause_file_)) return;
  std::string error;
  if (!checkpoint(error)) log_.line(error);
  log_.line("paused");
  total_known(true);
  if (!heartbeat_) heartbeat_.emplace();
  heartbeat_->write(done_, std::max(total_, done_), "Paused");
  while (exists(pause_file_) && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log_.line("resumed");
  heartbeat_->write(done_, std::max(total_, done_), "Converting messages");
}

void Conversion::converted_files(JsonBuilder& j) {
  std::string& out = j.out();
  const std::string prefix = out_dir_.empty() || out_dir_.back() == '/' ? out_dir_ : out_dir_ + "/";
  std::string path;
  j.key("ConvertedFiles").begin_array();
  out_->for_each_converted([&](std::string_view f) {
    path.assign(prefix).append(f);
    j.value(path);
    if (out.size() >= (1u << 20)) {
      stdout_sink().write(out);
      out.clear();
    }
  });
  j.end_array();
}

int Conversion::reply(bool stopped) {
  std::string out;
  JsonBuilder j(out);
  j.begin_object();
  converted_files(j);
  j.key("Errors").begin_array();
  for (const std::string& e : errors_) j.value(e);
  j.end_array();
  j.key("HasErrors").value(!errors_.empty());
  std::string message;
  if (stopped) {
    message = "Conversion stopped; it can be resumed";
  } else if (converted_ == 0 && errors_.empty()) {
    message = "No messages to convert";
  } else {
    message = "Converted " + std::to_string(converted_) + (converted_ == 1 ? " message" : " messages") + " to " +
              format_;
    std::int64_t failed = static_cast<std::int64_t>(errors_.size()) - warnings_;
    if (failed > 0) message += ", " + std::to_string(failed) + " failed";
  }
  j.key("Message").value(message);
  j.key("PartialSuccess").value(!stopped && !errors_.empty() && converted_ > 0);
  j.key("Success").value(!stopped && errors_.empty());
  j.key("TotalConverted").value(converted_);
  j.key("TotalExported").value(out_->converted_count());
  if (!asked_out_dir_.empty() && asked_out_dir_ != out_dir_) j.key("OutputDirectory").value(out_dir_);
  if (stopped) j.key("error").value("Conversion stopped");
  j.end_object();
  stdout_sink().write(out);
  stdout_sink().end_line();
  log_.line(message);
  return stopped ? 1 : 0;
}

int Conversion::run() {
  if (args_.size() < 4)
    return fail("Usage: convert <mailbox file> <format> <output folder> <message id> --pause-file <path> [--flag value]...");
  mailbox_ = args_[0];
  format_ = args_[1];
  out_dir_ = args_[2];
  message_id_ = args_[3];
  options_ = parse_options(args_, 4, pause_file_);
  for (char& c : format_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  log_.line("convert " + mailbox_ + " to " + format_ + " in " + out_dir_ + ", messages: " + message_id_ +
            ", options: " + options_.raw.dump());
  if (options_.resume) {
    std::string why;
    if (!choose_resumed_run(why)) return fail_run(why);
  }

  writer_ = convert::make_writer(format_);
  if (!writer_) {
    static const char* kLater[] = {"MSG", "HTML", "PDF"};
    for (const char* f : kLater)
      if (format_ == f) return fail_run("Conversion to " + format_ + " is not available yet");
    return fail_run("Unsupported format: " + args_[1]);
  }

  std::string error;
  MailboxFile root;
  if (!root.open(mailbox_, error)) return fail_run(error);
  struct stat st {};
  ::fstat(root.fd(), &st);
  Folder tree;
  if (!explore_tree(mailbox_, tree, error, false)) return fail_run(error);
  flatten(tree, fs::path(), true, folders_, folder_paths_);

  // Which folders and messages take part.
  std::vector<bool> selected(folders_.size(), true);
  std::optional<MessageIdParts> only;
  if (message_id_ != "all") {
    MessageIdParts id;
    if (!parse_message_id(message_id_, id)) return fail_run("Message not found: " + message_id_);
    only = id;
    bool found = false;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      selected[i] = folders_[i].id == id.folder_id;
      found = found || selected[i];
    }
    if (!found) return fail_run("Message not found: " + message_id_);
  }
  if (options_.folder_filter_enabled && !options_.folder_name.empty()) {
    std::string wanted = lower(options_.folder_name);
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      bool match = lower(folders_[i].display_name) == wanted || folders_[i].id == options_.folder_name ||
                   lower(folders_[i].relative_dir.string()) == wanted;
      selected[i] = selected[i] && match;
    }
  }
  std::vector<std::string> to_count;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (!selected[i] || folder_paths_[i].empty()) continue;
    if (only) ++total_;
    else to_count.push_back(folder_paths_[i]);
  }
  if (!to_count.empty()) {
    counting_ = true;
    counter_.start(std::move(to_count));
  }

  // The output folder.
  std::error_code ec;
  fs::create_directories(out_dir_, ec);
  if (!fs::is_directory(out_dir_, ec)) return fail_run("Output folder cannot be created: " + out_dir_);
  if (::access(out_dir_.c_str(), W_OK | X_OK) != 0)
    return fail_run("Output folder cannot be written: " + out_dir_ + ": " + std::strerror(errno));
  out_ = std::make_unique<convert::OutputFolder>(fs::path(out_dir_), options_);
  out_->set_log([this](std::string_view line) { log_.line(line); });

  // The checkpoint: this run's identity, and where a resumed run goes on.
  json raw = options_.raw;
  raw.erase("resume");
  identity_ = {{"Version", 1},
               {"Source", {{"Path", mailbox_}, {"Size", static_cast<std::uint64_t>(st.st_size)},
                           {"MTime", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}}},
               {"Format", format_},
               {"OutputDirectory", out_dir_},
               {"MessageId", message_id_},
               {"Options", raw}};
  checkpoint_path_ = convert::checkpoint_path_for(mailbox_);
  bool resumed = false, finished_before = false;
  std::size_t resume_folder = 0;
  std::int64_t resume_index = 0;
  bool resume_in_folder = false;
  json writer_state;
  if (checkpoint_path_) {
    convert::make_private_dirs(checkpoint_path_->parent_path());
    store_.emplace(*checkpoint_path_);
    run_key_ = run_key(mailbox_, format_, out_dir_);
    const json runs = options_.resume ? store_->runs() : json::object();
    // A record of the first layout is this run's when it names the same run.
    std::string found = runs.contains(run_key_) ? run_key_ : std::string();
    if (found.empty() && runs.contains(CheckpointStore::kFirstLayout)) {
      const json& old = runs[CheckpointStore::kFirstLayout];
      if (old.value("Format", "") == format_ && old.value("OutputDirectory", "") == out_dir_ &&
          old.contains("Source") && old["Source"].value("Path", "") == mailbox_)
        found = CheckpointStore::kFirstLayout;
    }
    if (!found.empty()) run_key_ = found;
    journal_path_ = store_->journal_for(run_key_);
    if (!found.empty()) {
      const json& cp = runs[found];
      bool same = cp.is_object();
      if (same) {
        // The paths are the key's (compared as files); the mailbox must be as it was.
        for (auto& [k, v] : identity_.items()) {
          if (k == "Version" || k == "OutputDirectory") continue;
          if (k == "Source") {
            same = same && cp.contains(k) && cp[k].is_object() && cp[k].value("Size", json()) == v["Size"] &&
                   cp[k].value("MTime", json()) == v["MTime"];
            continue;
          }
          same = same && cp.contains(k) && cp[k] == v;
        }
      }
      if (!same) {
        // Never a whole run over the files of a stopped one: that would write them twice.
        return fail_run("Cannot resume the conversion of " + mailbox_ + " into " + out_dir_ +
                        ": the mailbox or the options changed since it stopped; it is kept as it stopped");
      }
      if (cp.contains("Journal") && cp["Journal"].is_string())
        journal_path_ = checkpoint_path_->parent_path() / fs::path(cp["Journal"].get<std::string>()).filename();
      std::string why;
      if (!out_->resume_journal(journal_path_, cp.value("JournalLength", std::uint64_t{0}), why))
        return fail_run("Cannot resume the conversion of " + mailbox_ + " into " + out_dir_ + ": " + why);
      resumed = true;
      finished_before = cp.value("Finished", false);
      resume_folder = cp.value("FolderIndex", std::size_t{0});
      resume_index = cp.value("NextIndex", std::int64_t{0});
      resume_in_folder = cp.value("InFolder", false);
      last_offset_ = cp.value("LastOffset", std::uint64_t{0});
      done_ = cp.value("Done", std::int64_t{0});
      converted_ = cp.value("Converted", std::int64_t{0});
      if (cp.contains("Errors") && cp["Errors"].is_array())
        for (auto& e : cp["Errors"]) errors_.push_back(e.is_string() ? e.get<std::string>() : e.dump());
      warnings_ = cp.value("Warnings", std::int64_t{0});
      writer_state = cp.contains("Writer") ? cp["Writer"] : json();
      if (resume_folder >= folders_.size() && !finished_before)
        return fail_run("Cannot resume the conversion of " + mailbox_ + ": its checkpoint does not fit the mailbox");
    } else if (options_.resume) {
      log_.line("no checkpoint of this conversion to resume from");
    }
    if (finished_before) {
      // Every file was whole when it stopped: its answer, nothing written again.
      out_->remove_deferred();
      total_known(true);
      total_ = std::max(total_, done_);
      progress(true);
      const int rc = reply(false);
      convert::test_hold("replied");
      forget_checkpoint();
      return rc;
    }
    if (!resumed && !out_->start_journal(journal_path_, error)) return fail_run(error);
    if (!resumed) {
      // In the output folder until the run ends whole: files of a stopped run are
      // never written again beside themselves, whatever became of its checkpoint.
      const int fd = ::open(unfinished_mark(out_dir_, run_key(mailbox_, format_, out_dir_)).c_str(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    // From the first file on, a run killed at any moment can be resumed.
    if (!resumed && !checkpoint(error)) {
      out_->remove_journal();
      return fail_run(error);
    }
    if (resumed) {
      std::string why;
      if (!writer_->restore(writer_state, *out_, why)) return fail_run(why);
      log_.line("resumed at message " + std::to_string(done_));
    }
  }

  // Stops asked for by signal leave a checkpoint to resume from.
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);

  bool only_found = false;
  const bool need_mime = writer_->needs_mime() || options_.save_attachments_separately;
  const bool strip = !options_.keep_attachments();
  // Large messages go to such a writer in blocks, straight from the mailbox.
  const bool copy_large = writer_->copies_stored() && !need_mime && !strip;
  const std::uint64_t keep = keep_limit();
  convert::MessageViewBuilder builder;
  builder.addresses = writer_->needs_addresses();
  builder.recipients = writer_->needs_recipients();
  builder.bodies = writer_->needs_bodies();
  builder.direct_bodies = !writer_->needs_parts();
  builder.long_text_limit = writer_->long_text_limit();
  keep_converters_loaded();
  start_workers(builder, strip);
  // A worker reads its message whole; here only the fields of the filters and the
  // name are needed (the parts, when a message is made here, bring the addresses).
  if (made_ && (need_mime || strip)) builder.addresses = builder.recipients = false;
  MessageView view;
  progress(false);

  auto fatal_end = [&](const std::string& text) {
    // Messages still on the workers are lost with the run (never counted converted).
    made_.reset();
    // Messages the writer's workers had not written are lost with the run.
    if (!store_) writer_->abandon(*out_);
    converted_ -= writer_->messages_in_flight();
    std::string ignored;
    settle_output(ignored);
    // The last checkpoint and the journal stay: a resume (the disk cleared, the
    // mailbox readable again) goes on from there, undoing what came after it.
    log_.line("failed: " + text);
    std::string out;
    JsonBuilder j(out);
    j.begin_object();
    converted_files(j);
    j.key("Errors").begin_array();
    for (const std::string& e : errors_) j.value(e);
    j.value(text);
    j.end_array();
    j.key("HasErrors").value(true).key("Success").value(false).key("PartialSuccess").value(false);
    j.key("TotalConverted").value(converted_);
    j.key("error").value(text);
    j.end_object();
    stdout_sink().write(out);
    stdout_sink().end_line();
    return 1;
  };

  // With duplicate removal a resumed run reads the messages before its checkpoint
  // again, without writing them, to learn which it has seen.
  const bool replay = resumed && options_.remove_duplicates;
  const std::size_t first_folder = resumed && !replay ? resume_folder : 0;

  for (folder_index_ = first_folder; folder_index_ < folders_.size(); ++folder_index_) {
    if (!selected[folder_index_] || folder_paths_[folder_index_].empty()) continue;
    const FolderInfo& folder = folders_[folder_index_];
    const bool before_resume = resumed && folder_index_ < resume_folder;
    const bool at_resume = resumed && folder_index_ == resume_folder;
    // The writer's restore() stands for begin_folder() of the folder it stopped in.
    const bool restored_here = at_resume && resume_in_folder;
    MailboxFile file;
    if (!file.open(folder_paths_[folder_index_], error)) {
      errors_.push_back(error);
      continue;
    }
    if (!before_resume && !restored_here && !writer_->begin_folder(folder, *out_, error)) return fatal_end(error);
    in_folder_ = !before_resume;
    MboxScanner scanner(file.fd(), file.size(), true, keep);
    next_index_ = 0;
    std::int64_t skip_to = 0;  // messages of this folder handled before the checkpoint
    if (before_resume) skip_to = std::numeric_limits<std::int64_t>::max();
    if (at_resume) skip_to = resume_index;
    bool started;
    if (at_resume && !replay && resume_index > 0) {
      // Straight to the last message before the checkpoint, which is passed over.
      started = scanner.start_at(last_offset_);
      MessageSpan s;
      started = started && scanner.next(s);
      next_index_ = resume_index;
    } else if (only) {
      started = scanner.start_at(only->offset);
    } else {
      started = scanner.start() == MboxKind::Mailbox;
    }
    MessageSpan span;
    std::string_view bytes;
    MappedRegion big;
    convert::StoredRange stored;
    std::string header;
    while (started && !g_stop) {
      const bool replaying = next_index_ < skip_to;
      if (!replaying) hold_while_paused();
      if (g_stop) break;
      if (!scanner.next(span, &bytes)) break;
      ++next_index_;
      if (!replaying) last_offset_ = span.offset;
      if (only) {
        if (span.offset != only->offset || message_check(folder.id, span.offset, span.data_length) != only->check)
          break;
        only_found = true;
      }
      if (!replaying) ++done_;
      if (!replaying && cut_short(file, span)) {
        // The mailbox shrank under the reader: this message ends where the file now
        // does, not where it did. It is not written; the run says the mailbox changed.
        note_changed(folder_paths_[folder_index_]);
        errors_.push_back(folder.display_name + " message " + std::to_string(next_index_) +
                          ": cut short: the mailbox became shorter while it was read");
        log_.line(errors_.back());
        progress(false);
        continue;
      }

      std::string from_line;
      if (std::string_view kept = scanner.kept_from_line(); !kept.empty()) {
        from_line.assign(kept);  // in the buffer already: no read
        while (!from_line.empty() && (from_line.back() == '\n' || from_line.back() == '\r')) from_line.pop_back();
      } else if (span.data_offset > span.offset) {
        from_line.resize(static_cast<std::size_t>(span.data_offset - span.offset));
        ssize_t n = ::pread(file.fd(), from_line.data(), from_line.size(), static_cast<off_t>(span.offset));
        from_line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!from_line.empty() && (from_line.back() == '\n' || from_line.back() == '\r')) from_line.pop_back();
      }
      std::string why;
      // A large message: read into a region of its own, its escapes undone in
      // place, and parsed there, so memory stays about its size. The region lives
      // until the next one.
      std::string_view exact;
      const bool streamed = copy_large && scanner.bytes_dropped();
      if (streamed) {
        // Only its header is read now; the writer copies the rest.
        big.reset();
        stored = convert::StoredRange{file.fd(), span.data_offset, span.data_length, {}};
        if (!convert::read_stored_header(stored, kHeaderLimit, header, why)) {
          if (!file.changed()) return fatal_end(why);
          break;
        }
      } else if (scanner.bytes_dropped()) {
        if (!big.map(file.fd(), span.data_offset, span.data_length, why)) {
          // Cut short under the reader: what was read so far stands.
          if (!file.changed()) return fatal_end(why);
          break;
        }
        exact = std::string_view(big.data(), convert::unescape_exact_in_place(big.data(), big.size()));
      }
      auto build = [&](bool mime, bool strip_parts) {
        if (streamed) {
          bool ok = builder.build(header, from_line, false, false, view, why);
          view.stored_size = span.data_length;
          view.stored = &stored;
          return ok;
        }
        if (exact.data() == nullptr) return builder.build(bytes, from_line, mime, strip_parts, view, why);
        bool ok = builder.build_exact(exact, from_line, mime, strip_parts, view, why);
        view.stored_size = span.data_length;
        return ok;
      };
      // A message made on a worker is read there; here only for a filter.
      const bool on_worker = made_ && !streamed && exact.data() == nullptr;
      const bool date_filter = options_.date_filter_enabled && (options_.start_day || options_.end_day);
      const bool fields_here = !on_worker || date_filter || options_.remove_duplicates;
      if (fields_here) build(false, false);
      bool pass = true;
      if (date_filter) {
        if (view.date_iso.empty()) {
          pass = false;
        } else {
          std::int64_t day = view.date_unix >= 0 ? view.date_unix / 86400 : (view.date_unix - 86399) / 86400;
          pass = (!options_.start_day || day >= *options_.start_day) && (!options_.end_day || day <= *options_.end_day);
        }
      }
      if (pass && options_.remove_duplicates) {
        std::string key;
        if (!view.message_id.empty()) {
          key = digest("id:", view.message_id);
        } else if (!streamed) {
          key = digest("raw:", view.raw);
        } else if (!digest_stored("raw:", stored, key, why)) {
          if (!file.changed()) return fatal_end(why);
          break;
        }
        pass = seen_.insert(key).second;
      }
      if (replaying || !pass) {
        if (!replaying) {
          progress(false);
          if (checkpoint_due() && !checkpoint(why)) return fatal_end(why);
        }
        continue;
      }
      why.clear();
      if (on_worker) {
        // Parsed and made on a worker from a copy; its name, when its bytes hold it,
        // reserved in message order: here when its fields were read here, else by
        // the workers in turn.
        auto job = std::make_unique<convert::MessageJob>();
        job->stored.assign(bytes);
        job->from_line = std::move(from_line);
        job->folder = &folder;
        job->number = next_index_;
        if (fields_here) job->stem = out_->message_stem(view);
        if (name_first_ && fields_here) {
          std::lock_guard<std::mutex> lock(names_mutex_);
          job->name = out_->unique_path(folder.relative_dir, job->stem, writer_->extension());
        }
        job->name_in_turn = name_first_ && !fields_here;
        while (made_->full())
          if (!commit_made(true, false, why)) return fatal_end(why);
        made_->submit(std::move(job));
        if (!commit_made(false, false, why)) return fatal_end(why);
      } else {
        // A message held in a region of its own is made here, after those before it.
        if (!commit_made(true, true, why)) return fatal_end(why);
        bool ok = true;
        // The fields read above stand: only the parts are added.
        if (need_mime || strip) ok = streamed ? build(true, strip) : builder.deepen(view, strip, why);
        bool fatal = false;
        if (ok) ok = writer_->write_message(view, folder, *out_, why, fatal);
        if (streamed && !stored.read_error.empty()) {
          // The mailbox, not the output, failed under the copy: as for a message read whole.
          out_->input_failed();
          if (!file.changed()) return fatal_end(stored.read_error);
          break;
        }
        if (fatal || out_->output_failed()) return fatal_end(why.empty() ? "Cannot write the output" : why);
        account(ok, why, folder, next_index_);
      }
      progress(false);
      if (checkpoint_due() && !checkpoint(why)) return fatal_end(why);
      if (convert::test_holds()) {
        convert::test_hold("message-" + std::to_string(done_));
        last_pause_check_ = {};  // a pause file made while held is seen at once
      }
    }
    if (!commit_made(true, true, error)) return fatal_end(error);
    if (file.changed()) note_changed(folder_paths_[folder_index_]);
    if (g_stop) break;
    if (!scanner.error().empty()) errors_.push_back(scanner.error() + ": " + folder_paths_[folder_index_]);
    if (!before_resume && !writer_->end_folder(folder, *out_, error)) return fatal_end(error);
    in_folder_ = false;
  }
  if (root.changed()) note_changed(mailbox_);
  if (g_stop) {
    std::string why;
    if (!checkpoint(why)) log_.line(why);
    converted_ -= writer_->messages_in_flight();  // none unless a write failed
    if (!settle_output(why)) log_.line(why);
    progress(true);
    return reply(true);
  }
  if (only && !only_found && !resumed) {
    writer_->abandon(*out_);
    forget_checkpoint();
    return fail_run("Message not found: " + message_id_);
  }
  out_->defer_removals();
  if (!writer_->finish(*out_, error) || !settle_output(error)) return fatal_end(error);
  convert::test_hold("written");
  // Finished whole: a run killed from here on is answered by a resume without a
  // file written again. The record goes once the answer is out, as nothing can fail after it.
  if (!checkpoint(error, true)) return fatal_end(error);
  convert::test_hold("finished");
  out_->remove_deferred();
  progress(true);
  const int rc = reply(false);
  convert::test_hold("replied");
  forget_checkpoint();
  return rc;
}

}  // namespace

int run_convert(const Args& args) {
  Conversion c(args);
  return c.run();
}

}  // namespace tamlo
