/*
 * Turns stored messages into output files in two stages, so that parsing can run in parallel while
 * results keep the order of submission. Jobs travel in batches; on a worker, those named in turn
 * first get a stem and a reserved name, then every message is parsed and its writer runs against
 * an output context that keeps files in the job. The caller takes jobs back one at a time and
 * passes each to the commit step, which runs any postponed writer step, settles the final name and
 * queues the files. Workers share the run's output context, and reserve names in it under a common
 * lock.
 */
#include "convert/message_workers.h"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "base/fd_write.h"
#include "convert/safe_names.h"

namespace tamlo::convert {
namespace {

// Bytes a Fill writes, made in a memory file.
bool fill_to_memory(const OutputContext::Fill& fill, std::string& bytes, std::string& why) {
  const int fd = ::memfd_create("message", MFD_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // The position the fill leaves behind does not matter: read_whole measures the file and reads
  // from offset 0.
  const bool ok = fill(fd, why) && read_whole(fd, bytes, why);
  ::close(fd);
  return ok;
}

// The OutputContext of a writer on a worker: names of the message's own folders
// reserved in the run's context, files kept in the job.
class WorkerOutput : public OutputContext {
 public:
  WorkerOutput(MessageJob& job, OutputContext& out, std::mutex& names, std::string_view extension)
      : job_(job), out_(out), names_(names), extension_(extension) {}

  const ConvertOptions& options() const override { return out_.options(); }
  const fs::path& output_dir() const override { return out_.output_dir(); }
  std::string message_stem(const MessageView& m) const override { return out_.message_stem(m); }
  std::string safe_component(std::string_view text, std::string_view fallback) const override {
    return out_.safe_component(text, fallback);
  }
  fs::path unique_path(const fs::path& dir, std::string_view stem, std::string_view extension) override {
    // Only the first request for exactly the job's folder, stem and extension counts as the
    // message's own name; later ones go to the shared context.
    if (!own_taken_ && dir == job_.folder->relative_dir && stem == job_.stem && extension == extension_) {
      own_taken_ = true;
      if (!job_.name.empty()) return job_.name;
      job_.own_name_asked = true;
      // Nothing is reserved yet: keep() recognises this path and commit_made replaces it. With
      // stem "a" and extension ".txt" the writer sees a.txt, yet the file may be committed as "a
      // (2).txt".
      own_ = dir / (std::string(stem) + std::string(extension));
      return own_;
    }
    // unique_path changes the run's tables of names, which other workers and the reading thread
    // use too.
    std::lock_guard<std::mutex> lock(names_);
    return out_.unique_path(dir, stem, extension);
  }
  bool commit_file(const fs::path& path, std::string_view bytes, std::string&) override {
    // Success here means only that the bytes are held in the job; disk errors first show in
    // commit_made or later.
    keep(path, std::string(bytes));
    return true;
  }
  bool commit_message_file(const fs::path& path, std::string_view bytes, std::string&) override {
    keep(path, std::string(bytes));
    return true;
  }
  bool commit_message_with(const fs::path& path, const Fill& fill, std::string& error) override {
    return commit_with(path, fill, error);
  }
  void message_refused() override { job_.output_failed = false; }
  WriteOutcome in_message_order(const InOrder& step) override {
    // The step runs after make_message has returned, when the view and this object are gone, so it
    // must not refer to either.
    job_.in_order = step;
    return WriteOutcome::written();
  }
  bool defers_message_order() const override { return true; }
  int open_temp(const fs::path& path, fs::path&, std::string& error) override {
    error = "Cannot write: " + absolute(path).string() + ": not on a worker";
    job_.output_failed = true;
    return -1;
  }
  bool commit_temp(const fs::path&, const fs::path& path, std::string& error) override {
    // open_temp returns -1 here in every case, so this is false with the same error text.
    fs::path ignored;
    return open_temp(path, ignored, error) >= 0;
  }
  fs::path absolute(const fs::path& relative) const override { return out_.absolute(relative); }
  int open_existing(const fs::path&, int) override {
    errno = EPERM;
    return -1;
  }
  void remove_file(const fs::path&) override {}
  std::vector<fs::path> save_attachments(const MessageView& message, const fs::path& dir, std::string_view stem,
                                         std::string& error) override {
    std::vector<fs::path> saved;
    const fs::path folder = dir / (std::string(stem) + "_attachments");
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const AttachmentView& a = message.attachments[i];
      auto [name, ext] = split_extension(safe_component(a.file_name, fallback_attachment_name(a, i)));
      const fs::path path = unique_path(folder, name, ext);
      if (!commit_with(path, [&a](int fd, std::string& why) { return a.write_to(fd, why); }, error)) {
        // An empty last path marks the attachment that failed; those after it are not tried.
        saved.emplace_back();
        return saved;
      }
      saved.push_back(path);
    }
    return saved;
  }
  std::optional<std::uint64_t> file_size(const fs::path& relative) override {
    // Files kept so far are not on disk yet, so the job is searched before the shared context.
    for (const MessageJob::File& f : job_.files)
      if (f.path == relative) return f.bytes.size();
    return out_.file_size(relative);
  }

 private:
  void keep(const fs::path& path, std::string bytes) {
    // own_ stays empty when the name was reserved beforehand; such files already carry their final
    // path.
    const bool own = !own_.empty() && path == own_;
    job_.files.push_back({path, std::move(bytes), own});
  }
  bool commit_with(const fs::path& path, const Fill& fill, std::string& error) {
    std::string bytes, why;
    if (!fill_to_memory(fill, bytes, why)) {
      job_.output_failed = true;
      error = "Cannot write: " + absolute(path).string() + ": " + why;
      return false;
    }
    keep(path, std::move(bytes));
    return true;
  }

  MessageJob& job_;
  OutputContext& out_;
  std::mutex& names_;
  std::string_view extension_;
  bool own_taken_ = false;
  fs::path own_;  // the stand-in for the own name reserved at commit
};

}  // namespace

namespace {
// A batch is sent once it holds this many messages or bytes.
constexpr std::size_t kBatchMessages = 8;
// This is 262144, so two messages of 150000 bytes already fill a batch.
constexpr std::size_t kBatchBytes = 256u << 10;
}  // namespace

// `stem` and `reserve` may stay empty only while no job has name_in_turn set, since calling an
// empty std::function throws.
MessagePool::MessagePool(unsigned threads, Step make, Step stem, Names reserve)
    : make_(std::move(make)),
      stem_(std::move(stem)),
      reserve_(std::move(reserve)),
      pool_(threads, [this](Batch& batch, unsigned worker) { run(batch, worker); }) {}

void MessagePool::run(Batch& batch, unsigned worker) {
  std::uint64_t last = 0;
  // Needed beside `last`, because 0 is a real turn.
  bool named = false;
  for (auto& job : batch.jobs) {
    if (!job->name_in_turn) continue;
    stem_(*job, worker);
    last = job->turn;
    named = true;
  }
  if (named) {
    std::unique_lock<std::mutex> lock(turn_mutex_);
    for (auto& job : batch.jobs) {
      if (!job->name_in_turn) continue;
      // With next_turn_ at 5, turn 8 goes to index 3; the indexes before it stay null until their
      // stems are found.
      const std::size_t at = job->turn - next_turn_;  // not taken yet: its stem was not ready
      if (ready_.size() <= at) ready_.resize(at + 1, nullptr);
      ready_[at] = job.get();
    }
    take_ready_names();
    // Batches are taken in order, so the jobs before these are on workers finding
    // their stems now or done with them.
    turn_done_[(last + 1) % kTurnSlots].wait(lock, [&] { return next_turn_ > last; });
  }
  // Runs without turn_mutex_, so workers make their messages in parallel.
  for (auto& job : batch.jobs) make_(*job, worker);
}

void MessagePool::take_ready_names() {
  const std::uint64_t from = next_turn_;
  naming_.clear();
  // Stops at the first gap: with turns 5 and 6 ready and 7 null, two names are taken and
  // next_turn_ becomes 7.
  while (!ready_.empty() && ready_.front()) {
    naming_.push_back(ready_.front());
    ready_.pop_front();
  }
  if (naming_.empty()) return;
  // The names must be set before next_turn_ moves, as waiting workers start making messages once
  // it has passed their last turn.
  reserve_(naming_);
  next_turn_ += naming_.size();
  if (next_turn_ - from >= kTurnSlots) {
    for (std::condition_variable& c : turn_done_) c.notify_all();
  } else {
    // Going from 10 to 12 wakes slots 11 and 12, where workers whose last turns are 10 and 11
    // wait. Turns 64 apart share a slot, so a woken worker checks next_turn_ again.
    for (std::uint64_t t = from + 1; t <= next_turn_; ++t) turn_done_[t % kTurnSlots].notify_all();
  }
}

// The batch being filled and the counters have no lock, so submit, take and size belong to one
// thread.
void MessagePool::submit(std::unique_ptr<MessageJob> job) {
  if (job->name_in_turn) job->turn = turns_given_++;
  if (!filling_) filling_ = std::make_unique<Batch>();
  // Read before the job is moved into the batch.
  filling_bytes_ += job->stored.size();
  filling_->jobs.push_back(std::move(job));
  ++size_;
  if (filling_->jobs.size() >= kBatchMessages || filling_bytes_ >= kBatchBytes) send();
}

void MessagePool::send() {
  if (!filling_) return;
  // The move leaves filling_ null, so the next submit starts a new batch.
  pool_.submit(std::move(filling_));
  filling_bytes_ = 0;
}

std::unique_ptr<MessageJob> MessagePool::take(bool wait) {
  if (!taking_ || next_ == taking_->jobs.size()) {
    // A message held back in its batch would never come: the batch goes now.
    if (wait && pool_.size() == 0) send();
    // Replaces a batch whose jobs have all been handed out. Null leaves size_ as it was, since
    // messages may still be held or running.
    taking_ = pool_.take(wait);
    next_ = 0;
    if (!taking_) return nullptr;
  }
  --size_;
  return std::move(taking_->jobs[next_++]);
}

bool read_whole(int fd, std::string& bytes, std::string& why) {
  // Needs a descriptor that can seek; a pipe fails here.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    why = std::strerror(errno);
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size));
  if (const int e = pread_fully(fd, bytes.data(), bytes.size(), 0)) {
    why = e == ENODATA ? "the file ended early" : std::strerror(e);
    return false;
  }
  return true;
}

void find_stem(MessageJob& job, MessageViewBuilder& builder, OutputContext& out) {
  MessageView view;
  std::string why;
  // The result is not checked: the stem comes from whatever fields the view received.
  builder.build(job.stored, job.from_line, false, false, view, why);
  job.stem = out.message_stem(view);
}

void make_message(MessageJob& job, MessageViewBuilder& builder, bool strip, FormatWriter& writer,
                  OutputContext& out, std::mutex& names) {
  // The reading thread's steps: the header fields, then the parts.
  MessageView view;
  std::string why;
  builder.build(job.stored, job.from_line, false, false, view, why);
  // Text left by build must not end up in the failure reported for deepen.
  why.clear();
  // A stem already set is kept, because a name may have been reserved from it and WorkerOutput
  // compares against it.
  if (job.stem.empty()) job.stem = out.message_stem(view);
  if (builder.deepen(view, strip, why)) {
    WorkerOutput worker(job, out, names, writer.extension());
    job.outcome = writer.write_message(view, *job.folder, worker);
  } else {
    job.outcome = WriteOutcome::failed(std::move(why));
  }
  // The input is no longer needed while the files wait for their turn.
  std::string().swap(job.stored);
}

bool commit_made(MessageJob& job, OutputFolder& out, std::string_view extension, std::string& error) {
  if (job.in_order) {
    // Runs before any name is reserved or file queued, so a fatal outcome leaves this job's files
    // uncommitted.
    job.outcome = job.in_order(out);
    job.in_order = nullptr;
    if (job.outcome.is_fatal()) {
      error = job.outcome.text;
      return false;
    }
  }
  fs::path own;
  if (job.own_name_asked) own = out.unique_path(job.folder->relative_dir, job.stem, extension);
  // Every file of the message goes to the file writers: the message is lost when
  // any of them is not written.
  const std::uint64_t group = out.new_group();
  for (MessageJob::File& f : job.files) {
    const fs::path& path = f.own_name ? own : f.path;
    if (!out.commit_later(path, f.bytes, group, error)) return false;
    // commit_later may have written the bytes directly instead of moving them away; the swap frees
    // them either way.
    std::string().swap(f.bytes);
  }
  // A message that failed is not counted converted, whatever becomes of its files.
  if (!job.outcome.converted() || out.output_failed()) out.forget_group(group);
  // Can be false although every file was accepted, when the output has failed elsewhere in the
  // run.
  return !out.output_failed();
}

}  // namespace tamlo::convert
