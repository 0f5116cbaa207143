#include "webshell/gtk/script_context.h"

#include <memory>
#include <utility>

namespace webshell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// UI thread only. Held while fresh, as the context object ends with WebKit's last value
// of it otherwise; let go soon after, as WebKit lets go of it.
struct Latest {
  JSCContext* context = nullptr;
  Clock::time_point seen;
  guint timer = 0;
};

Latest& latest() {
  static Latest* l = new Latest;  // never destroyed: callbacks may run while the process exits
  return *l;
}

void drop_stale() {
  Latest& l = latest();
  if (l.context && Clock::now() - l.seen >= kFreshContext) {
    g_object_unref(l.context);
    l.context = nullptr;
  }
}

gboolean on_timer(gpointer) {
  Latest& l = latest();
  l.timer = 0;
  drop_stale();
  if (l.context) l.timer = g_timeout_add_seconds(1, on_timer, nullptr);
  return G_SOURCE_REMOVE;
}

// WebKit's current context (a new reference), or nullptr when no value of WebKit's has
// been seen within kFreshContext.
JSCContext* fresh_webkit_context() {
  drop_stale();
  Latest& l = latest();
  return l.context ? JSC_CONTEXT(g_object_ref(l.context)) : nullptr;
}

}  // namespace

void note_webkit_value(JSCValue* value) {
  if (!value) return;
  JSCContext* context = jsc_value_get_context(value);
  if (!context) return;
  Latest& l = latest();
  if (l.context != context) {
    g_object_ref(context);
    if (l.context) g_object_unref(l.context);
    l.context = context;
  }
  l.seen = Clock::now();
  if (!l.timer) l.timer = g_timeout_add_seconds(1, on_timer, nullptr);
}

void with_webkit_context(WebKitWebView* view, std::function<void(JSCContext*)> use) {
  if (JSCContext* context = fresh_webkit_context()) {
    use(context);
    g_object_unref(context);
    return;
  }
  if (!view) {
    use(nullptr);
    return;
  }
  // The result of any evaluation is made in WebKit's context of the moment.
  g_object_ref(view);
  webkit_web_view_evaluate_javascript(
      view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(JSCContext*)>> use(static_cast<std::function<void(JSCContext*)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) g_error_free(error);
        note_webkit_value(value);
        (*use)(value ? jsc_value_get_context(value) : nullptr);
        if (value) g_object_unref(value);
        g_object_unref(source);
      },
      new std::function<void(JSCContext*)>(std::move(use)));
}

}  // namespace webshell::gtk
