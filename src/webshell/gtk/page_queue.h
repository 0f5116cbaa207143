// Events and call answers on their way to the pages, in the order they were handed
// over. Events are delivered in batches: while the pages run one batch, later events
// gather into the next, so a burst of many thousands costs a few script evaluations,
// not one each. An answer waits only for the events handed over before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webshell/api.h"

namespace webshell::gtk {

struct PageEvent {
  std::string event;
  std::string payload_json;  // with a shape: the row
  std::shared_ptr<const RowShape> shape;
  bool as_text = false;  // the page reads the payload with JSON.parse (row_events.h)
};

class PageQueue {
 public:
  // Sends one batch to the pages (UI thread). It calls `started` once per script
  // evaluation it begins and `finished` when that evaluation has ended.
  using Sink = std::function<void(const std::vector<PageEvent>& batch)>;

  void set_sink(Sink sink);

  // Any thread. Blocks a thread other than the UI thread while far too much is waiting,
  // so a fast producer cannot fill the program's memory while the pages catch up.
  bool push_event(PageEvent event);
  // Runs `task` on the UI thread after every event pushed before it has been handed to
  // the pages.
  bool push_task(std::function<void()> task);

  // UI thread. While held, nothing pushed later is handed on: an answer that has to wait
  // for something of its own keeps its place before the events pushed after it.
  void hold();
  void release();

  // Evaluation book-keeping of the sink (UI thread).
  void evaluation_started();
  void evaluation_finished();

  // The largest batch and script size the sink is given at once.
  static constexpr std::size_t kMaxBatchBytes = 4 << 20;

 private:
  struct Entry {
    PageEvent event;
    std::function<void()> task;  // set for an answer
  };
  void schedule_locked();
  void flush();

  std::mutex mutex_;
  std::condition_variable drained_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::size_t tasks_ = 0;  // answers among entries_
  bool scheduled_ = false;
  int in_flight_ = 0;
  int held_ = 0;
  Sink sink_;
};

// The process's one queue (the shell runs one application).
PageQueue& page_queue();

}  // namespace webshell::gtk
