/*
 * Builds one GTK window around a WebKit view and translates between the two sides: GTK and WebKit
 * signals become events for the page and the program, and the program's calls become GTK
 * operations. Methods usable from any thread hop to the UI thread first; the others, such as
 * set_size() and the signal handlers, run there already. Script messages are checked for their
 * page and handed to the app, while events go to the page as small scripts addressed to its
 * registered listeners. create() must come first, and on_destroy() clears the window and view
 * pointers that later calls test.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/json.h"
#include "webshell/gtk/main_queue.h"
#include "webshell/gtk/script_context.h"
#include "webshell/gtk/shell.h"
#include "webshell/ipc_message.h"
#include "webshell/row_events.h"

namespace webshell::gtk {

namespace {

using common::json;

// Joins the page's path to the origin with exactly one added slash where it has none: "index.html"
// and "/index.html" give the same address, and an empty path gives the origin's root.
std::string page_uri(const std::string& url) {
  std::string uri = kOrigin;
  if (url.empty() || url[0] != '/') uri += '/';
  uri += url;
  return uri;
}

void add_transparent_style(GtkWidget* window) {
  // Loaded once per process, as a function-local static, and attached to the whole screen. Later
  // windows need only the style class, which keeps the rule from touching windows that are not
  // transparent.
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "window.shell-transparent { background-color: transparent; }", -1,
                                    nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return p;
  }();
  (void)provider;
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "shell-transparent");
}

// Returns a new reference that the caller must release, or null when the icon is not 16 by 16 or
// is wholly transparent. The window is then left without an icon of its own.
GdkPixbuf* icon_pixbuf(const config::WindowIcon& icon) {
  bool any = false;
  // Bytes 3, 7, 11 and so on are the alpha values of the RGBA pixels; one that is not zero is
  // enough to make the icon visible.
  for (size_t i = 3; i < icon.rgba.size(); i += 4) any = any || icon.rgba[i] != 0;
  if (!any || icon.width != 16 || icon.height != 16) return nullptr;
  // g_bytes_new() copies the pixels and the pixbuf keeps its own reference to the copy, so neither
  // depends on the configuration afterwards. A row is 16 × 4 = 64 bytes long.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

bool has_target(GdkDragContext* context, GdkAtom target) {
  // The list belongs to the drag context and is not freed here. Its entries are atoms stored as
  // pointers, hence the conversion.
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == target) return true;
  return false;
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

json drop_payload(const std::vector<std::string>& paths, int x, int y) {
  json payload = json::object();
  payload["paths"] = paths;
  payload["position"] = {{"x", x}, {"y", y}};
  return payload;
}

}  // namespace

// Makes no widget yet. The handlers need shared_from_this(), which works only once a shared
// pointer owns the object, so the GTK side waits for create().
ShellWindow::ShellWindow(ShellApp& app, config::WindowSettings settings)
    : app_(app), settings_(std::move(settings)) {}

App& ShellWindow::app() { return app_; }

// Builds the window, the script bridge and the view, then connects the signals, and only after
// that loads the page, so that no early signal or message is missed. Must run on the UI thread.
void ShellWindow::create() {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(widget);
  // A size of zero or less means the default of 800 by 600. Fractions are rounded to the nearest
  // pixel, so 799.6 becomes 800.
  const int width = settings_.width > 0 ? static_cast<int>(std::lround(settings_.width)) : 800;
  const int height = settings_.height > 0 ? static_cast<int>(std::lround(settings_.height)) : 600;
  gtk_window_set_title(window_, settings_.title.c_str());
  gtk_window_set_default_size(window_, width, height);
  gtk_window_set_resizable(window_, settings_.resizable);
  gtk_window_set_decorated(window_, settings_.decorations);
  gtk_window_set_deletable(window_, settings_.closable);
  gtk_window_set_keep_above(window_, settings_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, settings_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, settings_.skip_taskbar);
  gtk_window_set_accept_focus(window_, settings_.focusable);
  // A window that cannot take focus must not ask for it when it appears, whatever the focus
  // setting says.
  gtk_window_set_focus_on_map(window_, settings_.focus && settings_.focusable);
  if (settings_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = icon_pixbuf(app_.context().default_window_icon)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  // The visual has to be chosen before the window is realized. Where the screen offers no visual
  // with alpha, the window keeps its ordinary one.
  if (settings_.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    add_transparent_style(widget);
  }

  // This reference is the window's own, beside the one the view takes, and is released in
  // on_destroy().
  content_ = webkit_user_content_manager_new();
  // Runs before the page's own scripts, so they find the bridge ready from their first line.
  // Frames inside the page do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      app_.bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  // Connected before the handler is registered below, so no message can arrive while nobody is
  // listening.
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler,
                                                                          nullptr);

  // The context, the content manager and the automation flag can be set only while the object is
  // being constructed, so they are passed here and not through setters later.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                       "user-content-manager", content_, "settings",
                                       app_.web_settings(), "is-controlled-by-automation",
                                       app_.automation() ? TRUE : FALSE, nullptr));
  // The view paints its own background over the window's, so a transparent window needs this one
  // cleared as well.
  if (settings_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  GtkWidget* view = GTK_WIDGET(view_);
  // GTK sizes a fixed window by what its content asks for and not by the default size, so the view
  // has to request the size itself.
  if (!settings_.resizable) gtk_widget_set_size_request(view, width, height);

  // The handlers receive a plain pointer to this object. on_destroy() disconnects them, so none is
  // called with a pointer to a window that has gone.
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  // No page of ours offers the web view's own menu (Reload, Inspect): the splash runs no
  // script that could cancel it.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  if (settings_.drag_drop_enabled) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  } else {
    // The view registers itself as a drop target; removing that makes it refuse drags altogether
    // instead of handling them in WebKit's way.
    gtk_drag_dest_unset(view);
  }

  gtk_container_add(GTK_CONTAINER(widget), view);
  // Showing the window later does not show its children, so the view is made visible on its own.
  gtk_widget_show(view);
  if (app_.gtk_app()) gtk_application_add_window(app_.gtk_app(), window_);
  // Loading does not wait for visibility: the page of a hidden window starts at once and can be
  // ready when show() is called.
  webkit_web_view_load_uri(view_, page_uri(settings_.url).c_str());
  if (settings_.visible) gtk_widget_show(widget);
}

// ---- Window, from any thread ---------------------------------------------------------

Result<void> ShellWindow::close() {
  auto self = shared_from_this();
  // Delivered like the user's own close: from the event loop, after what runs now.
  if (!post_to_main([self] {
        // gtk_widget_destroy() sends no delete-event, so the question that the user's close would
        // raise is asked here. The captured reference keeps the object valid until the task runs,
        // and a window destroyed in the meantime is left alone.
        if (self->alive() && self->request_close()) gtk_widget_destroy(GTK_WIDGET(self->window_));
      }))
    return common::fail("the window shell has stopped");
  return {};
}

// Destroys without asking the close hook, and counts as a success when the window is already gone.
// The calls below report an error in that case.
Result<void> ShellWindow::destroy() {
  return run_on_main([this]() -> Result<void> {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  });
}

Result<void> ShellWindow::show() {
  return run_on_main([this]() -> Result<void> {
    if (!window_) return common::fail("the window has been destroyed");
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}

Result<void> ShellWindow::set_focus() {
  return run_on_main([this]() -> Result<void> {
    if (!window_) return common::fail("the window has been destroyed");
    // Focus only: a hidden window stays hidden.
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
    return {};
  });
}

Result<void> ShellWindow::set_decorations(bool on) {
  return run_on_main([this, on]() -> Result<void> {
    if (!window_) return common::fail("the window has been destroyed");
    settings_.decorations = on;
    gtk_window_set_decorated(window_, on);
    return {};
  });
}

Result<void> ShellWindow::set_shadow(bool on) {
  return run_on_main([this, on]() -> Result<void> {
    if (!window_) return common::fail("the window has been destroyed");
    // X11 draws no shadow round an undecorated window; there is nothing to switch.
    settings_.shadow = on;
    return {};
  });
}

// ---- UI thread -----------------------------------------------------------------------

bool ShellWindow::request_close() { return app_.close_requested(*this); }

// Tells whether the view's current address is under our scheme; on_script_message() refuses
// messages when it is not. Before the first load the address is null, which counts as no.
bool ShellWindow::own_page() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string prefix = std::string(kScheme) + "://";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Starts the script and does not wait: neither its result nor an error comes back. Without a view
// it does nothing.
void ShellWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void ShellWindow::deliver_batch(const std::vector<PageEvent>& batch) {
  if (!view_) return;
  // A plain call of one JSON argument: the script engine reads such a script with its
  // JSON reader instead of compiling it, several times faster for a batch of megabytes.
  // Events in a row with the same name (and so the same listeners) share one group,
  // [name, [[handler, id], ...], payload, payload, ...]: a burst of one kind costs the
  // page one small array per batch instead of four per event. Events sent as rows share
  // a group with those of their shape (row_events.h), whose keys it holds once; payloads
  // that go as text, [1, name, targets, text, ...].
  // One buffer kept across batches, sized for the batch at once: growing a string of
  // megabytes step by step copied it again at every step, and each new block of that
  // size came as fresh pages to fault in.
  std::size_t size = 64;
  // Only an estimate: the name, the payload and 32 bytes for brackets and targets. If it is too
  // low the string still grows by itself.
  for (const PageEvent& e : batch) size += e.event.size() + e.payload_json.size() + 32;
  std::string& script = batch_script_;
  script.clear();
  script.reserve(size);
  // Two "tick" events in a row with one listener, handler 7 and id 3, become
  // __emitBatch([["tick",[[7,3]],{"n":1},{"n":2}]]);
  script += "window.__SHELL__.__emitBatch([";
  bool any = false;
  // These point into the batch itself, which the caller keeps unchanged for the whole call.
  const std::string* group_event = nullptr;  // the event of the group now open
  const RowShape* group_shape = nullptr;     // and the shape of its rows
  bool group_text = false;                   // or whether its payloads go as text
  std::string targets;
  auto payload = [&script](const PageEvent& e) {
    // Encoding the JSON text once more makes it a string literal: {"a":1} is sent as "{\"a\":1}",
    // and the page receives the text instead of an object.
    if (e.as_text)
      script += common::dump_json(json(e.payload_json));
    else
      script += e.payload_json;
  };
  for (const PageEvent& e : batch) {
    // Shapes are compared by address, so rows share a group only when they carry the very same
    // shape object. Equal shapes held in two objects start two groups, which costs space but
    // changes nothing in the meaning.
    if (group_event && *group_event == e.event && group_shape == e.shape.get() && group_text == e.as_text) {
      script += ',';
      payload(e);
      continue;
    }
    targets.clear();
    for (const Listener& l : listeners_) {
      if (l.event != e.event) continue;
      if (!targets.empty()) targets += ',';
      targets += '[' + std::to_string(l.handler) + ',' + std::to_string(l.id) + ']';
    }
    // The open group is closed before the check for listeners. An event nobody listens to
    // therefore ends the group and is left out, and the next event with listeners opens a new one.
    if (group_event) script += ']';
    group_event = nullptr;
    if (targets.empty()) continue;
    if (any) script += ',';
    any = true;
    group_event = &e.event;
    group_shape = e.shape.get();
    group_text = e.as_text;
    // The first element tells the forms apart: 0 for rows, 1 for text, and the event's name itself
    // for plain payloads.
    script += '[';
    if (e.shape)
      script += "0,";
    else if (e.as_text)
      script += "1,";
    script += common::dump_json(json(e.event));
    script += ",[";
    script += targets;
    script += "],";
    // The part common to the rows is written once, right after the targets; the events that follow
    // add only their own values.
    if (e.shape) {
      script += row_group_head(*e.shape);
      script += ',';
    }
    payload(e);
  }
  // With no listener for any event in the batch there is no script to run, and the page queue is
  // not told of an evaluation.
  if (!any) return;
  if (group_event) script += ']';
  script += "]);";
  // Announced before the script starts, so that the callback's evaluation_finished() has a
  // matching start. The callback reports the end for failed scripts too; otherwise the queue would
  // go on counting that evaluation as running.
  page_queue().evaluation_started();
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        note_webkit_value(value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        page_queue().evaluation_finished();
      },
      nullptr);
}

// Sends one event immediately, past the page queue, for events that arise in this window, such as
// resizing and file drags. The payload is pasted into the script as it stands, so it must be valid
// JSON.
void ShellWindow::deliver(const std::string& event, const std::string& payload_json) {
  if (!view_) return;
  std::string targets;
  for (const Listener& l : listeners_) {
    if (l.event != event) continue;
    if (!targets.empty()) targets += ',';
    targets += '[' + std::to_string(l.handler) + ',' + std::to_string(l.id) + ']';
  }
  if (targets.empty()) return;
  // The leading test makes the script do nothing in a document that has no bridge, instead of
  // raising an error there.
  evaluate("window.__SHELL__&&window.__SHELL__.__emit(" + common::dump_json(json(event)) + "," +
           payload_json + ",[" + targets + "]);");
}

void ShellWindow::set_size(int width, int height) {
  // Resizing takes effect later, when the window manager answers, and until then GTK reports the
  // old size. center() and set_resizable() read this value to work with the size that is on its
  // way.
  requested_size_ = std::make_pair(width, height);
  // A window that may not be resized takes its content's size request.
  if (!settings_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_resize(window_, width, height);
}

// An empty value removes the geometry hints altogether. Otherwise only the minimum is set, and the
// zeros in the other fields count for nothing because the mask leaves them out.
void ShellWindow::set_min_size(std::optional<std::pair<int, int>> size) {
  if (!size) {
    gtk_window_set_geometry_hints(window_, nullptr, nullptr, static_cast<GdkWindowHints>(0));
    return;
  }
  GdkGeometry geometry{};
  geometry.min_width = size->first;
  geometry.min_height = size->second;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void ShellWindow::set_resizable(bool on) {
  if (settings_.resizable == on) return;
  settings_.resizable = on;
  if (on) {
    int w = 0, h = 0;
    // The size is read before anything changes. A request still under way wins over the reported
    // size, so set_size() followed directly by this call does not fall back to the old one.
    if (requested_size_) {
      std::tie(w, h) = *requested_size_;
    } else {
      gtk_window_get_size(window_, &w, &h);
    }
    // Drops the fixed request on the view; if it stayed, the user could not make the window
    // smaller than it.
    gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_resize(window_, w, h);
  } else {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // Pins the content at the present size before resizing is switched off. Without that, GTK
    // would shrink the window to the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_set_resizable(window_, FALSE);
  }
}

void ShellWindow::center() {
  int w = 0, h = 0;
  if (requested_size_) {
    std::tie(w, h) = *requested_size_;
  } else {
    gtk_window_get_size(window_, &w, &h);
  }
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window not yet realized has no GdkWindow and so no monitor. The primary monitor is tried
  // next, then the first one, and with none at all the window stays where it is.
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // The work area leaves out panels and docks. With an area of 1920 × 1053 starting at (0, 27) and
  // a window of 800 × 600, the corner goes to (560, 253).
  gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

// Called when the page wants its window dragged. The window manager takes over the move and needs
// the position and time of the press that began it, which on_button_press() recorded.
void ShellWindow::start_dragging() {
  int x = static_cast<int>(press_root_x_), y = static_cast<int>(press_root_y_);
  guint32 time = press_time_;
  // No press has been recorded, so the pointer's present position and the current time stand in
  // for it.
  if (press_button_ == 0) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_device_get_position(pointer, nullptr, &x, &y);
    time = GDK_CURRENT_TIME;
  }
  gtk_window_begin_move_drag(window_, 1, x, y, time);
}

// Does nothing unless the program enabled the opener and the capability allows this address. A
// failure is only logged, as no caller waits for an answer.
void ShellWindow::open_externally(const std::string& uri) {
  if (!app_.hooks().opener || !app_.context().capability.opener_url_allowed(uri)) return;
  if (auto r = app_.open_url(uri); !r)
    std::fprintf(stderr, "window shell: could not open %s: %s\n", uri.c_str(), r.error().c_str());
}

// ---- Signals -------------------------------------------------------------------------

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  return w->request_close() ? FALSE : TRUE;  // FALSE lets GTK destroy the window
}

void ShellWindow::on_destroy(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // Keeps the object alive to the end of this function, since forget() below may drop the only
  // other reference.
  auto keep = w->shared_from_this();  // the registry may hold the last reference
  // The timer's callback holds a plain pointer to this window and must not fire after it has gone.
  if (w->leave_timer_) {
    g_source_remove(w->leave_timer_);
    w->leave_timer_ = 0;
  }
  g_signal_handlers_disconnect_by_data(widget, w);
  if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
  if (w->content_) {
    g_signal_handlers_disconnect_by_data(w->content_, w);
    g_object_unref(w->content_);
    w->content_ = nullptr;
  }
  // From here on, calls that test these pointers treat the window as destroyed. This comes before
  // the program is told, so a handler that calls back in gets an error or no effect, and not a
  // dead widget.
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->listeners_.clear();
  // Removed from the list first, so the program's Destroyed handler no longer finds the window by
  // its label.
  w->app_.forget(*w);
  w->app_.notify(*w, WindowEvent::Kind::Destroyed);
}

// GTK sends this event for moves and resizes alike, often with nothing new, so the last known
// values decide what is reported. The page hears about sizes only, the program about both.
gboolean ShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  int width = 0, height = 0;
  // The event's own size can include decorations that GTK draws itself; this call gives the size
  // in the terms that gtk_window_resize() uses.
  gtk_window_get_size(w->window_, &width, &height);
  if (width != w->width_ || height != w->height_) {
    w->width_ = width;
    w->height_ = height;
    // The request has been met, so the reported size can be relied on again. After a request for
    // 1024 × 768, an event with 900 × 700 leaves it standing and one with 1024 × 768 clears it.
    if (w->requested_size_ && *w->requested_size_ == std::make_pair(width, height)) w->requested_size_.reset();
    w->deliver(kResizeEvent, common::dump_json(json{{"width", width}, {"height", height}}));
    w->app_.notify(*w, WindowEvent::Kind::Resized);
  }
  if (event->x != w->x_ || event->y != w->y_) {
    w->x_ = event->x;
    w->y_ = event->y;
    w->app_.notify(*w, WindowEvent::Kind::Moved);
  }
  // FALSE lets GTK's own handler run as well, which lays out the content for the new size.
  return FALSE;
}

gboolean ShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->app_.notify(*w, WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean ShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->app_.notify(*w, WindowEvent::Kind::Blurred);
  return FALSE;
}

gboolean ShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // A double click also sends events of other types for the same button; only plain presses are
  // kept as the start of a possible drag. Returning FALSE below still passes the click on to the
  // page.
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    w->press_button_ = 1;
    w->press_time_ = event->time;
    w->press_root_x_ = event->x_root;
    w->press_root_y_ = event->y_root;
  }
  return FALSE;
}

void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer self) {
  // A new document: the old page's callbacks are gone with it.
  if (load_event == WEBKIT_LOAD_COMMITTED) static_cast<ShellWindow*>(self)->listeners_.clear();
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // Decisions about responses are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const char* raw_scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  const std::string scheme = raw_scheme ? raw_scheme : "";
  // Our own pages and the browser's internal kinds may load in place. Requests for a new window do
  // not qualify, even for our own scheme, and are ignored below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (scheme == kScheme || scheme == "about" || scheme == "data" || scheme == "blob")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves our pages: links the user follows go to the system browser.
  const bool external = scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
  // Only a click or key press by the user opens the outside program. The same https address set by
  // a script is just ignored, so a page cannot launch the browser on its own.
  if (external && webkit_navigation_action_is_user_gesture(action)) w->open_externally(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* ShellWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no web view of ours opens another
}

// Only reports the end of the page's process; the window stays open and nothing is reloaded here.
void ShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  std::fprintf(stderr, "window shell: the page of window %s ended (reason %d)\n", w->label().c_str(),
               static_cast<int>(reason));
}

gboolean ShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  note_webkit_value(value);
  // Made first, so that the refusal below can already answer the page.
  auto responder = make_responder(reply, w->view_);
  if (!jsc_value_is_string(value) || !w->own_page()) {
    responder->reject(failure_json(std::string(ipc::kRefused)));
    return TRUE;
  }
  // Taken as bytes with a length, because a script string may contain a zero character, at which a
  // plain C string would end.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  std::string message = data ? std::string(data, size) : std::string();
  if (bytes) g_bytes_unref(bytes);
  w->app_.handle_message(*w, std::move(message), std::move(responder));
  // TRUE tells WebKit that the reply is taken care of, whether it has been sent already or comes
  // later from the command.
  return TRUE;
}

// File drags from outside: reported to the page as events; WebKit never sees them, so a
// drop cannot navigate the view.

gboolean ShellWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                     guint time, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // Drags that began in one of our own widgets, or that carry no files, are left to WebKit, so
  // dragging text within a page works as usual.
  if (gtk_drag_get_source_widget(context) || !has_target(context, uri_list_atom())) return FALSE;
  // The pointer came back before the delay ran out, so the leave is dropped and the same drag goes
  // on.
  if (w->leave_timer_) {
    g_source_remove(w->leave_timer_);
    w->leave_timer_ = 0;
  }
  if (!w->dragging_files_) {
    w->dragging_files_ = true;
    w->dropping_ = false;
    w->drag_paths_.clear();
    w->drag_data_requested_ = false;
  }
  // The paths are requested once per drag and arrive later through on_drag_data_received(). Until
  // then the page gets drag-over events with an empty list.
  if (!w->drag_data_requested_) {
    w->drag_data_requested_ = true;
    ++w->pending_data_;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  }
  // The source waits for an answer to each motion; without one it would show the drop as not
  // allowed.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  w->drag_x_ = x;
  w->drag_y_ = y;
  w->deliver(kDragOverEvent, common::dump_json(drop_payload(w->drag_paths_, x, y)));
  return TRUE;
}

void ShellWindow::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (!w->dragging_files_) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before a drop; only a leave with no drop after it counts.
  if (w->leave_timer_) g_source_remove(w->leave_timer_);
  // Waits 80 ms before telling the page. A drop or a new motion in that time cancels the timer,
  // and the test of dropping_ covers a leave that comes after the drop while its data is still on
  // the way.
  w->leave_timer_ = g_timeout_add(
      80,
      +[](gpointer self) -> gboolean {
        auto* w = static_cast<ShellWindow*>(self);
        w->leave_timer_ = 0;
        if (!w->dropping_) {
          w->dragging_files_ = false;
          w->deliver(kDragLeaveEvent, "{}");
        }
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean ShellWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                   guint time, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (!w->dragging_files_) return FALSE;
  if (w->leave_timer_) {
    g_source_remove(w->leave_timer_);
    w->leave_timer_ = 0;
  }
  // From now on the next complete answer ends the drag. The position is kept because the event is
  // sent only when the data arrives.
  w->dropping_ = true;
  w->drag_x_ = x;
  w->drag_y_ = y;
  ++w->pending_data_;
  // Asks again even if the paths are already known, since the drag can be finished only from the
  // answer to a request made for the drop.
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void ShellWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                        GtkSelectionData* data, guint, guint time, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // The counter separates the answers to our requests from those to WebKit's. Ours are kept from
  // WebKit by stopping the signal below; the others pass through untouched.
  if (w->pending_data_ == 0) return;  // WebKit's own request
  --w->pending_data_;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Addresses that name no local file, such as an http link, give null here and are left out,
      // so the list may end up shorter than the one dropped, or empty.
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  if (!w->dropping_) {
    w->drag_paths_ = std::move(paths);
    return;
  }
  // If the drop came before the motion's answer, two are due: the first brings the count from 2 to
  // 1 and is discarded, the second brings it to 0 and completes the drop.
  if (w->pending_data_ > 0) return;  // the drop's own answer is still to come
  w->dropping_ = false;
  w->dragging_files_ = false;
  // Tells the source that the drop succeeded and that it should not delete its files, since this
  // was offered as a copy.
  gtk_drag_finish(context, TRUE, FALSE, time);
  w->deliver(kDragDropEvent, common::dump_json(drop_payload(paths, w->drag_x_, w->drag_y_)));
}

}  // namespace webshell::gtk
