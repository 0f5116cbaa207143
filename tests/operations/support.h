// A window shell of the tests' own that records events, and calls through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "webshell/api.h"

namespace support {

using common::json;

struct Event {
  std::string name;
  json payload;
};

// Events may be emitted from other threads while a test looks at them, so the list is only touched
// under the lock. Dialogs and the browser fail with a plain error, and no window can be looked up.
class RecordingApp : public webshell::App {
 public:
  std::shared_ptr<webshell::Window> get_window(std::string_view) override { return nullptr; }
  webshell::Result<void> emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(m_);
    events_.push_back({event, payload});
    cv_.notify_all();
    return {};
  }
  webshell::Result<std::vector<std::string>> pick(const webshell::FileDialog&) override {
    return common::fail("no dialogs in tests");
  }
  webshell::Result<void> open_url(const std::string&) override { return common::fail("no browser"); }
  // The signature forbids returning, so a command that asks to exit aborts the whole test process.
  [[noreturn]] void exit(int) override { std::abort(); }

  // Returns a copy, which the caller can walk without the lock while new events keep coming in.
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }
  // Waits until `done()` holds; false after the time limit. `done` runs without the
  // lock, so it may look at events().
  bool wait_for(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t seen;
      {
        // The count is taken before done() runs. An event that arrives during done() then makes
        // the count differ, and the wait below ends at once; counting afterwards would miss it and
        // sleep on.
        std::lock_guard lock(m_);
        seen = events_.size();
      }
      if (done()) return true;
      std::unique_lock lock(m_);
      // On a timeout done() gets one last look, in case its condition depends on something other
      // than events.
      if (!cv_.wait_until(lock, deadline, [&] { return events_.size() != seen; }))
        return done();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class RecordingWindow : public webshell::Window {
 public:
  // Keeps a reference, so the app must outlive the window; app() meets this by never being
  // destroyed.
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
  RecordingApp& app_;
  std::string label_ = "main";
};

// One process-wide shell: reader tasks may outlive a test, so it is never destroyed.
inline RecordingApp& app() {
  static auto* a = new RecordingApp();
  return *a;
}
inline std::shared_ptr<webshell::Window> window() {
  // The shared pointer itself is on the heap and never deleted, so the window too stays alive
  // through process exit.
  static auto* w = new std::shared_ptr<webshell::Window>(std::make_shared<RecordingWindow>(app()));
  return *w;
}

// Keeps the answer to one call. Another thread may settle it while the test waits.
class Responder : public webshell::Responder {
 public:
  void resolve(std::string text) override { set(true, std::move(text)); }
  void reject(std::string text) override { set(false, std::move(text)); }
  // The answered_ flag makes this return at once when the answer came before the wait began. False
  // means the limit passed.
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return answered_; });
  }
  bool ok() {
    std::lock_guard lock(m_);
    return ok_;
  }
  // Both answers and rejections have to be JSON text. Before an answer the text is empty, and
  // parsing it throws.
  json value() {
    std::lock_guard lock(m_);
    return json::parse(text_);
  }
  int count() {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  // A second answer replaces the first, but the count goes on rising, which is how finish()
  // notices a call that was answered twice.
  void set(bool ok, std::string text) {
    std::lock_guard lock(m_);
    ++count_;
    answered_ = true;
    ok_ = ok;
    text_ = std::move(text);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool answered_ = false, ok_ = false;
  int count_ = 0;
  std::string text_;
};

struct Outcome {
  bool ok = false;
  json value;  // the answer, or the rejection text
};

// Starts a call through the dispatcher; the responder settles when the body answers.
inline std::shared_ptr<Responder> start(const std::string& command, json args) {
  // Shared ownership lets the responder be used by the call and by the waiting test, whichever
  // ends first.
  auto responder = std::make_shared<Responder>();
  webshell::Invocation call{command, std::move(args), window(), &app(), responder};
  EXPECT_TRUE(shell::dispatch_command(std::move(call))) << command;
  return responder;
}

// Blocks until the answer is in. After a timeout the count is 0 and value() throws, so the test
// can't go on with an empty outcome.
inline Outcome finish(Responder& r, std::chrono::seconds limit = std::chrono::seconds(120)) {
  EXPECT_TRUE(r.wait(limit)) << "no answer";
  EXPECT_EQ(r.count(), 1);
  return {r.ok(), r.value()};
}

inline Outcome call(const std::string& command, json args) {
  // The temporary shared pointer lives until the end of this statement, so the reference stays
  // valid during the wait.
  return finish(*start(command, std::move(args)));
}

inline std::vector<Event> of_kind(const std::vector<Event>& all, const std::string& name) {
  std::vector<Event> out;
  for (const auto& e : all)
    if (e.name == name) out.push_back(e);
  return out;
}

}  // namespace support
