// Work carried over to the GTK main context, strictly in the order it was posted.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <type_traits>

#include "common/result.h"

namespace webshell::gtk {

// Installs the queue on the calling thread's default main context; that thread is the
// UI thread from now on.
void init_main_queue();
bool on_main_thread();
// False once the event loop has ended: posted work would never run.
bool main_queue_open();
void close_main_queue();

// Runs `task` on the UI thread after every task posted before it; returns at once.
// Returns false when the queue is closed (the task is dropped).
bool post_to_main(std::function<void()> task);

// Runs `task` on the UI thread and waits for its outcome; runs it at once when called
// on the UI thread.
template <typename F>
auto run_on_main(F&& task) -> decltype(task()) {
  using R = decltype(task());
  if (on_main_thread()) return task();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  bool posted = post_to_main([promise, t = std::forward<F>(task)]() mutable {
    if constexpr (std::is_void_v<R>) {
      t();
      promise->set_value();
    } else {
      promise->set_value(t());
    }
  });
  if (!posted) {
    if constexpr (std::is_constructible_v<R, common::Failure>) {
      return R(common::fail("the window shell has stopped"));
    } else {
      return R{};
    }
  }
  try {
    return future.get();
  } catch (const std::future_error&) {  // the loop ended before the task ran
    if constexpr (std::is_constructible_v<R, common::Failure>) {
      return R(common::fail("the window shell has stopped"));
    } else if constexpr (!std::is_void_v<R>) {
      return R{};
    }
  }
}

}  // namespace webshell::gtk
