#include "convert/sink.h"

namespace tamlo::convert {

void ReadPlan::configure(MessageViewBuilder& builder) const {
  builder.addresses = addresses;
  builder.recipients = recipients;
  builder.bodies = bodies;
  builder.direct_bodies = direct_bodies;
  builder.long_text_limit = long_text_limit;
}

ReadPlan read_plan(const FormatWriter& writer, const ConvertOptions& options) {
  ReadPlan plan;
  plan.parts = writer.needs_mime() || options.save_attachments_separately;
  plan.strip = !options.keep_attachments();
  // Large messages go to such a writer in blocks, straight from the mailbox.
  plan.copy_large = writer.copies_stored() && !plan.parts && !plan.strip;
  plan.addresses = writer.needs_addresses();
  plan.recipients = writer.needs_recipients();
  plan.bodies = writer.needs_bodies();
  plan.direct_bodies = !writer.needs_parts();
  plan.long_text_limit = writer.long_text_limit();
  return plan;
}

MessageSink::MessageSink(FormatWriter& writer, OutputFolder& out, const ConvertOptions& options,
                         const ReadPlan& plan, RunTally& tally, RunLog& log)
    : writer_(writer), out_(out), options_(options), plan_(plan), tally_(tally), log_(log) {}

MessageSink::~MessageSink() { made_.reset(); }

void MessageSink::start_workers() {
  const unsigned n = worker_count();
  if (n < 2 || !writer_.writes_on_workers(options_, name_first_)) return;
  for (unsigned i = 0; i < n; ++i) plan_.configure(*builders_.emplace_back(std::make_unique<MessageViewBuilder>()));
  made_ = std::make_unique<MessagePool>(
      n,
      [this](MessageJob& job, unsigned worker) {
        make_message(job, *builders_[worker], plan_.strip, writer_, out_, names_mutex_);
      },
      [this](MessageJob& job, unsigned worker) { find_stem(job, *builders_[worker], out_); },
      [this](const std::vector<MessageJob*>& jobs) {
        std::lock_guard<std::mutex> lock(names_mutex_);
        for (MessageJob* job : jobs)
          job->name = out_.unique_path(job->folder->relative_dir, job->stem, writer_.extension());
      });
}

void MessageSink::configure(MessageViewBuilder& builder) const {
  plan_.configure(builder);
  // A worker reads its message whole; here only the fields of the filters and the
  // name are needed (the parts, when a message is made here, bring the addresses).
  if (made_ && (plan_.parts || plan_.strip)) builder.addresses = builder.recipients = false;
}

MessageSink::Took MessageSink::take(const StoredItem& item, bool fields, MessageView& view,
                                    MessageViewBuilder& builder, const FolderInfo& folder, std::int64_t number,
                                    std::string& error) {
  if (on_worker(item)) {
    auto job = std::make_unique<MessageJob>();
    job->stored.assign(item.bytes);
    job->from_line = item.from_line;
    job->folder = &folder;
    job->number = number;
    if (fields) job->stem = out_.message_stem(view);
    if (name_first_ && fields) {
      std::lock_guard<std::mutex> lock(names_mutex_);
      job->name = out_.unique_path(folder.relative_dir, job->stem, writer_.extension());
    }
    job->name_in_turn = name_first_ && !fields;
    while (made_->full())
      if (!commit_made(true, false, error)) return Took::OutputFailed;
    made_->submit(std::move(job));
    return commit_made(false, false, error) ? Took::Yes : Took::OutputFailed;
  }
  if (!commit_made(true, true, error)) return Took::OutputFailed;
  bool ok = true;
  std::string why;
  // The fields read before stand: only the parts are added.
  if (plan_.parts || plan_.strip)
    ok = item.streamed ? item.build(builder, true, plan_.strip, view, why) : builder.deepen(view, plan_.strip, why);
  const WriteOutcome outcome = ok ? writer_.write_message(view, folder, out_) : WriteOutcome::failed(why);
  if (item.streamed && !item.stored.read_error.empty()) {
    // The mailbox, not the output, failed under the copy: as for a message read whole.
    out_.input_failed();
    error = item.stored.read_error;
    return Took::InputFailed;
  }
  if (outcome.is_fatal() || out_.output_failed()) {
    error = outcome.text.empty() ? "Cannot write the output" : outcome.text;
    return Took::OutputFailed;
  }
  account(outcome, folder, number);
  return Took::Yes;
}

bool MessageSink::commit_made(bool wait, bool all, std::string& error) {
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
    bool fatal = job->outcome.is_fatal() || job->output_failed;
    std::string why;
    if (!fatal) {
      if (!lock.owns_lock()) lock.lock();
      fatal = !convert::commit_made(*job, out_, writer_.extension(), why) || out_.output_failed();
    } else {
      why = job->outcome.text;
    }
    if (fatal) {
      error = why.empty() ? "Cannot write the output" : why;
      return false;
    }
    account(job->outcome, *job->folder, job->number);
  }
  return true;
}

std::int64_t MessageSink::in_flight() const {
  return writer_.messages_in_flight() + (made_ ? static_cast<std::int64_t>(made_->size()) : 0);
}

bool MessageSink::settle(std::string& error) {
  const bool ok = out_.settle(error);
  tally_.converted -= out_.take_lost();
  return ok;
}

void MessageSink::drop(bool abandon) {
  made_.reset();
  if (abandon) writer_.abandon(out_);
}

void MessageSink::account(const WriteOutcome& outcome, const FolderInfo& folder, std::int64_t number) {
  if (outcome.converted()) ++tally_.converted;
  // A written message may still carry a warning (a PST part over its size limit).
  if (outcome.kind == WriteOutcome::Kind::Warned) ++tally_.warnings;
  if (outcome.kind == WriteOutcome::Kind::Written) return;
  tally_.errors.push_back(folder.display_name + " message " + std::to_string(number) + ": " + outcome.text);
  log_.line(tally_.errors.back());
}

}  // namespace tamlo::convert
