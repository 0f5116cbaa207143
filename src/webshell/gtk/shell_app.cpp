/*
 * Sets up the web context shared by the GTK windows, opens the configured windows, and carries
 * calls and events between their pages and the program's hooks. A page's message is parsed against
 * the token, passed through deliver() and routed to a plugin command or to the invoke hook. Events
 * travel the other way through the page queue, whose sink hands each batch to the windows. While a
 * modal dialog is open, work for the program is held, then released through the event loop.
 * init_web_context() must run before create_windows(), because a window's view is built on its
 * context and settings.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/paths.h"
#include "webshell/gtk/asset_scheme.h"
#include "webshell/gtk/bridge_script.h"
#include "webshell/gtk/downloads.h"
#include "webshell/gtk/file_dialog.h"
#include "webshell/gtk/main_queue.h"
#include "webshell/gtk/page_queue.h"
#include "webshell/gtk/plugins.h"
#include "webshell/gtk/shell.h"
#include "webshell/ipc_message.h"
#include "webshell/row_events.h"

namespace webshell::gtk {

namespace {

// The per-user folder for the web views' data (local storage among it): kept across
// restarts and private to the user. Without an XDG folder or a home folder, a folder
// inside the user's private temporary folder; nothing when even that cannot be had.
std::optional<std::string> private_folder(const char* xdg_variable, const char* home_relative,
                                          const char* temp_name) {
  std::string dir;
  // A relative value is passed over, as the XDG rules ask: /data gives /data/radevodad-mbox, while
  // plain "data" falls through to the home folder.
  if (auto v = platform::env(xdg_variable); v && !v->empty() && (*v)[0] == '/') {
    dir = *v + "/radevodad-mbox";
  } else if (auto home = platform::profile_dir()) {
    dir = (*home / home_relative).string() + "/radevodad-mbox";
  } else {
    auto temp = platform::private_system_temp_dir();
    if (!temp) {
      std::fprintf(stderr, "window shell: no private folder for the web views' data: %s\n",
                   temp.error().c_str());
      return std::nullopt;
    }
    dir = (*temp / temp_name).string();
  }
  // The mode given here applies only to folders this call creates. The chmod after it also narrows
  // a folder that was already there with wider access.
  g_mkdir_with_parents(dir.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

// The token goes both into the script given to the pages and, later, into parse_call(), so both
// sides must use this one value. The sink keeps a plain pointer to this object, which must
// therefore outlive the queue's use of it.
ShellApp::ShellApp(config::ApplicationContext context, Hooks hooks)
    : context_(std::move(context)), hooks_(std::move(hooks)), token_(ipc::make_token()) {
  bridge_script_ = gtk::bridge_script(token_);
  const char* automation = std::getenv("RADEVODAD_AUTOMATION");
  automation_ = automation && std::string_view(automation) == "1";
  page_queue().set_sink([this](const std::vector<PageEvent>& batch) { deliver_events(batch); });
}

void ShellApp::init_web_context() {
  const auto data = private_folder("XDG_DATA_HOME", ".local/share", "web-data");
  const auto cache = private_folder("XDG_CACHE_HOME", ".cache", "web-cache");
  // Without a private folder the views keep their data in memory only, never in a
  // folder that other users can reach.
  WebKitWebsiteDataManager* manager =
      data && cache ? webkit_website_data_manager_new("base-data-directory", data->c_str(),
                                                      "base-cache-directory", cache->c_str(), nullptr)
                    : webkit_website_data_manager_new_ephemeral();
  // The context takes its own reference to the manager, so the one held here is dropped right
  // after. Both folders are needed for stored data: if just one is missing, the views still go to
  // the in-memory manager.
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  register_asset_scheme(web_context_, context_.assets ? *context_.assets : config::AssetTable::embedded());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Pages under our own scheme would otherwise not count as a secure context, which some web
  // features demand, nor could the scheme be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  watch_downloads(web_context_, *this);

  settings_ = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       static_cast<ShellApp*>(self)->on_automation_started(session);
                     }),
                     this);
  }
}

// Runs when a WebDriver client opens a session, which can happen only if automation was allowed on
// the context. It names the application to the client and supplies the view the session will
// drive.
void ShellApp::on_automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "radevodad-mbox");
  const auto& v = context_.package_info.version;
  webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // A session's new browsing context is the main window's view; both views are
  // controlled by automation, so the splash shows up as a second window handle.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     auto* app = static_cast<ShellApp*>(self);
                     // The main window is preferred, then the first live one in the list, and null
                     // when there is none. find() has released the mutex by the time it is locked
                     // again below.
                     if (auto main = app->find("main"); main && main->alive()) return main->view();
                     std::lock_guard lock(app->windows_mutex_);
                     for (auto& w : app->windows_)
                       if (w->alive()) return w->view();
                     return nullptr;
                   }),
                   this);
}

// Windows whose settings say not to create them are skipped. The others are created in the order
// of the configuration.
void ShellApp::create_windows() {
  for (const config::WindowSettings& settings : context_.config.windows) {
    if (!settings.create) continue;
    auto window = std::make_shared<ShellWindow>(*this, settings);
    {
      // The window is listed before create() so that handlers running during creation can already
      // find it. The lock ends with this block, because such a handler may call find(), which
      // takes the same mutex.
      std::lock_guard lock(windows_mutex_);
      windows_.push_back(window);
    }
    window->create();
  }
}

std::shared_ptr<ShellWindow> ShellApp::find(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::shared_ptr<ShellWindow> ShellApp::find(WebKitWebView* view) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->view() == view) return w;
  return nullptr;
}

// Removes the list's reference, which may be the last one. A caller that still uses the window
// afterwards has to hold its own, as ShellWindow::on_destroy() does.
void ShellApp::forget(ShellWindow& window) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
}

std::shared_ptr<Window> ShellApp::get_window(std::string_view label) { return find(label); }

Result<void> ShellApp::emit(const std::string& event, const json& payload) {
  // Serialized here, so the UI thread only hands the text to the pages.
  return emit_text(event, common::dump_json(payload));
}

Result<void> ShellApp::emit_text(const std::string& event, std::string payload_json) {
  // Worked out before the text is moved away on the next line. In a script literal a "__proto__"
  // key sets the object's prototype instead of making a property, so such a payload travels as a
  // string.
  const bool as_text = holds_proto_key(payload_json);
  if (!page_queue().push_event(PageEvent{event, std::move(payload_json), nullptr, as_text}))
    return common::fail("the window shell has stopped");
  return {};
}

// Queues only the row's text together with its shape, so that a run of rows can share what the
// shape holds. The shape is read here and must not be null.
Result<void> ShellApp::emit_row(const std::string& event, const std::shared_ptr<const RowShape>& shape,
                              std::string row_json) {
  // A prototype key among the values: sent whole, as text.
  if (holds_proto_key(row_json) || holds_proto_key(shape->base))
    return App::emit_row(event, shape, std::move(row_json));
  if (!page_queue().push_event(PageEvent{event, std::move(row_json), shape}))
    return common::fail("the window shell has stopped");
  return {};
}

// Works on a copy of the list, so the mutex is not held while the pages are served, and the copied
// references keep each window object in existence until its batch is delivered. A window destroyed
// in between has no view and ignores the batch.
void ShellApp::deliver_events(const std::vector<PageEvent>& batch) {
  std::vector<std::shared_ptr<ShellWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows = windows_;
  }
  for (auto& w : windows) w->deliver_batch(batch);
}

Result<std::vector<std::string>> ShellApp::pick(const FileDialog& dialog) {
  return run_on_main([&]() -> Result<std::vector<std::string>> {
    ChooserOptions options;
    options.title = dialog.title;
    options.filters = dialog.filters;
    options.directory = dialog.directory;
    options.multiple = dialog.multiple;
    // Looked up again by label, so a parent that has gone since the request simply leaves the
    // dialog without one. This reference keeps the window object alive while the chooser uses the
    // plain pointer in the options.
    std::shared_ptr<ShellWindow> parent;
    if (dialog.parent) parent = find(dialog.parent->label());
    options.parent = parent.get();
    return run_file_chooser(*this, options);
  });
}

Result<void> ShellApp::open_url(const std::string& url) {
  // Commands call this from workers; GIO's launching belongs to the UI thread like the rest.
  return run_on_main([&url]() -> Result<void> {
    GError* error = nullptr;
    // The system's default handler for the address's kind; no shell is involved.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      // The message belongs to the GError, so it is copied before the error is freed.
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return common::fail(text);
    }
    return {};
  });
}

// _exit() skips exit handlers, static destructors and the flushing of stdio, so buffered output is
// written out first.
void ShellApp::exit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// Runs a task for the program at once, or holds it while a modal dialog is open or earlier held
// tasks are still waiting their turn. Exceptions stop here, since the callers are often GTK
// callbacks written in C, through which they must not pass.
void ShellApp::deliver(std::function<void()> to_program) {
  if (modal_depth_ > 0 || backlog_ > 0) {
    held_.push_back(std::move(to_program));
    // No dialog is open, only a backlog, so the task is posted straight away behind it. With two
    // tasks waiting, this one becomes the third and backlog_ goes from 2 to 3.
    if (modal_depth_ == 0) end_modal();
    return;
  }
  try {
    to_program();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window shell: a handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "window shell: a handler failed\n");
  }
}

// Closes one level of nesting: from depth 2 it only goes down to 1 and releases nothing. deliver()
// also calls it at depth 0, just to post what is held.
void ShellApp::end_modal() {
  if (modal_depth_ > 0) --modal_depth_;
  if (modal_depth_ > 0) return;
  // What was held back goes out in order, each after the command that is running now.
  while (!held_.empty()) {
    auto task = std::move(held_.front());
    held_.pop_front();
    ++backlog_;
    post_to_main([this, task = std::move(task)]() mutable {
      --backlog_;
      // Another dialog may have opened between the posting and this turn, in which case the task
      // goes back to waiting.
      if (modal_depth_ > 0) {
        held_.push_back(std::move(task));
        return;
      }
      // With three tasks posted, the first finds 2 left, sets the count to 0 so that deliver()
      // runs it, then adds the 2 back. It adds rather than assigns, because the task may have
      // changed the count itself.
      const int saved = backlog_;
      backlog_ = 0;  // this one's turn: it runs now, not behind itself
      deliver(std::move(task));
      backlog_ += saved;
    });
  }
}

void ShellApp::handle_message(ShellWindow& window, std::string message,
                              std::shared_ptr<Responder> responder) {
  auto call = ipc::parse_call(message, token_);
  // The raw text can be large and is not needed once parsed, so it is released before the command
  // waits or runs. The parsed call must not point into it.
  message.clear();
  message.shrink_to_fit();
  if (!call) {
    responder->reject(failure_json(call.error()));
    return;
  }
  // A weak reference, so a waiting command does not keep a closed window alive. If the window is
  // gone when its turn comes, the page's call is rejected instead of run.
  std::weak_ptr<ShellWindow> weak = window.shared_from_this();
  // std::function accepts only copyable closures; the shared pointer makes this one copyable
  // whatever the call contains.
  deliver([this, weak, call = std::make_shared<ipc::Call>(std::move(*call)), responder] {
    auto w = weak.lock();
    if (!w || !w->alive()) {
      responder->reject(failure_json("the window has been destroyed"));
      return;
    }
    route(*w, std::move(call->command), std::move(call->payload), responder);
  });
}

// Names starting with "plugin:" must pass the capability check and are then run by the shell
// itself; the rest go to the program. A refused, unknown or throwing command is answered with a
// rejection, so the page's promise does not stay open.
void ShellApp::route(ShellWindow& window, std::string command, Payload payload,
                     const std::shared_ptr<Responder>& responder) {
  try {
    if (command.rfind("plugin:", 0) == 0) {
      // Only the top frame of our own pages reaches this point.
      if (!context_.capability.allows(command, window.label(), true)) {
        responder->reject(failure_json("Command " + command + " not allowed by ACL"));
        return;
      }
      if (!run_plugin_command(*this, window, command, payload, *responder))
        responder->reject(failure_json("Command " + command + " not found"));
      return;
    }
    bool taken = false;
    if (hooks_.invoke) {
      // The command is copied and not moved, because the rejections below still name it. A hook
      // that returns true has taken over the duty to answer.
      Invocation call{command, std::move(payload), window.shared_from_this(), this, responder};
      taken = hooks_.invoke(std::move(call));
    }
    if (!taken) responder->reject(failure_json("Command " + command + " not found"));
  } catch (const std::exception& e) {
    responder->reject(failure_json("Command " + command + " failed: " + e.what()));
  } catch (...) {
    responder->reject(failure_json("Command " + command + " failed"));
  }
}

void ShellApp::notify(ShellWindow& window, WindowEvent::Kind kind) {
  if (!hooks_.window_event) return;
  // A strong reference, unlike the one for commands: the Destroyed event is sent after the window
  // has left the list, and may be all that keeps the object alive until the hook has run.
  auto self = window.shared_from_this();
  deliver([this, self, kind] {
    WindowEvent event(kind);
    hooks_.window_event(*self, event);
  });
}

// Returns true when the caller may destroy the window now. The hook is called directly and not
// through deliver(), because its answer is needed before this returns.
bool ShellApp::close_requested(ShellWindow& window) {
  if (modal_depth_ > 0 || backlog_ > 0) {
    // Held back until the dialog is gone; then asked again as if it had just come.
    std::weak_ptr<ShellWindow> weak = window.shared_from_this();
    // By then the caller has long been told no, so this task destroys the window itself if the
    // second answer is yes. When it runs, both counters are 0, so request_close() reaches the hook
    // instead of being held again.
    deliver([weak] {
      if (auto w = weak.lock(); w && w->alive())
        if (w->request_close()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
    });
    return false;
  }
  if (!hooks_.window_event) return true;
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  // A handler that throws a standard exception does not block the close, unless it had already
  // prevented it on the event.
  try {
    hooks_.window_event(window, event);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window shell: the window-event handler failed: %s\n", e.what());
  }
  return !event.close_prevented();
}

void ShellApp::second_instance(std::vector<std::string> args, std::string cwd) {
  if (!hooks_.second_instance) return;
  deliver([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
    hooks_.second_instance(*this, std::move(args), std::move(cwd));
  });
}

}  // namespace webshell::gtk
