// Answers travel back as one string: "1" + JSON text for a success, "0" + JSON text for a
// failure; the page script splits them. A large success goes ahead in pieces, one script
// evaluation each and the next only once the page has taken the last, and the answer
// itself is then "2" + the key the pieces were filed under: the program never holds more
// than the text and one piece, where a single reply would need several copies of it at
// once. Replies go through the page queue even from the UI thread itself, so an answer
// never overtakes an event emitted before it.
#include <atomic>
#include <memory>
#include <utility>

#include "common/json.h"
#include "webshell/gtk/page_queue.h"
#include "webshell/gtk/shell.h"

namespace webshell::gtk {

std::string failure_json(const std::string& text) { return common::dump_json(common::json(text)); }

namespace {

constexpr size_t kPieceBytes = 1 << 20;

void return_text(WebKitScriptMessageReply* reply, JSCContext* context, std::string& text) {
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  std::string().swap(text);  // the script engine holds its own copy now
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

// One large answer on its way to the page, piece by piece (UI thread).
struct PieceSender {
  WebKitWebView* view;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;  // JSON text
  std::string key;
  size_t pos = 0;

  static void next(std::unique_ptr<PieceSender> s) {
    if (s->pos >= s->text.size()) {
      std::string answer = "2" + s->key;
      std::string().swap(s->text);
      return_text(s->reply, s->context, answer);
      g_object_unref(s->view);
      return;
    }
    size_t end = std::min(s->pos + kPieceBytes, s->text.size());
    // Whole characters only: each piece is a script of its own.
    while (end < s->text.size() && end > s->pos + 1 &&
           (static_cast<unsigned char>(s->text[end]) & 0xC0) == 0x80)
      --end;
    // JSON text as a script string literal: it holds no raw line breaks, so quotes and
    // backslashes are all that need escaping.
    std::string script = "window.__SHELL__&&window.__SHELL__.__piece(\"" + s->key + "\",\"";
    script.reserve(script.size() + (end - s->pos) * 11 / 10 + 8);
    for (size_t i = s->pos; i < end; ++i) {
      const char c = s->text[i];
      if (c == '"' || c == '\\') script += '\\';
      script += c;
    }
    script += "\");";
    s->pos = end;
    WebKitWebView* view = s->view;
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          next(std::unique_ptr<PieceSender>(static_cast<PieceSender*>(data)));
        },
        s.release());
  }
};

std::atomic<uint64_t> next_key{0};

class BridgeResponder final : public Responder {
 public:
  BridgeResponder(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}

  ~BridgeResponder() override {
    if (!done_.load()) settle('0', failure_json("the call ended without an answer"));
  }

  void resolve(std::string json_text) override { settle('1', std::move(json_text)); }
  void reject(std::string json_text) override { settle('0', std::move(json_text)); }

 private:
  void settle(char tag, std::string json_text) {
    if (done_.exchange(true)) return;
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    WebKitWebView* view = std::exchange(view_, nullptr);
    if (tag == '1' && json_text.size() > kPieceBytes) {
      auto sender = std::make_unique<PieceSender>(
          PieceSender{view, reply, context, std::move(json_text), std::to_string(++next_key)});
      page_queue().push_task([s = sender.release()] { PieceSender::next(std::unique_ptr<PieceSender>(s)); });
      return;
    }
    // In place: no second copy of the text.
    std::string text = std::move(json_text);
    text.insert(text.begin(), tag);
    page_queue().push_task([reply, context, view, text = std::move(text)]() mutable {
      return_text(reply, context, text);
      g_object_unref(view);
    });
  }

  std::atomic<bool> done_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  WebKitWebView* view_;
};

}  // namespace

std::shared_ptr<Responder> make_responder(WebKitScriptMessageReply* reply, JSCContext* context,
                                          WebKitWebView* view) {
  return std::make_shared<BridgeResponder>(reply, context, view);
}

}  // namespace webshell::gtk
