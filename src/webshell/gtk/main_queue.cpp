#include "webshell/gtk/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace webshell::gtk {

namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  bool open = false;
  std::thread::id ui_thread;
  GMainContext* context = nullptr;
};

Queue& queue() {
  static auto* q = new Queue;  // never destroyed: workers may post while the process exits
  return *q;
}

// One idle source drains the queue, one task per dispatch; a single source keeps the
// order that several g_main_context_invoke calls would not promise. The source may
// recurse, so a task that spins a nested loop (a modal dialog) does not stall the rest.
gboolean drain(gpointer) {
  Queue& q = queue();
  std::function<void()> task;
  gboolean keep;
  {
    std::lock_guard lock(q.mutex);
    if (q.tasks.empty()) {
      q.scheduled = false;
      return G_SOURCE_REMOVE;
    }
    task = std::move(q.tasks.front());
    q.tasks.pop_front();
    keep = !q.tasks.empty();
    if (!keep) q.scheduled = false;
  }
  task();
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

void init_main_queue() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.ui_thread = std::this_thread::get_id();
  q.context = g_main_context_default();
  q.open = true;
}

bool on_main_thread() { return std::this_thread::get_id() == queue().ui_thread; }

bool main_queue_open() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.open;
}

void close_main_queue() {
  Queue& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(q.mutex);
    q.open = false;
    dropped.swap(q.tasks);
  }
  // Dropping the tasks breaks their promises, so waiting callers wake up.
}

bool post_to_main(std::function<void()> task) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (!q.open) return false;
  q.tasks.push_back(std::move(task));
  if (!q.scheduled) {
    q.scheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_can_recurse(source, TRUE);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, q.context);
    g_source_unref(source);
  }
  return true;
}

}  // namespace webshell::gtk
