// Turns stored messages into MessageRecord JSON on worker threads, handing the
// records back in mailbox order, a batch at a time. Messages in flight are
// bounded by bytes (and always at least one message), so memory follows the
// largest message, not the mailbox.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mail/mbox_scanner.h"
#include "mail/message_record.h"

namespace tamlo {

// Parses and summarises one stored message into its record. Plainly formed messages
// are read directly (quick_summarize), the rest through GMime; `quick` false takes
// GMime for every message (tests compare the two).
class RecordMaker {
 public:
  explicit RecordMaker(bool quick = true);
  ~RecordMaker();
  RecordBody make(std::string_view folder_id, const MessageSpan& span, std::string_view bytes,
                  std::string& record, bool omit_body = false);
  // The same for a message too large to copy: `stored` is unescaped and parsed in place.
  // A body whose text is longer than `body_room` bytes is never made: the record
  // leaves it out, with cut set.
  RecordBody make_in_place(std::string_view folder_id, const MessageSpan& span, char* stored, std::size_t size,
                           std::string& record, bool omit_body = false, std::uint64_t body_room = UINT64_MAX);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool quick_;
};

class SummaryPool {
 public:
  // A finished batch: one record per message, in mailbox order, and where each
  // record's Body value lies. `emit` may rewrite the records.
  struct Output {
    std::vector<std::string>& records;
    std::vector<RecordBody>& bodies;
    std::size_t count;
  };
  // `emit` runs on a thread of the pool's own, one batch at a time in mailbox order, so
  // the thread that calls add() goes on reading while the records are written; a
  // message added in place is emitted on the calling thread, after every batch before
  // it. What `emit` touches is the caller's again once finish() has returned.
  SummaryPool(std::string folder_id, unsigned workers, std::function<void(const Output&)> emit);
  ~SummaryPool();
  SummaryPool(const SummaryPool&) = delete;
  SummaryPool& operator=(const SummaryPool&) = delete;

  void add(const MessageSpan& span, std::string_view bytes);
  // A message too large to copy (a region of its own): the messages before it are
  // emitted, then its record is made here, in place, and emitted on its own, with
  // its body cut when longer than `body_room` (see RecordMaker::make_in_place).
  void add_in_place(const MessageSpan& span, char* stored, std::size_t size, std::uint64_t body_room = UINT64_MAX);
  // Records made from now on leave their bodies out (every later message in mailbox
  // order, since the batches made so far are those already emitted or in flight).
  void omit_bodies() { omit_bodies_.store(true, std::memory_order_relaxed); }
  // Emits everything still in flight.
  void finish();

 private:
  struct Batch {
    std::vector<MessageSpan> spans;
    std::vector<std::string> bytes;  // kept across uses for their capacity
    std::size_t count = 0;
    std::size_t total_bytes = 0;
    std::vector<std::string> records;  // kept across uses for their capacity
    std::vector<RecordBody> bodies;
    bool done = false;
  };
  void submit();
  void emit_all();  // the emitting thread
  void work();
  std::unique_ptr<Batch> fresh_batch();
  void recycle(std::unique_ptr<Batch> batch);

  std::string folder_id_;
  std::function<void(const Output&)> emit_;
  std::unique_ptr<Batch> filling_;
  // Under mutex_:
  std::vector<std::unique_ptr<Batch>> spare_;     // emitted batches for reuse
  std::deque<std::unique_ptr<Batch>> in_flight_;  // in mailbox order, until emitted
  std::deque<Batch*> pending_;                    // not yet taken by a worker
  std::size_t bytes_in_flight_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable work_ready_;  // for the workers
  std::condition_variable batch_done_;  // for the emitting thread
  std::condition_variable emitted_;     // for the thread that adds
  std::atomic<bool> omit_bodies_{false};
  std::vector<std::thread> threads_;
  std::thread emitter_;
};

}  // namespace tamlo
