// The sink of a conversion: the format's writer and the output folder, the
// workers that make messages beside the reading thread, and the tally of what
// became of each message.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convert/checkpoint.h"
#include "convert/format_writer.h"
#include "convert/message_workers.h"
#include "convert/output_folder.h"
#include "convert/run_log.h"
#include "convert/source.h"
#include "mail/message_view.h"

namespace tamlo::convert {

// How messages are read for a writer. The one place the writer's needs are asked,
// so the reading thread and the workers read alike.
struct ReadPlan {
  bool parts = true;        // the MIME parse: bodies from parts, attachments
  bool strip = false;       // attachments removed from the messages
  bool copy_large = false;  // a message too large to hold goes to the writer in blocks
  // What the message builder decodes.
  bool addresses = true, recipients = true, bodies = true, direct_bodies = false;
  std::uint64_t long_text_limit = 0;

  void configure(MessageViewBuilder& builder) const;
};
ReadPlan read_plan(const FormatWriter& writer, const ConvertOptions& options);

class MessageSink {
 public:
  MessageSink(FormatWriter& writer, OutputFolder& out, const ConvertOptions& options, const ReadPlan& plan,
              RunTally& tally, RunLog& log);
  ~MessageSink();

  FormatWriter& writer() { return writer_; }
  // Starts the workers when the writer can make messages on them.
  void start_workers();

  // Whether `item` is read and made on a worker: its header fields are then needed
  // on the reading thread only for the filters.
  bool on_worker(const StoredItem& item) const { return made_ && item.in_buffer(); }
  // Sets the reading thread's builder as the plan says, without addresses when the
  // workers read messages with their parts (one made on the reading thread has them
  // read with its parts).
  void configure(MessageViewBuilder& builder) const;

  enum class Took { Yes, OutputFailed, InputFailed };
  // Takes a message that passed the filters, its header fields in `view` when
  // `fields` (always for one not on_worker()). One held in the scanner's buffer
  // goes to a worker when there are any (copied; its name, when its bytes hold
  // it, reserved in message order: here when its fields were read, else by the
  // workers in turn); any other is made here, after those before it, its parts
  // added to `view` by `builder`. OutputFailed with `error` ends the run;
  // InputFailed: the mailbox failed under a message copied in blocks (`error`).
  Took take(const StoredItem& item, bool fields, MessageView& view, MessageViewBuilder& builder,
            const FolderInfo& folder, std::int64_t number, std::string& error);

  // Commits messages the workers finished, in message order; with `wait`, at least
  // one (with `all`, every one) once there are any. False with `error` when the
  // output cannot be written.
  bool commit_made(bool wait, bool all, std::string& error);
  // Messages taken and not yet written (on the workers or the writer's own).
  std::int64_t in_flight() const;
  // Waits for files still being written; messages whose files were not written
  // after all no longer count as converted.
  bool settle(std::string& error);
  // The run ends early: messages still on the workers are lost with it (never
  // counted converted), and with `abandon` those on the writer's own.
  void drop(bool abandon);

 private:
  void account(const WriteOutcome& outcome, const FolderInfo& folder, std::int64_t number);

  FormatWriter& writer_;
  OutputFolder& out_;
  const ConvertOptions& options_;
  ReadPlan plan_;
  RunTally& tally_;
  RunLog& log_;
  // Names are reserved in out_ under names_mutex_ by the workers and by the
  // reading thread while they run.
  bool name_first_ = false;
  std::mutex names_mutex_;
  std::vector<std::unique_ptr<MessageViewBuilder>> builders_;
  std::unique_ptr<MessagePool> made_;  // last: its workers use the rest
};

}  // namespace tamlo::convert
