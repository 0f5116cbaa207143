// A window shell of the tests' own for command bodies: records emitted events and
// dialogs, answers dialogs with a chosen result, and makes calls through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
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
  std::string text;  // the payload's JSON text as the shell was given it
};

class RecordingApp : public webshell::App {
 public:
  std::shared_ptr<webshell::Window> get_window(std::string_view) override { return nullptr; }

  webshell::Result<void> emit(const std::string& event, const json& payload) override {
    return record(event, payload, common::dump_json(payload));
  }

  webshell::Result<void> emit_text(const std::string& event, std::string payload_json) override {
    json payload = json::parse(payload_json);
    return record(event, payload, std::move(payload_json));
  }

  webshell::Result<std::vector<std::string>> pick(const webshell::FileDialog& dialog) override {
    std::lock_guard lock(m_);
    dialogs.push_back(dialog);
    return pick_result;
  }

  webshell::Result<void> open_url(const std::string&) override { return {}; }
  [[noreturn]] void exit(int) override { std::abort(); }

  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<Event> events_named(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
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
        std::lock_guard lock(m_);
        seen = events_.size();
      }
      if (done()) return true;
      std::unique_lock lock(m_);
      if (!cv_.wait_until(lock, deadline, [&] { return events_.size() != seen; })) return done();
    }
  }

  // Called after each emitted event has been recorded, on the emitting thread.
  std::function<void(const std::string&, const json&)> on_emit;
  // What the next dialogs answer.
  webshell::Result<std::vector<std::string>> pick_result = std::vector<std::string>{};
  std::vector<webshell::FileDialog> dialogs;

 private:
  webshell::Result<void> record(const std::string& event, const json& payload, std::string text) {
    {
      std::lock_guard lock(m_);
      events_.push_back({event, payload, std::move(text)});
    }
    cv_.notify_all();
    if (on_emit) on_emit(event, payload);
    return {};
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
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
  RecordingApp& app_;
  std::string label_ = "main";
};

// One process-wide shell: reader tasks may outlive a test, so it is never destroyed.
inline RecordingApp& app() {
  static auto* a = new RecordingApp();
  return *a;
}
inline std::shared_ptr<webshell::Window> window() {
  static auto* w = new std::shared_ptr<webshell::Window>(std::make_shared<RecordingWindow>(app()));
  return *w;
}

// Records the one answer of a call, and the pieces that went ahead of it.
class Responder : public webshell::Responder {
 public:
  void resolve(std::string text) override { set(true, std::move(text)); }
  void reject(std::string text) override { set(false, std::move(text)); }
  void send_ahead(std::string piece) override {
    std::lock_guard lock(m_);
    EXPECT_FALSE(answered_) << "a piece after the answer";
    EXPECT_FALSE(piece.empty());
    ahead_.push_back(std::move(piece));
  }
  void resolve_ahead() override {
    std::string all;
    {
      std::lock_guard lock(m_);
      for (const auto& p : ahead_) all += p;
      from_ahead_ = true;
    }
    set(true, std::move(all));
  }
  // The pieces that went ahead, and whether the answer is made of them.
  std::vector<std::string> pieces() {
    std::lock_guard lock(m_);
    return ahead_;
  }
  bool answered_from_pieces() {
    std::lock_guard lock(m_);
    return from_ahead_;
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return answered_; });
  }
  bool ok() {
    std::lock_guard lock(m_);
    return ok_;
  }
  json value() {
    std::lock_guard lock(m_);
    return json::parse(text_);
  }
  int count() {
    std::lock_guard lock(m_);
    return count_;
  }
  std::string text() {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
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
  bool answered_ = false, ok_ = false, from_ahead_ = false;
  std::vector<std::string> ahead_;
  int count_ = 0;
  std::string text_;
};

struct Outcome {
  bool ok = false;
  json value;  // the answer, or the rejection text
  std::string text;  // the answer's JSON text as the responder got it
};

// Starts a call through the dispatcher; the responder settles when the body answers.
// False from the dispatcher (a name it does not take) gives null.
inline std::shared_ptr<Responder> start_payload(const std::string& command, webshell::Payload args) {
  auto responder = std::make_shared<Responder>();
  webshell::Invocation call{command, std::move(args), window(), &app(), responder};
  if (!shell::dispatch_command(std::move(call))) return nullptr;
  return responder;
}

inline std::shared_ptr<Responder> start(const std::string& command, json args) {
  return start_payload(command, std::move(args));
}

inline Outcome finish(Responder& r, std::chrono::seconds limit = std::chrono::seconds(120)) {
  EXPECT_TRUE(r.wait(limit)) << "no answer";
  EXPECT_EQ(r.count(), 1) << "a call must be answered exactly once";
  return {r.ok(), r.value(), r.text()};
}

inline Outcome call_payload(const std::string& command, webshell::Payload args) {
  auto responder = start_payload(command, std::move(args));
  EXPECT_TRUE(responder) << command << " was not taken by the dispatcher";
  if (!responder) return {};
  return finish(*responder);
}

inline Outcome call(const std::string& command, json args) {
  return call_payload(command, std::move(args));
}

inline std::vector<Event> of_kind(const std::vector<Event>& all, const std::string& name) {
  std::vector<Event> out;
  for (const auto& e : all)
    if (e.name == name) out.push_back(e);
  return out;
}

}  // namespace support
