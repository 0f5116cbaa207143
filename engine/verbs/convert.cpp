// convert <mailbox> <format> <outDir> <messageId> --pause-file <p> [--flag value]...
//
// The mailbox's folders are read in tree order (convert/source); each message
// passes the filters (convert/filters: one chosen message, folder, date,
// duplicates) and goes to the format's writer (convert/sink). This file wires
// the stages, and holds the arguments, pauses, progress and the reply.
// A checkpoint (convert/checkpoint) is written every few hundred messages and when the run pauses;
// `--resume true` continues from it when it names the same source, format,
// output folder and options. Memory is bounded by the largest message (plus the
// list of written files and, with duplicate removal, one digest per message).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "convert/app_data.h"
#include "convert/checkpoint.h"
#include "convert/filters.h"
#include "convert/format_writer.h"
#include "convert/output_folder.h"
#include "convert/run_log.h"
#include "convert/sink.h"
#include "convert/source.h"
#include "json_out.h"
#include "mail/charset_names.h"
#include "mail/mailbox_file.h"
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
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
constexpr auto kPauseCheckInterval = std::chrono::milliseconds(20);

std::atomic<bool> g_stop{false};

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

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

class Conversion {
 public:
  Conversion(const Args& args) : args_(args) {}
  int run();

 private:
  int fail_run(const std::string& text);
  // Ends a run that cannot go on: its reply, the last checkpoint and the journal kept.
  int fatal_end(const std::string& text);
  // Reads the folders from the checkpoint's on, through the filters into the sink.
  // 0 once every folder is read (or the run stopped, g_stop), else fatal_end()'s.
  int convert_folders(const std::vector<bool>& selected);
  // `finished`: every file is whole; a resume only answers for the run.
  bool checkpoint(std::string& error, bool finished = false);
  // Whether a checkpoint is taken after this message.
  bool checkpoint_due() const {
    if (tally_.done % kCheckpointEvery != 0) return false;
    return sink_->in_flight() == 0 || std::chrono::steady_clock::now() - last_checkpoint_ >= kBusyCheckpointGap;
  }
  // Waits for message files still being written; messages whose files were not
  // written after all no longer count as converted.
  bool settle_output(std::string& error) { return sink_->settle(error); }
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
  // A reply's start: the object, ConvertedFiles, then Errors (`last_error` after them).
  void begin_reply(JsonBuilder& j, const std::string* last_error);
  // Picks the stopped run that `--resume true` continues: this key's own, else
  // the one stopped run of this mailbox (its format, folder and options taken).
  bool choose_resumed_run(std::string& error);
  // Reads this run's record, when a resume finds one; false with a reply given.
  bool read_checkpoint(int& rc);
  void forget_checkpoint();

  const Args& args_;
  std::string mailbox_, format_, out_dir_, message_id_, pause_file_;
  ConvertOptions options_;
  std::unique_ptr<convert::FormatWriter> writer_;
  std::unique_ptr<convert::OutputFolder> out_;
  std::optional<fs::path> checkpoint_path_;
  std::optional<convert::CheckpointStore> store_;
  std::string run_key_;
  fs::path journal_path_;
  json identity_;
  std::string asked_out_dir_;  // the folder asked for, when a resume went on in its run's own
  convert::RunLog log_{"convert"};

  convert::SourceFolders source_;
  std::optional<MessageIdParts> only_;
  bool only_found_ = false;
  // Where the run stands and what it counted: what a checkpoint records.
  convert::RunPosition position_;
  convert::RunTally tally_;
  // A resumed run: where its checkpoint was taken.
  bool resumed_ = false;
  convert::RunPosition resume_at_;
  json writer_state_;
  std::int64_t total_ = 0;
  bool changed_noted_ = false;
  std::chrono::steady_clock::time_point last_progress_{};
  std::chrono::steady_clock::time_point last_pause_check_{};
  std::chrono::steady_clock::time_point last_checkpoint_{};
  std::int64_t last_reported_ = -1;
  std::optional<ProgressHeartbeat> heartbeat_;
  convert::MessageCounter counter_;
  bool counting_ = false;  // total_ comes from counter_ when it is done
  convert::ReadPlan plan_;
  std::unique_ptr<convert::MessageSink> sink_;  // last: its workers use the rest
};

int Conversion::fail_run(const std::string& text) {
  log_.line("failed: " + text);
  return fail(text);
}

int Conversion::fatal_end(const std::string& text) {
  // Messages still on the workers are lost with the run (never counted converted),
  // and so are those the writer's own workers had not written.
  sink_->drop(!store_);
  tally_.converted -= writer_->messages_in_flight();
  std::string ignored;
  settle_output(ignored);
  // The last checkpoint and the journal stay: a resume (the disk cleared, the
  // mailbox readable again) goes on from there, undoing what came after it.
  log_.line("failed: " + text);
  std::string out;
  JsonBuilder j(out);
  begin_reply(j, &text);
  j.key("HasErrors").value(true).key("Success").value(false).key("PartialSuccess").value(false);
  j.key("TotalConverted").value(tally_.converted);
  j.key("error").value(text);
  j.end_object();
  stdout_sink().write(out);
  stdout_sink().end_line();
  return 1;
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
  // Messages still being made by the workers are not done yet.
  const std::int64_t done = tally_.done - sink_->in_flight();
  if (!force && (done == last_reported_ || now - last_progress_ < kProgressInterval)) return;
  last_progress_ = now;
  last_reported_ = done;
  if (!heartbeat_) heartbeat_.emplace();
  heartbeat_->write(done, std::max(total_, done), "Converting messages");
}

void Conversion::forget_checkpoint() {
  // The record first: no record ever names a journal that is gone.
  if (store_) store_->remove(run_key_);
  out_->remove_journal();
  if (store_) ::unlink(convert::unfinished_mark(out_dir_, convert::run_key(mailbox_, format_, out_dir_)).c_str());
}

bool Conversion::choose_resumed_run(std::string& error) {
  auto path = convert::checkpoint_path_for(mailbox_);
  if (!path) return true;
  convert::CheckpointStore store(*path);
  const json runs = store.runs();
  if (runs.contains(convert::run_key(mailbox_, format_, out_dir_))) return true;
  const std::vector<const json*> mine = convert::CheckpointStore::runs_of(runs, mailbox_);
  if (mine.empty()) {
    // No record, yet this run's journal or its mark in the output folder: the folder
    // holds files of a run whose checkpoint is gone.
    const std::string key = convert::run_key(mailbox_, format_, out_dir_);
    std::error_code ec;
    if (fs::exists(store.journal_for(key), ec) || fs::exists(convert::unfinished_mark(out_dir_, key), ec)) {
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
  if (!sink_->commit_made(true, true, error) || !writer_->drain(error)) return false;
  if (!store_) return true;
  // What the checkpoint records is on disk: files still being written first.
  if (!settle_output(error)) return false;
  if (!writer_->flush(error)) return false;
  last_checkpoint_ = std::chrono::steady_clock::now();
  convert::CheckpointRecord record;
  record.identity = identity_;
  record.position = position_;
  record.tally = tally_;
  record.journal_length = out_->journal_length();
  record.writer = writer_->save_state();
  record.journal = journal_path_.filename().string();
  record.finished = finished;
  return store_->save(run_key_, record, error);
}

void Conversion::note_changed(const std::string& path) {
  if (changed_noted_) return;
  changed_noted_ = true;
  // Not a message that failed: the count of failures stays what it is.
  ++tally_.warnings;
  tally_.errors.push_back("The mailbox changed while it was read: " + path);
  log_.line(tally_.errors.back());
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
  heartbeat_->write(tally_.done, std::max(total_, tally_.done), "Paused");
  while (exists(pause_file_) && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log_.line("resumed");
  heartbeat_->write(tally_.done, std::max(total_, tally_.done), "Converting messages");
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

void Conversion::begin_reply(JsonBuilder& j, const std::string* last_error) {
  j.begin_object();
  converted_files(j);
  j.key("Errors").begin_array();
  for (const std::string& e : tally_.errors) j.value(e);
  if (last_error) j.value(*last_error);
  j.end_array();
}

int Conversion::reply(bool stopped) {
  const std::int64_t converted = tally_.converted;
  const std::vector<std::string>& errors = tally_.errors;
  std::string out;
  JsonBuilder j(out);
  begin_reply(j, nullptr);
  j.key("HasErrors").value(!errors.empty());
  std::string message;
  if (stopped) {
    message = "Conversion stopped; it can be resumed";
  } else if (converted == 0 && errors.empty()) {
    message = "No messages to convert";
  } else {
    message = "Converted " + std::to_string(converted) + (converted == 1 ? " message" : " messages") + " to " +
              format_;
    std::int64_t failed = static_cast<std::int64_t>(errors.size()) - tally_.warnings;
    if (failed > 0) message += ", " + std::to_string(failed) + " failed";
  }
  j.key("Message").value(message);
  j.key("PartialSuccess").value(!stopped && !errors.empty() && converted > 0);
  j.key("Success").value(!stopped && errors.empty());
  j.key("TotalConverted").value(converted);
  j.key("TotalExported").value(out_->converted_count());
  if (!asked_out_dir_.empty() && asked_out_dir_ != out_dir_) j.key("OutputDirectory").value(out_dir_);
  if (stopped) j.key("error").value("Conversion stopped");
  j.end_object();
  stdout_sink().write(out);
  stdout_sink().end_line();
  log_.line(message);
  return stopped ? 1 : 0;
}

bool Conversion::read_checkpoint(int& rc) {
  const json runs = options_.resume ? store_->runs() : json::object();
  // A record of the first layout is this run's when it names the same run.
  const std::string found = convert::CheckpointStore::find(runs, run_key_, mailbox_, format_, out_dir_);
  if (!found.empty()) run_key_ = found;
  journal_path_ = store_->journal_for(run_key_);
  if (found.empty()) {
    if (options_.resume) log_.line("no checkpoint of this conversion to resume from");
    return true;
  }
  const json& cp = runs[found];
  if (!convert::same_run(cp, identity_)) {
    // Never a whole run over the files of a stopped one: that would write them twice.
    rc = fail_run("Cannot resume the conversion of " + mailbox_ + " into " + out_dir_ +
                  ": the mailbox or the options changed since it stopped; it is kept as it stopped");
    return false;
  }
  const convert::CheckpointRecord record = convert::CheckpointRecord::from_json(cp);
  if (!record.journal.empty()) journal_path_ = checkpoint_path_->parent_path() / fs::path(record.journal).filename();
  std::string why;
  if (!out_->resume_journal(journal_path_, record.journal_length, why)) {
    rc = fail_run("Cannot resume the conversion of " + mailbox_ + " into " + out_dir_ + ": " + why);
    return false;
  }
  resumed_ = true;
  resume_at_ = record.position;
  position_.last_offset = record.position.last_offset;
  tally_ = record.tally;
  writer_state_ = record.writer;
  if (record.finished) {
    // Every file was whole when it stopped: its answer, nothing written again.
    out_->remove_deferred();
    total_known(true);
    total_ = std::max(total_, tally_.done);
    progress(true);
    rc = reply(false);
    convert::test_hold("replied");
    forget_checkpoint();
    return false;
  }
  if (resume_at_.folder >= source_.folders.size()) {
    rc = fail_run("Cannot resume the conversion of " + mailbox_ + ": its checkpoint does not fit the mailbox");
    return false;
  }
  return true;
}

int Conversion::convert_folders(const std::vector<bool>& selected) {
  convert::MessageViewBuilder builder;
  sink_->configure(builder);
  convert::MessageFilters filters(options_);
  const std::uint64_t keep = convert::keep_limit();
  MessageView view;
  // With duplicate removal a resumed run reads the messages before its checkpoint
  // again, without writing them, to learn which it has seen.
  const bool replay = resumed_ && options_.remove_duplicates;
  const std::size_t first_folder = resumed_ && !replay ? resume_at_.folder : 0;

  for (position_.folder = first_folder; position_.folder < source_.folders.size(); ++position_.folder) {
    const std::size_t index = position_.folder;
    const std::string& path = source_.paths[index];
    if (!selected[index] || path.empty()) continue;
    const FolderInfo& folder = source_.folders[index];
    const bool before_resume = resumed_ && index < resume_at_.folder;
    const bool at_resume = resumed_ && index == resume_at_.folder;
    // The writer's restore() stands for begin_folder() of the folder it stopped in.
    const bool restored_here = at_resume && resume_at_.in_folder;
    convert::FolderReader reader(position_, keep, plan_.copy_large);
    std::string error;
    if (!reader.open(path, error)) {
      tally_.errors.push_back(error);
      continue;
    }
    if (!before_resume && !restored_here && !writer_->begin_folder(folder, *out_, error)) return fatal_end(error);
    position_.in_folder = !before_resume;
    // Messages of this folder handled before the checkpoint.
    std::int64_t skip_to = 0;
    if (before_resume) skip_to = std::numeric_limits<std::int64_t>::max();
    if (at_resume) skip_to = resume_at_.next_index;
    reader.start(folder, skip_to, at_resume && !replay, only_ ? &*only_ : nullptr);
    convert::StoredItem item;
    while (!g_stop) {
      if (!reader.replaying()) hold_while_paused();
      if (g_stop) break;
      std::string why;
      const auto step = reader.next(item, why);
      if (step == convert::FolderReader::Step::End) break;
      if (step == convert::FolderReader::Step::Failed) {
        // Cut short under the reader: what was read so far stands.
        if (!reader.changed()) return fatal_end(why);
        break;
      }
      if (!item.replaying) ++tally_.done;
      if (step == convert::FolderReader::Step::CutShort) {
        // This message ends where the file now does, not where it did. It is not
        // written; the run says the mailbox changed.
        note_changed(path);
        tally_.errors.push_back(folder.display_name + " message " + std::to_string(position_.next_index) +
                                ": cut short: the mailbox became shorter while it was read");
        log_.line(tally_.errors.back());
        progress(false);
        continue;
      }
      // A message made on a worker is read there; here only for a filter.
      const bool fields = !sink_->on_worker(item) || filters.reads_fields();
      if (fields) item.build(builder, false, false, view, why);
      const auto verdict = filters.judge(view, item, why);
      if (verdict == convert::MessageFilters::Verdict::Failed) {
        if (!reader.changed()) return fatal_end(why);
        break;
      }
      if (item.replaying || verdict == convert::MessageFilters::Verdict::Drop) {
        if (!item.replaying) {
          progress(false);
          if (checkpoint_due() && !checkpoint(why)) return fatal_end(why);
        }
        continue;
      }
      why.clear();
      const auto took = sink_->take(item, fields, view, builder, folder, position_.next_index, why);
      if (took == convert::MessageSink::Took::InputFailed) {
        if (!reader.changed()) return fatal_end(why);
        break;
      }
      if (took == convert::MessageSink::Took::OutputFailed) return fatal_end(why);
      progress(false);
      if (checkpoint_due() && !checkpoint(why)) return fatal_end(why);
      if (convert::test_holds()) {
        const std::string stage = "message-" + std::to_string(tally_.done);
        // A run held here has told where it stands, however fast it got here.
        if (convert::test_hold_at(stage)) progress(true);
        convert::test_hold(stage);
        last_pause_check_ = {};  // a pause file made while held is seen at once
      }
    }
    only_found_ = only_found_ || reader.only_found();
    if (!sink_->commit_made(true, true, error)) return fatal_end(error);
    if (reader.changed()) note_changed(path);
    if (g_stop) break;
    if (!reader.error().empty()) tally_.errors.push_back(reader.error() + ": " + path);
    if (!before_resume && !writer_->end_folder(folder, *out_, error)) return fatal_end(error);
    position_.in_folder = false;
  }
  return 0;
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

  // The source: the mailbox's folders, those that take part, and the total counted beside the run.
  std::string error;
  MailboxFile root;
  if (!root.open(mailbox_, error)) return fail_run(error);
  struct stat st {};
  ::fstat(root.fd(), &st);
  if (!convert::read_folders(mailbox_, source_, error)) return fail_run(error);
  if (message_id_ != "all") {
    MessageIdParts id;
    if (!parse_message_id(message_id_, id)) return fail_run("Message not found: " + message_id_);
    only_ = id;
  }
  std::vector<bool> selected;
  if (!convert::select_folders(source_.folders, options_, only_ ? &*only_ : nullptr, selected))
    return fail_run("Message not found: " + message_id_);
  std::vector<std::string> to_count;
  for (std::size_t i = 0; i < source_.folders.size(); ++i) {
    if (!selected[i] || source_.paths[i].empty()) continue;
    if (only_) ++total_;
    else to_count.push_back(source_.paths[i]);
  }
  if (!to_count.empty()) {
    counting_ = true;
    counter_.start(std::move(to_count));
  }

  // The sink: the output folder and the writer.
  std::error_code ec;
  fs::create_directories(out_dir_, ec);
  if (!fs::is_directory(out_dir_, ec)) return fail_run("Output folder cannot be created: " + out_dir_);
  if (::access(out_dir_.c_str(), W_OK | X_OK) != 0)
    return fail_run("Output folder cannot be written: " + out_dir_ + ": " + std::strerror(errno));
  out_ = std::make_unique<convert::OutputFolder>(fs::path(out_dir_), options_);
  out_->set_log([this](std::string_view line) { log_.line(line); });
  plan_ = convert::read_plan(*writer_, options_);
  sink_ = std::make_unique<convert::MessageSink>(*writer_, *out_, options_, plan_, tally_, log_);

  // The checkpoint: this run's identity, and where a resumed run goes on.
  identity_ = convert::run_identity(mailbox_, static_cast<std::uint64_t>(st.st_size),
                                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                    format_, out_dir_, message_id_, options_.raw);
  checkpoint_path_ = convert::checkpoint_path_for(mailbox_);
  if (checkpoint_path_) {
    convert::make_private_dirs(checkpoint_path_->parent_path());
    store_.emplace(*checkpoint_path_);
    run_key_ = convert::run_key(mailbox_, format_, out_dir_);
    int rc = 0;
    if (!read_checkpoint(rc)) return rc;
    if (!resumed_ && !out_->start_journal(journal_path_, error)) return fail_run(error);
    if (!resumed_) {
      // In the output folder until the run ends whole: files of a stopped run are
      // never written again beside themselves, whatever became of its checkpoint.
      const int fd = ::open(convert::unfinished_mark(out_dir_, convert::run_key(mailbox_, format_, out_dir_)).c_str(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    // From the first file on, a run killed at any moment can be resumed.
    if (!resumed_ && !checkpoint(error)) {
      out_->remove_journal();
      return fail_run(error);
    }
    if (resumed_) {
      std::string why;
      if (!writer_->restore(writer_state_, *out_, why)) return fail_run(why);
      log_.line("resumed at message " + std::to_string(tally_.done));
    }
  }

  // Stops asked for by signal leave a checkpoint to resume from.
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);

  keep_converters_loaded();
  sink_->start_workers();
  progress(false);

  if (const int rc = convert_folders(selected)) return rc;
  if (root.changed()) note_changed(mailbox_);
  if (g_stop) {
    std::string why;
    if (!checkpoint(why)) log_.line(why);
    tally_.converted -= writer_->messages_in_flight();  // none unless a write failed
    if (!settle_output(why)) log_.line(why);
    progress(true);
    return reply(true);
  }
  if (only_ && !only_found_ && !resumed_) {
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
