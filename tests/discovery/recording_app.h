// The window shell's side for command bodies under test: records emitted events and
// dialogs, and answers a dialog with a chosen result.
#pragma once

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webshell/api.h"

namespace discovery_test {

struct Emitted {
  std::string event;
  webshell::json payload;
};

// Only the event list is guarded by the mutex, so events may be emitted from several threads. Set
// on_emit and pick_result before other threads use the app, and read dialogs once they are done.
class RecordingApp : public webshell::App {
 public:
  std::shared_ptr<webshell::Window> get_window(std::string_view) override { return nullptr; }

  webshell::Result<void> emit(const std::string& event, const webshell::json& payload) override {
    {
      // The lock ends with this block, before on_emit runs: a callback may call events() or
      // clear_events(), which take the same non-recursive mutex and would otherwise deadlock.
      std::lock_guard lock(mutex_);
      events_.push_back({event, payload});
    }
    if (on_emit) on_emit(event, payload);
    return {};
  }

  webshell::Result<std::vector<std::string>> pick(const webshell::FileDialog& dialog) override {
    dialogs.push_back(dialog);
    // Returns a copy, so the same answer serves every dialog until the test changes it.
    return pick_result;
  }

  webshell::Result<void> open_url(const std::string&) override { return {}; }
  // May not return, so a command that asks to exit ends the whole test process.
  [[noreturn]] void exit(int) override { std::abort(); }

  // Gives a snapshot, which callers can walk without the lock while more events arrive.
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Emitted> events_named(const std::string& name) const {
    std::vector<Emitted> out;
    for (auto& e : events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Called after each emitted event has been recorded, on the emitting thread.
  std::function<void(const std::string&, const webshell::json&)> on_emit;
  // What the next dialogs answer.
  webshell::Result<std::vector<std::string>> pick_result = std::vector<std::string>{};
  std::vector<webshell::FileDialog> dialogs;

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
};

class RecordingWindow : public webshell::Window {
 public:
  explicit RecordingWindow(RecordingApp& app) : app_(app) {}
  const std::string& label() const override { return label_; }
  webshell::App& app() override { return app_; }
  webshell::Result<void> close() override { return {}; }
  webshell::Result<void> destroy() override { return {}; }
  webshell::Result<void> show() override { return {}; }
  webshell::Result<void> set_focus() override { return {}; }
  webshell::Result<void> set_decorations(bool) override { return {}; }
  webshell::Result<void> set_shadow(bool) override { return {}; }

 private:
  // Not owned: the app must outlive the window.
  RecordingApp& app_;
  std::string label_ = "main";
};

}  // namespace discovery_test
