// Answers travel back as one string: "1" + JSON text for a success, "0" + JSON text for a
// failure; the page script splits them. Replies go through the page queue even from the
// UI thread itself, so an answer never overtakes an event emitted before it.
#include <atomic>
#include <utility>

#include "common/json.h"
#include "webshell/gtk/page_queue.h"
#include "webshell/gtk/shell.h"

namespace webshell::gtk {

std::string failure_json(const std::string& text) { return common::dump_json(common::json(text)); }

namespace {

class BridgeResponder final : public Responder {
 public:
  BridgeResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~BridgeResponder() override {
    if (!done_.load()) settle('0', failure_json("the call ended without an answer"));
  }

  void resolve(std::string json_text) override { settle('1', std::move(json_text)); }
  void reject(std::string json_text) override { settle('0', std::move(json_text)); }

 private:
  void settle(char tag, std::string json_text) {
    if (done_.exchange(true)) return;
    // In place: an answer can be a whole folder's listing.
    std::string text = std::move(json_text);
    text.insert(text.begin(), tag);
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    page_queue().push_task([reply, context, text = std::move(text)]() mutable {
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());
      JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
      std::string().swap(text);  // the script engine holds its own copy now
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> done_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

std::shared_ptr<Responder> make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::make_shared<BridgeResponder>(reply, context);
}

}  // namespace webshell::gtk
