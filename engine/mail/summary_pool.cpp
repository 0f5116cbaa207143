/*
 * Gathers messages into batches, turns each batch into records on worker threads, and hands the
 * finished batches to emit_ in the order they were added. add() fills filling_ and submit() queues
 * it twice: in_flight_ owns the batch and holds the order, while pending_ lends a bare pointer to
 * a worker. work() marks the batch done, and emit_all() emits it from the front of in_flight_,
 * then recycles it. The queues, the spare batches and the byte count are shared under mutex_;
 * filling_ belongs to the adding thread alone.
 */
#include "mail/summary_pool.h"

#include "mail/message_id.h"
#include "mail/message_record.h"
#include "mail/message.h"

namespace tamlo {
namespace {

// A batch is submitted at whichever limit it reaches first: 32 messages, or 1 MiB of bytes.
constexpr std::size_t kBatchMessages = 32;
constexpr std::size_t kBatchBytes = 1 << 20;
constexpr std::size_t kMaxBytesInFlight = 16 << 20;
// Buffers are kept for reuse only up to this size, so spare batches hold little.
constexpr std::size_t kKeepCapacity = 64 << 10;

// Swapping with an empty string gives the memory back; clear() would keep the capacity.
void trim(std::string& s) {
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
  else s.clear();
}

}  // namespace

struct RecordMaker::State {
  Message message;
  MessageSummary summary;
};

RecordMaker::RecordMaker(bool quick) : state_(std::make_unique<State>()), quick_(quick) {}
// Defined here because unique_ptr needs the complete State to destroy it.
RecordMaker::~RecordMaker() = default;

RecordBody RecordMaker::make(std::string_view folder_id, const MessageSpan& span, std::string_view bytes,
                             std::string& record, bool omit_body) {
  State& s = *state_;
  s.message.open(bytes, {});
  s.message.summarize(s.summary, !omit_body, quick_);
  return append_message_record(record, make_message_id(folder_id, span.offset, span.data_length),
                               span.data_length, s.summary, omit_body);
}

RecordBody RecordMaker::make_in_place(std::string_view folder_id, const MessageSpan& span, char* stored,
                                      std::size_t size, std::string& record, bool omit_body,
                                      std::uint64_t body_room) {
  State& s = *state_;
  bool cut = false;
  s.message.open(std::string_view(stored, size), {});
  s.message.summarize_in_place(stored, size, s.summary, !omit_body, body_room, cut);
  // A cut body is recorded as omitted, just as if the caller had asked for that.
  RecordBody body = append_message_record(record, make_message_id(folder_id, span.offset, span.data_length),
                                          span.data_length, s.summary, omit_body || cut);
  body.cut = cut;
  return body;
}

SummaryPool::SummaryPool(std::string folder_id, unsigned workers, std::function<void(const Output&)> emit)
    : folder_id_(std::move(folder_id)), emit_(std::move(emit)) {
  // Runs on the constructing thread before any worker exists.
  mime_init();
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  emitter_ = std::thread([this] { emit_all(); });
}

// Call finish() first to have everything emitted: a batch still being filled is not submitted
// here, and the emitter leaves if the front batch is not done when it sees stopping_.
SummaryPool::~SummaryPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  batch_done_.notify_all();
  for (std::thread& t : threads_) t.join();
  emitter_.join();
}

std::unique_ptr<SummaryPool::Batch> SummaryPool::fresh_batch() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return std::make_unique<Batch>();
  std::unique_ptr<Batch> b = std::move(spare_.back());
  spare_.pop_back();
  b->spans.clear();
  b->count = 0;
  b->total_bytes = 0;
  b->done = false;
  return b;
}

void SummaryPool::add(const MessageSpan& span, std::string_view bytes) {
  if (!filling_) filling_ = fresh_batch();
  Batch& b = *filling_;
  b.spans.push_back(span);
  // Slots from an earlier use remain, so count, not bytes.size(), says how many messages the batch
  // holds.
  if (b.bytes.size() <= b.count) b.bytes.emplace_back();
  b.bytes[b.count].assign(bytes);
  ++b.count;
  b.total_bytes += bytes.size();
  if (b.count >= kBatchMessages || b.total_bytes >= kBatchBytes) submit();
}

void SummaryPool::submit() {
  if (!filling_ || filling_->count == 0) return;
  // Taken before the move below empties filling_. The pointer stays valid because in_flight_ owns
  // the batch until it has been emitted.
  Batch* batch = filling_.get();
  {
    // Keep the bytes in flight bounded: wait while the bounds hold and something is
    // still to be emitted.
    std::unique_lock lock(mutex_);
    // With 14 MiB in flight, a 3 MiB batch waits, as 17 exceeds 16. A 20 MiB batch goes in only
    // once nothing is in flight; without that first test it would wait forever. Four workers allow
    // at most 16 batches.
    emitted_.wait(lock, [&] {
      return in_flight_.empty() || (bytes_in_flight_ + batch->total_bytes <= kMaxBytesInFlight &&
                                    in_flight_.size() < 4 * threads_.size());
    });
    bytes_in_flight_ += batch->total_bytes;
    in_flight_.push_back(std::move(filling_));
    pending_.push_back(batch);
  }
  work_ready_.notify_one();
}

void SummaryPool::emit_all() {
  for (;;) {
    Batch* batch = nullptr;
    {
      std::unique_lock lock(mutex_);
      // Only the front counts: if the second batch is done before the first, it waits its turn.
      batch_done_.wait(lock, [&] { return (!in_flight_.empty() && in_flight_.front()->done) || stopping_; });
      if (in_flight_.empty() || !in_flight_.front()->done) return;
      batch = in_flight_.front().get();
    }
    // Stays first in flight while it is emitted, so finish() waits for it.
    emit_(Output{batch->records, batch->bodies, batch->count});
    std::unique_ptr<Batch> done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(in_flight_.front());
      in_flight_.pop_front();
      bytes_in_flight_ -= done->total_bytes;
    }
    emitted_.notify_all();
    // Called after the lock is released, since recycle() takes mutex_ itself.
    recycle(std::move(done));
  }
}

void SummaryPool::recycle(std::unique_ptr<Batch> batch) {
  // A message made in place has a record and no copy of its bytes.
  for (std::size_t i = 0; i < batch->count && i < batch->bytes.size(); ++i) trim(batch->bytes[i]);
  for (std::size_t i = 0; i < batch->count && i < batch->records.size(); ++i) trim(batch->records[i]);
  std::lock_guard lock(mutex_);
  spare_.push_back(std::move(batch));
}

void SummaryPool::add_in_place(const MessageSpan& span, char* stored, std::size_t size, std::uint64_t body_room) {
  // Everything before it is emitted first, and the emitting thread then waits.
  finish();
  // This batch never enters in_flight_, so its total_bytes stays 0.
  std::unique_ptr<Batch> b = fresh_batch();
  if (b->records.empty()) b->records.emplace_back();
  if (b->bodies.empty()) b->bodies.emplace_back();
  b->records[0].clear();
  RecordMaker maker;
  b->bodies[0] = maker.make_in_place(folder_id_, span, stored, size, b->records[0],
                                     omit_bodies_.load(std::memory_order_relaxed), body_room);
  b->count = 1;
  emit_(Output{b->records, b->bodies, b->count});
  recycle(std::move(b));
}

void SummaryPool::finish() {
  // A batch below both limits is still in filling_ and would otherwise not be emitted.
  submit();
  std::unique_lock lock(mutex_);
  emitted_.wait(lock, [&] { return in_flight_.empty(); });
}

void SummaryPool::work() {
  RecordMaker maker;
  for (;;) {
    Batch* batch = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      // Reached with nothing pending only when stopping, so queued batches are still made first.
      if (pending_.empty()) return;
      batch = pending_.front();
      pending_.pop_front();
    }
    // Grown but never shrunk, to keep the strings' capacity; entries past count are leftovers.
    if (batch->records.size() < batch->count) batch->records.resize(batch->count);
    if (batch->bodies.size() < batch->count) batch->bodies.resize(batch->count);
    const bool omit = omit_bodies_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < batch->count; ++i) {
      batch->records[i].clear();
      batch->bodies[i] = maker.make(folder_id_, batch->spans[i], batch->bytes[i], batch->records[i], omit);
      trim(batch->bytes[i]);  // the message is no longer needed
    }
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that the emitter, once it sees it, also sees the finished records.
      batch->done = true;
    }
    batch_done_.notify_all();
  }
}

}  // namespace tamlo
