// Answers travel back as one string: "1" + JSON text for a success, "0" + JSON text for a
// failure; the page script splits them. A large success goes ahead in pieces, one script
// evaluation each and the next only once the page has taken the last, and the answer
// itself is then "2" + the key the pieces were filed under: the program never holds more
// than the text and one piece, where a single reply would need several copies of it at
// once. A command may also send its answer ahead while it still runs (send_ahead); an
// answer that replaces such pieces starts with "3" + their key + a line feed, and the
// page drops them before it reads the rest. Replies go through the page queue even from
// the UI thread itself, so an answer never overtakes an event emitted before it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/json.h"
#include "webshell/gtk/main_queue.h"
#include "webshell/gtk/page_queue.h"
#include "webshell/gtk/script_context.h"
#include "webshell/gtk/shell.h"

namespace webshell::gtk {

std::string failure_json(const std::string& text) { return common::dump_json(common::json(text)); }

namespace {

constexpr size_t kPieceBytes = 1 << 20;

// JSON text as a script string literal: it holds no raw line breaks, so quotes and
// backslashes are all that need escaping. A plain call of one JSON argument, which the
// script engine reads with its JSON reader instead of compiling it.
std::string piece_script(const std::string& key, std::string_view text) {
  std::string script = "window.__SHELL__.__piece([\"" + key + "\",\"";
  script.reserve(script.size() + text.size() * 11 / 10 + 8);
  for (const char c : text) {
    if (c == '"' || c == '\\') script += '\\';
    script += c;
  }
  script += "\"]);";
  return script;
}

// The value is made in WebKit's current script context (script_context.h). Should that
// take an evaluation of its own, the page queue waits for it, so that no event pushed
// after this answer overtakes it.
void return_text(WebKitWebView* view, WebKitScriptMessageReply* reply, std::string text) {
  auto answer = [reply, text = std::move(text)](JSCContext* context) mutable {
    if (context) {
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());
      JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
      std::string().swap(text);  // the script engine holds its own copy now
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    // Without a context the page has gone; WebKit answers the call with undefined itself.
    webkit_script_message_reply_unref(reply);
  };
  page_queue().hold();
  with_webkit_context(view, [answer = std::move(answer)](JSCContext* context) mutable {
    answer(context);
    page_queue().release();
  });
}

// One large answer on its way to the page, piece by piece (UI thread).
struct PieceSender {
  WebKitWebView* view;
  WebKitScriptMessageReply* reply;
  std::string text;  // JSON text
  std::string key;
  std::string prefix;  // put before the answer: the pieces that this answer replaces
  size_t pos = 0;

  static void next(std::unique_ptr<PieceSender> s) {
    if (s->pos >= s->text.size()) {
      std::string answer = s->prefix + "2" + s->key;
      std::string().swap(s->text);
      return_text(s->view, s->reply, std::move(answer));
      g_object_unref(s->view);
      return;
    }
    size_t end = std::min(s->pos + kPieceBytes, s->text.size());
    // Whole characters only: each piece is a script of its own.
    while (end < s->text.size() && end > s->pos + 1 &&
           (static_cast<unsigned char>(s->text[end]) & 0xC0) == 0x80)
      --end;
    std::string script = piece_script(s->key, std::string_view(s->text).substr(s->pos, end - s->pos));
    s->pos = end;
    WebKitWebView* view = s->view;
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          note_webkit_value(value);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          next(std::unique_ptr<PieceSender>(static_cast<PieceSender*>(data)));
        },
        s.release());
  }
};

std::atomic<uint64_t> next_key{0};

// Text sent ahead whose evaluation has not ended, beyond which the sender waits.
constexpr size_t kMaxAheadBytes = 4 * kPieceBytes;

// The pieces a command sends ahead of its answer, under one key.
struct Ahead {
  explicit Ahead(std::string k) : key(std::move(k)) {}
  const std::string key;
  std::mutex mutex;
  std::condition_variable room;
  size_t waiting_bytes = 0;    // handed over, evaluation not ended
  std::function<void()> then;  // the answer, once every piece is in the page

  // Blocks a thread other than the UI thread while too much is on its way.
  void wait_for_room() {
    if (on_main_thread()) return;
    std::unique_lock lock(mutex);
    // Polled as well: once the event loop has ended nothing would wake this thread.
    while (waiting_bytes >= kMaxAheadBytes && main_queue_open())
      room.wait_for(lock, std::chrono::milliseconds(200));
  }
  void add(size_t bytes) {
    std::lock_guard lock(mutex);
    waiting_bytes += bytes;
  }
  // UI thread.
  void ended(size_t bytes) {
    std::function<void()> run;
    {
      std::lock_guard lock(mutex);
      waiting_bytes -= std::min(bytes, waiting_bytes);
      if (waiting_bytes == 0 && then) run = std::exchange(then, nullptr);
    }
    room.notify_all();
    if (run) run();
  }
  // UI thread: runs `task` once every piece has been evaluated, so that no piece lands
  // in the page after the answer that reads or drops them.
  void when_in(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (waiting_bytes > 0) {
        then = std::move(task);
        return;
      }
    }
    task();
  }
};

struct PieceInFlight {
  std::shared_ptr<Ahead> ahead;
  size_t bytes;
};

class BridgeResponder final : public Responder {
 public:
  BridgeResponder(WebKitScriptMessageReply* reply, WebKitWebView* view)
      : reply_(webkit_script_message_reply_ref(reply)),
        view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}

  ~BridgeResponder() override {
    if (!done_.load()) settle('0', failure_json("the call ended without an answer"));
  }

  void resolve(std::string json_text) override { settle('1', std::move(json_text)); }
  void reject(std::string json_text) override { settle('0', std::move(json_text)); }

  void send_ahead(std::string piece) override {
    if (piece.empty()) return;
    std::shared_ptr<Ahead> ahead;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (done_.load() || !view_) return;
      if (!ahead_) ahead_ = std::make_shared<Ahead>(std::to_string(++next_key));
      ahead = ahead_;
      view = WEBKIT_WEB_VIEW(g_object_ref(view_));
    }
    ahead->wait_for_room();
    const size_t bytes = piece.size();
    std::string script = piece_script(ahead->key, piece);
    std::string().swap(piece);
    ahead->add(bytes);
    // Once the event loop has ended the task is dropped, and the view left to the process's end.
    page_queue().push_task([ahead, view, bytes, script = std::move(script)] {
      webkit_web_view_evaluate_javascript(
          view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PieceInFlight> piece(static_cast<PieceInFlight*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            note_webkit_value(value);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            g_object_unref(source);
            piece->ahead->ended(piece->bytes);
          },
          new PieceInFlight{ahead, bytes});
    });
  }

  void resolve_ahead() override {
    std::shared_ptr<Ahead> ahead;
    {
      std::lock_guard lock(mutex_);
      ahead = ahead_;
    }
    if (!ahead) {
      settle('1', "null");
      return;
    }
    if (done_.exchange(true)) return;
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    WebKitWebView* view = std::exchange(view_, nullptr);
    page_queue().push_task([ahead, reply, view] {
      ahead->when_in([key = ahead->key, reply, view] {
        return_text(view, reply, "2" + key);
        g_object_unref(view);
      });
    });
  }

 private:
  void settle(char tag, std::string json_text) {
    if (done_.exchange(true)) return;
    std::shared_ptr<Ahead> ahead;
    {
      std::lock_guard lock(mutex_);
      ahead = ahead_;
    }
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    WebKitWebView* view = std::exchange(view_, nullptr);
    // This answer replaces what went ahead: the page drops those pieces first.
    std::string prefix = ahead ? "3" + ahead->key + "\n" : std::string();
    std::function<void()> task;
    if (tag == '1' && json_text.size() > kPieceBytes) {
      auto* sender = new PieceSender{view, reply, std::move(json_text), std::to_string(++next_key),
                                     std::move(prefix)};
      task = [sender] { PieceSender::next(std::unique_ptr<PieceSender>(sender)); };
    } else {
      // In place: no second copy of the text.
      std::string text = std::move(json_text);
      text.insert(0, prefix + tag);
      task = [reply, view, text = std::move(text)]() mutable {
        return_text(view, reply, std::move(text));
        g_object_unref(view);
      };
    }
    if (ahead)
      page_queue().push_task([ahead, task = std::move(task)]() mutable { ahead->when_in(std::move(task)); });
    else
      page_queue().push_task(std::move(task));
  }

  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::shared_ptr<Ahead> ahead_;  // set once a piece went ahead
  WebKitScriptMessageReply* reply_;
  WebKitWebView* view_;
};

}  // namespace

std::shared_ptr<Responder> make_responder(WebKitScriptMessageReply* reply, WebKitWebView* view) {
  return std::make_shared<BridgeResponder>(reply, view);
}

}  // namespace webshell::gtk
