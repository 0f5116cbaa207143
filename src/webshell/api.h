// The window shell as the rest of the program sees it: windows found by label, events to
// every web view, blocking dialogs, the URL opener, and the hooks a program installs.
// Plain C++: the GTK/WebKit backend lives in gtk/, and nothing outside it includes GTK.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace config {
struct ApplicationContext;
}

namespace webshell {

using json = nlohmann::json;
template <typename T>
using Result = common::Result<T>;

class App;

// One window. Every operation may be called from any thread; the backend carries it
// over to the UI thread and waits for its outcome (on the UI thread it runs at once).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual App& app() = 0;
  // A close request, as the user's own: the window-event handler sees it and may hold it back.
  virtual Result<void> close() = 0;
  // Destroys the window without a close request.
  virtual Result<void> destroy() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_decorations(bool on) = 0;
  virtual Result<void> set_shadow(bool on) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; matched in any letter case
};

struct FileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  bool directory = false;  // pick a folder instead of files
  bool multiple = false;
  std::shared_ptr<Window> parent;  // modal for this window when set
};

// What the payloads of a run of events share when their last member holds a record of
// the same keys each time (a folder's records): the object without that member, its key,
// the record's keys and the members that every record of the run has alike, all JSON
// text in the writer's form, each key one that row_key() accepts (row_events.h).
struct RowShape {
  std::string base;                      // "{...}"
  std::string key;                       // "\"item\""
  std::vector<std::string> record_keys;  // "\"Id\"", ...
  // Members the rows leave out: their places among record_keys, increasing, and their
  // values, each a string, number, true, false or null.
  std::vector<size_t> fixed_at;
  std::vector<std::string> fixed_values;
};

class App {
 public:
  virtual ~App() = default;
  // The window with exactly this label, or null.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Sends an event to every web view. Thread-safe; events keep their order.
  virtual Result<void> emit(const std::string& event, const json& payload) = 0;
  // The same with the payload as JSON text in the writer's own form (keys in byte order,
  // compact), which a backend may hand to the pages without parsing it.
  virtual Result<void> emit_text(const std::string& event, std::string payload_json) {
    json payload = json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return common::fail("the event payload is not JSON");
    return emit(event, payload);
  }
  // An event whose payload is the shape's base object with its key added last, holding
  // the record of the shape's keys with their values in order: the shape's fixed ones
  // at their places, the rest from `row_json` (a JSON array, in the writer's form). A
  // run of such events of one shape reaches the pages as rows, the keys sent once.
  virtual Result<void> emit_row(const std::string& event, const std::shared_ptr<const RowShape>& shape,
                                std::string row_json);
  // A modal file or folder dialog; blocks until the user closes it. The chosen paths,
  // or an empty list when the dialog was cancelled. While it is open no command or
  // event is dispatched to the program.
  virtual Result<std::vector<std::string>> pick(const FileDialog& dialog) = 0;
  // Opens a URL with the system's default handler (the URL opener plugin).
  virtual Result<void> open_url(const std::string& url) = 0;
  // Ends the process at once with this status.
  [[noreturn]] virtual void exit(int status) = 0;
};

// ---- Command bridge ----------------------------------------------------------------

// The arguments of a call: JSON, or a raw byte payload.
struct Bytes {
  std::string data;
};
using Payload = std::variant<json, Bytes>;

// Settles a page's pending call exactly once, with one serialized JSON value; later
// calls are ignored. Thread-safe.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string json_text) = 0;
  // A success answer may go ahead in pieces while the call still runs: send_ahead each
  // piece of its JSON text in order (whole UTF-8 characters, none empty), then
  // resolve_ahead settles the call with them. A resolve or reject instead replaces what
  // went ahead. send_ahead may block its thread while the page is far behind. This
  // default keeps the pieces until the call settles.
  virtual void send_ahead(std::string piece) { ahead_ += piece; }
  virtual void resolve_ahead() { resolve(std::move(ahead_)); }

 private:
  std::string ahead_;
};

struct Invocation {
  std::string command;
  Payload payload;
  std::shared_ptr<Window> window;  // the window whose web view made the call
  App* app = nullptr;
  std::shared_ptr<Responder> responder;
};

// Returns false when the name is not one of the program's: the bridge then answers
// "Command <name> not found".
using CommandHandler = std::function<bool(Invocation&&)>;

// ---- Window events -----------------------------------------------------------------

class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused, Blurred, Resized, Moved };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Only meaningful for CloseRequested: keep the window open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// ---- Application builder -----------------------------------------------------------

// Called in the running instance with a second start's arguments (program path first)
// and working folder.
using SecondInstanceCallback =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

struct Plugin {
  enum class Kind { SingleInstance, Opener, Dialog, Fs, DeepLink };
  Kind kind;
  SecondInstanceCallback on_second_instance;  // SingleInstance only
};

namespace plugins {
inline Plugin single_instance(SecondInstanceCallback cb) {
  return Plugin{Plugin::Kind::SingleInstance, std::move(cb)};
}
inline Plugin opener() { return Plugin{Plugin::Kind::Opener, {}}; }
inline Plugin dialog() { return Plugin{Plugin::Kind::Dialog, {}}; }
inline Plugin fs() { return Plugin{Plugin::Kind::Fs, {}}; }
inline Plugin deep_link() { return Plugin{Plugin::Kind::DeepLink, {}}; }
}  // namespace plugins

class Builder {
 public:
  Builder& plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  Builder& setup(std::function<void(App&)> hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    invoke_ = std::move(handler);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }
  // Sets up the plugins in order (a second start ends here with status 0), creates the
  // configured windows, calls the setup hook and runs the event loop until the process
  // ends. Fails when the application cannot be built or run.
  Result<int> run(config::ApplicationContext context);

 private:
  std::vector<Plugin> plugins_;
  std::function<void(App&)> setup_;
  CommandHandler invoke_;
  WindowEventHandler window_event_;
};

}  // namespace webshell
