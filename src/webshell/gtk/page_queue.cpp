#include "webshell/gtk/page_queue.h"

#include <iterator>

#include "webshell/gtk/main_queue.h"

namespace webshell::gtk {

namespace {

// Waiting text beyond which producers other than the UI thread are held back.
constexpr std::size_t kMaxWaitingBytes = 16 << 20;
// Batches the pages may be running at once: two keep the page busy while the next one
// is put together, and no more keep the text in transit bounded.
constexpr int kMaxInFlight = 2;
// While one batch runs, the next starts early only once it is worth an evaluation of its
// own (or an answer waits in it): records that arrive about as fast as the page takes
// them went in hundreds of small evaluations, each with its fixed cost in both processes.
constexpr std::size_t kMinEarlyBatchBytes = 1 << 20;

}  // namespace

PageQueue& page_queue() {
  static PageQueue* queue = new PageQueue();  // never destroyed: threads may outlive main
  return *queue;
}

void PageQueue::set_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void PageQueue::schedule_locked() {
  // While the pages still run their batches, what arrives waits and joins the next.
  if (scheduled_ || held_ > 0 || in_flight_ >= kMaxInFlight || entries_.empty()) return;
  if (in_flight_ > 0 && bytes_ < kMinEarlyBatchBytes && tasks_ == 0) return;
  scheduled_ = post_to_main([this] { flush(); });
}

bool PageQueue::push_event(PageEvent event) {
  std::unique_lock lock(mutex_);
  if (!main_queue_open()) return false;
  if (!on_main_thread())
    drained_.wait(lock, [&] { return bytes_ < kMaxWaitingBytes || !main_queue_open(); });
  bytes_ += event.event.size() + event.payload_json.size();
  entries_.push_back(Entry{std::move(event), {}});
  schedule_locked();
  return true;
}

bool PageQueue::push_task(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (entries_.empty() && held_ == 0) {
    lock.unlock();
    return post_to_main(std::move(task));
  }
  entries_.push_back(Entry{{}, std::move(task)});
  ++tasks_;
  schedule_locked();
  return true;
}

void PageQueue::hold() {
  std::lock_guard lock(mutex_);
  ++held_;
}

void PageQueue::release() {
  std::lock_guard lock(mutex_);
  if (held_ > 0) --held_;
  schedule_locked();
}

void PageQueue::evaluation_started() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void PageQueue::evaluation_finished() {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
  schedule_locked();
}

void PageQueue::flush() {
  std::deque<Entry> entries;
  Sink sink;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    entries.swap(entries_);
    bytes_ = 0;
    tasks_ = 0;
    sink = sink_;
  }
  drained_.notify_all();
  std::vector<PageEvent> batch;
  std::size_t batch_bytes = 0;
  auto send = [&] {
    if (!batch.empty() && sink) sink(batch);
    batch.clear();
    batch_bytes = 0;
  };
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    Entry& e = *it;
    if (e.task) {
      send();
      e.task();
      std::lock_guard lock(mutex_);
      if (held_ == 0) continue;
      // The task holds the queue: the rest waits, ahead of what came meanwhile.
      for (auto rest = std::next(it); rest != entries.end(); ++rest) {
        bytes_ += rest->event.event.size() + rest->event.payload_json.size();
        if (rest->task) ++tasks_;
      }
      entries_.insert(entries_.begin(), std::make_move_iterator(std::next(it)),
                      std::make_move_iterator(entries.end()));
      return;
    }
    batch_bytes += e.event.event.size() + e.event.payload_json.size();
    batch.push_back(std::move(e.event));
    if (batch_bytes >= kMaxBatchBytes) send();
  }
  send();
}

}  // namespace webshell::gtk
