// The GTK 3 + WebKitGTK backend's own types: the application object and its windows.
// Everything here lives on the UI thread unless a method says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/application_context.h"
#include "webshell/api.h"
#include "webshell/gtk/page_queue.h"

namespace webshell::gtk {

// Our pages are served under this scheme from the asset table, never from disk.
inline constexpr const char* kScheme = "radevodad-app";
inline constexpr const char* kOrigin = "radevodad-app://localhost";
inline constexpr const char* kMessageHandler = "shellIpc";

// Events the shell sends to one window's own page.
inline constexpr const char* kDragOverEvent = "shell://drag-over";
inline constexpr const char* kDragLeaveEvent = "shell://drag-leave";
inline constexpr const char* kDragDropEvent = "shell://drag-drop";
inline constexpr const char* kResizeEvent = "shell://resize";

class ShellApp;

struct Listener {
  std::string event;
  uint64_t id = 0;
  uint64_t handler = 0;
};

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(ShellApp& app, config::WindowSettings settings);

  const std::string& label() const override { return settings_.label; }
  App& app() override;
  Result<void> close() override;
  Result<void> destroy() override;
  Result<void> show() override;
  Result<void> set_focus() override;
  Result<void> set_decorations(bool on) override;
  Result<void> set_shadow(bool on) override;

  // Builds the widgets and starts loading the page.
  void create();
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  ShellApp& shell() { return app_; }

  // A close request: the window-event handler may hold it back. True when it went ahead.
  bool request_close();
  // Runs `script` in the page's top frame.
  void evaluate(const std::string& script);
  // Delivers an event to this page's listeners of `event`; `payload_json` is JSON text.
  void deliver(const std::string& event, const std::string& payload_json);
  // Delivers a batch of events in one script evaluation (those this page listens to),
  // keeping the page queue told about the evaluation.
  void deliver_batch(const std::vector<PageEvent>& batch);

  std::vector<Listener>& listeners() { return listeners_; }

  // Window operations of the page's window plugin (UI thread).
  void set_size(int width, int height);
  void set_min_size(std::optional<std::pair<int, int>> size);
  void set_resizable(bool on);
  void center();
  void start_dragging();
  bool resizable() const { return settings_.resizable; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                                 gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                               gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*,
                                    guint info, guint time, gpointer self);

  void window_event(WindowEvent::Kind kind);
  bool own_page() const;
  void open_externally(const std::string& uri);

  ShellApp& app_;
  config::WindowSettings settings_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<Listener> listeners_;
  std::string batch_script_;  // deliver_batch()'s script, its capacity kept
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  std::optional<std::pair<int, int>> requested_size_;
  // The last primary press on the page, which a move drag starts from.
  guint press_button_ = 0;
  guint32 press_time_ = GDK_CURRENT_TIME;
  double press_root_x_ = 0, press_root_y_ = 0;
  // File drags from outside the program.
  bool dragging_files_ = false;
  bool dropping_ = false;
  bool drag_data_requested_ = false;
  int pending_data_ = 0;  // our own requests for the dragged data
  guint leave_timer_ = 0;
  std::vector<std::string> drag_paths_;
  int drag_x_ = 0, drag_y_ = 0;
};

struct Hooks {
  std::function<void(App&)> setup;
  CommandHandler invoke;
  WindowEventHandler window_event;
  SecondInstanceCallback second_instance;
  bool opener = false, dialog = false, fs = false;
};

class ShellApp final : public App {
 public:
  ShellApp(config::ApplicationContext context, Hooks hooks);

  // App, callable from any thread.
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<void> emit(const std::string& event, const json& payload) override;
  Result<void> emit_text(const std::string& event, std::string payload_json) override;
  Result<void> emit_row(const std::string& event, const std::shared_ptr<const RowShape>& shape,
                        std::string row_json) override;
  Result<std::vector<std::string>> pick(const FileDialog& dialog) override;
  Result<void> open_url(const std::string& url) override;
  [[noreturn]] void exit(int status) override;

  // Backend, UI thread.
  const config::ApplicationContext& context() const { return context_; }
  const Hooks& hooks() const { return hooks_; }
  const std::string& token() const { return token_; }
  const std::string& bridge_script() const { return bridge_script_; }
  WebKitWebContext* web_context() const { return web_context_; }
  WebKitSettings* web_settings() const { return settings_; }
  bool automation() const { return automation_; }
  GtkApplication* gtk_app() const { return gtk_app_; }
  void set_gtk_app(GtkApplication* app) { gtk_app_ = app; }

  void init_web_context();
  void create_windows();
  std::shared_ptr<ShellWindow> find(std::string_view label) const;
  std::shared_ptr<ShellWindow> find(WebKitWebView* view) const;
  void forget(ShellWindow& window);

  // Hands something to the program: at once, or after the modal dialog that is open
  // (and after what was held back before it), so nothing reaches the program re-entrantly.
  void deliver(std::function<void()> to_program);
  // A modal dialog spins a nested loop between these two.
  void begin_modal() { ++modal_depth_; }
  void end_modal();

  // One page call, as the bridge received it.
  void handle_message(ShellWindow& window, std::string message, std::shared_ptr<Responder> responder);
  void notify(ShellWindow& window, WindowEvent::Kind kind);
  // A close request; true when the handler let it go ahead.
  bool close_requested(ShellWindow& window);
  void second_instance(std::vector<std::string> args, std::string cwd);

  uint64_t next_event_id() { return ++last_event_id_; }

 private:
  void deliver_events(const std::vector<PageEvent>& batch);
  void route(ShellWindow& window, std::string command, Payload payload,
             const std::shared_ptr<Responder>& responder);
  void on_automation_started(WebKitAutomationSession* session);

  config::ApplicationContext context_;
  Hooks hooks_;
  std::string token_;
  std::string bridge_script_;
  bool automation_ = false;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::shared_ptr<ShellWindow>> windows_;  // in creation order
  mutable std::mutex windows_mutex_;                   // get_window runs on any thread
  int modal_depth_ = 0;
  int backlog_ = 0;
  std::deque<std::function<void()>> held_;
  uint64_t last_event_id_ = 0;
};

// The answerer of one page call from `view`. Settles once; thread-safe.
std::shared_ptr<Responder> make_responder(WebKitScriptMessageReply* reply, WebKitWebView* view);

// Serialized failure value: the JSON string of `text`.
std::string failure_json(const std::string& text);

}  // namespace webshell::gtk
