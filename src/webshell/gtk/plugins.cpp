// Plugin commands act on the calling page's own window. Arguments, as the page sends them
// (sizes in logical pixels):
//
//   plugin:window|set_size                  {width, height}
//   plugin:window|set_min_size              {width, height}, or {} / null to clear
//   plugin:window|set_resizable             {value: boolean}
//   plugin:window|center, minimize, maximize, unmaximize, close, start_dragging,
//                 internal_toggle_maximize  {}                         -> null
//   plugin:window|is_maximized              {}                         -> boolean
//   plugin:event|listen                     {event, handler}           -> event id (number)
//                                           handler: an id from __SHELL__.transformCallback
//   plugin:event|unlisten                   {event, eventId}           -> null
//   plugin:dialog|open                      {title?, filters?: [{name, extensions}],
//                                            multiple?, directory?, defaultPath?}
//                                           -> null when cancelled, else a path, or a list
//                                              of paths when multiple
//   plugin:path|resolve_directory           {directory: "Desktop" | "Document" | "Download"
//                                            | "Home" | "Picture" | "Video" | "Audio"
//                                            | "Public" | "Template"} -> path
//   plugin:fs|exists                        {path}                     -> boolean
//   plugin:fs|mkdir                         {path, options?: {recursive?}} -> null
//   plugin:fs|stat                          {path} -> {isFile, isDirectory, isSymlink, size,
//                                            mtime, atime, birthtime (ms or null), readonly,
//                                            dev, ino, mode, nlink, uid, gid, rdev, blksize,
//                                            blocks}
//   plugin:app|name, plugin:app|version     {}                         -> text
//   plugin:opener|open_url                  {url}                      -> null
//   plugin:opener|reveal_item_in_dir        {path}                     -> null (opens the folder
//                                            that holds an existing file)
//
// Other granted commands answer "Command <name> is not supported by this shell".
#include "webshell/gtk/plugins.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "config/user_folders.h"
#include "webshell/gtk/file_dialog.h"
#include "webshell/gtk/shell.h"
#include "webshell/ipc_message.h"

namespace webshell::gtk {

namespace {

using common::json;
using Answer = Result<json>;

// Typed access to the arguments of one command. A getter that fails names the key and the command
// in its text, and the handlers pass that on unchanged. Nothing is copied: command_ refers to the
// caller's string and object_ points into the payload, so an Args must not outlive either.
class Args {
 public:
  Args(const std::string& command, const Payload& payload) : command_(command) {
    if (const json* j = std::get_if<json>(&payload)) {
      if (j->is_object()) object_ = j;
      bytes_ = false;
    }
  }

  // To be asked before the getters: with a bytes payload they would report missing keys and hide
  // the real cause.
  common::Result<void> usable() const {
    if (bytes_) return fail_frame("payload", "the IPC call used a bytes payload");
    return {};
  }
  const json* find(std::string_view key) const {
    if (!object_) return nullptr;
    auto it = object_->find(key);
    // An explicit null counts as absent, so {"title": null} and {} mean the same to the getters,
    // and they never see a null.
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  common::Result<std::string> text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return fail_frame(key, "invalid type: expected a string");
    return v->get<std::string>();
  }
  common::Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return fail_frame(key, "invalid type: expected a string");
    return std::optional<std::string>(v->get<std::string>());
  }
  common::Result<bool> flag(std::string_view key, bool fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_boolean()) return fail_frame(key, "invalid type: expected a boolean");
    return v->get<bool>();
  }
  common::Result<double> number(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_number()) return fail_frame(key, "invalid type: expected a number");
    return v->get<double>();
  }
  common::Result<uint64_t> id(std::string_view key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    // Integers may be held signed or unsigned, so both forms are taken: 7 passes either way, -1 is
    // refused, and so is 7.0, which is held as a floating-point number.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
      return fail_frame(key, "invalid type: expected a non-negative integer");
    return v->get<uint64_t>();
  }
  bool has(std::string_view key) const { return find(key) != nullptr; }

  common::Failure fail_frame(std::string_view key, const std::string& reason) const {
    return common::fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " +
                        reason);
  }

 private:
  common::Failure missing(std::string_view key) const {
    return fail_frame(key, "command " + command_ + " missing required key " + std::string(key));
  }

  const std::string& command_;
  const json* object_ = nullptr;
  bool bytes_ = true;
};

std::string semver_text(const config::SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) s += "-" + v.pre_release;
  if (!v.build_metadata.empty()) s += "+" + v.build_metadata;
  return s;
}

common::Result<int> logical_size(const Args& args, std::string_view key) {
  auto v = args.number(key);
  if (!v) return v.failure();
  // The range is checked before rounding, so 0.6 is refused although it would round to 1. Written
  // as a negated range, the test also refuses NaN, so the cast below gets a value that fits an
  // int.
  if (!(*v >= 1 && *v <= 100000)) return args.fail_frame(key, "expected a size from 1 to 100000");
  return static_cast<int>(*v + 0.5);
}

// Runs one window command on the caller's window. Success without a value is a default json, which
// is null. An unknown command returns a failure with empty text, which run_plugin_command turns
// into the "not supported" answer; the other command functions follow the same convention.
Answer window_command(ShellWindow& w, std::string_view cmd, const Args& args) {
  if (!w.alive()) return common::fail("the window has been destroyed");
  GtkWindow* win = w.gtk_window();
  if (cmd == "set_size") {
    auto width = logical_size(args, "width");
    if (!width) return width.failure();
    auto height = logical_size(args, "height");
    if (!height) return height.failure();
    w.set_size(*width, *height);
    return json();
  }
  if (cmd == "set_min_size") {
    // The minimum is cleared only when both are absent. With just one of them, the reading below
    // fails on the other and the old minimum stays.
    if (!args.has("width") && !args.has("height")) {
      w.set_min_size(std::nullopt);
      return json();
    }
    auto width = logical_size(args, "width");
    if (!width) return width.failure();
    auto height = logical_size(args, "height");
    if (!height) return height.failure();
    w.set_min_size(std::make_pair(*width, *height));
    return json();
  }
  if (cmd == "set_resizable") {
    auto on = args.flag("value", true);
    if (!on) return on.failure();
    w.set_resizable(*on);
    return json();
  }
  if (cmd == "center") {
    w.center();
    return json();
  }
  if (cmd == "minimize") {
    // Iconify, maximize and unmaximize are requests to the window manager, which may act later or
    // not at all. The null answer means the request was made; is_maximized asked right after may
    // still give the old state.
    gtk_window_iconify(win);
    return json();
  }
  if (cmd == "maximize") {
    gtk_window_maximize(win);
    return json();
  }
  if (cmd == "unmaximize") {
    gtk_window_unmaximize(win);
    return json();
  }
  // GTK returns an int-based gboolean; without the cast the page would get 1 or 0 instead of true
  // or false.
  if (cmd == "is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(win)));
  if (cmd == "internal_toggle_maximize") {
    if (w.resizable()) {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
    }
    return json();
  }
  if (cmd == "close") {
    if (auto r = w.close(); !r) return r.failure();
    return json();
  }
  if (cmd == "start_dragging") {
    w.start_dragging();
    return json();
  }
  return common::fail("");
}

Answer event_command(ShellApp& app, ShellWindow& w, std::string_view cmd, const Args& args) {
  if (cmd == "listen") {
    auto event = args.text("event");
    if (!event) return event.failure();
    if (!ipc::valid_event_name(*event))
      return args.fail_frame("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    auto handler = args.id("handler");
    if (!handler) return handler.failure();
    // The id is drawn from the app, not the window, and only once the arguments have passed. The
    // listener itself goes into the calling window's list, where unlisten looks for it.
    const uint64_t id = app.next_event_id();
    w.listeners().push_back(Listener{*event, id, *handler});
    return json(id);
  }
  if (cmd == "unlisten") {
    auto event = args.text("event");
    if (!event) return event.failure();
    auto id = args.id("eventId");
    if (!id) return id.failure();
    auto& ls = w.listeners();
    // Both id and name must match, so an id paired with another event's name removes nothing. No
    // match is not an error: a second unlisten answers null as well.
    std::erase_if(ls, [&](const Listener& l) { return l.id == *id && l.event == *event; });
    return json();
  }
  return common::fail("");
}

// Checks all the arguments it uses before the dialog opens, so a malformed filter fails at once
// and the user sees no dialog. run_file_chooser then blocks in a nested main loop until the user
// answers.
Answer dialog_open(ShellApp& app, ShellWindow& w, const Args& args) {
  ChooserOptions options;
  options.parent = &w;
  auto title = args.optional_text("title");
  if (!title) return title.failure();
  options.title = title->value_or("");
  auto multiple = args.flag("multiple", false);
  if (!multiple) return multiple.failure();
  options.multiple = *multiple;
  auto directory = args.flag("directory", false);
  if (!directory) return directory.failure();
  options.directory = *directory;
  auto default_path = args.optional_text("defaultPath");
  if (!default_path) return default_path.failure();
  options.default_path = *default_path;
  if (const json* filters = args.find("filters")) {
    if (!filters->is_array()) return args.fail_frame("filters", "invalid type: expected a sequence");
    for (const json& f : *filters) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return args.fail_frame("filters", "expected {name, extensions} objects");
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const json& e : f["extensions"]) {
        if (!e.is_string()) return args.fail_frame("filters", "invalid type: expected a string");
        filter.extensions.push_back(e.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  std::vector<std::string> paths = run_file_chooser(app, options);
  // The chooser gives an empty list when cancelled, which becomes null. Otherwise the shape
  // follows the request, not the number chosen: with multiple set, one file still arrives as a
  // list of one.
  if (paths.empty()) return json();
  if (options.multiple) return json(paths);
  return json(paths.front());
}

// Maps the page's folder name to a path. Nothing comes back both for an unknown name and for a
// known folder without a path, and path_command answers "unknown path" to either.
std::optional<std::string> special_dir(std::string_view name) {
  using config::UserFolder;
  auto folder = [](UserFolder f) -> std::optional<std::string> {
    if (auto p = config::user_folder(f)) return p->string();
    return std::nullopt;
  };
  auto glib_dir = [](GUserDirectory d) -> std::optional<std::string> {
    if (const char* p = g_get_user_special_dir(d)) return std::string(p);
    return std::nullopt;
  };
  // The four folders of the file-system scope come from the same source as the scope.
  if (name == "Desktop") return folder(UserFolder::Desktop);
  if (name == "Document") return folder(UserFolder::Document);
  if (name == "Download") return folder(UserFolder::Download);
  if (name == "Home") return folder(UserFolder::Home);
  if (name == "Picture") return glib_dir(G_USER_DIRECTORY_PICTURES);
  if (name == "Video") return glib_dir(G_USER_DIRECTORY_VIDEOS);
  if (name == "Audio") return glib_dir(G_USER_DIRECTORY_MUSIC);
  if (name == "Public") return glib_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Template") return glib_dir(G_USER_DIRECTORY_TEMPLATES);
  return std::nullopt;
}

Answer path_command(std::string_view cmd, const Args& args) {
  if (cmd != "resolve_directory") return common::fail("");
  auto directory = args.text("directory");
  if (!directory) return directory.failure();
  auto dir = special_dir(*directory);
  if (!dir) return common::fail("unknown path: " + *directory);
  return json(*dir);
}

// Reads the path for the fs commands and returns it unchanged if it passes both tests. The form is
// tested first, so the capability is asked only about plain absolute paths. Both refusals give the
// same text.
common::Result<std::string> scoped_path(ShellApp& app, const Args& args) {
  auto path = args.text("path");
  if (!path) return path.failure();
  if (!ipc::plain_absolute_path(*path) || !app.context().capability.fs_path_allowed(*path))
    return common::fail("forbidden path: " + *path);
  return *path;
}

json millis(const struct timespec& t) {
  // Widened to 64 bits before multiplying. The nanoseconds are cut, not rounded: 12 s and
  // 345,678,901 ns give 12345.
  return json(static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

Answer fs_command(ShellApp& app, std::string_view cmd, const Args& args) {
  // Unknown commands leave before the path is read, so they get the "not supported" answer and not
  // a complaint about a missing path.
  if (cmd != "exists" && cmd != "mkdir" && cmd != "stat") return common::fail("");
  auto path = scoped_path(app, args);
  if (!path) return path.failure();
  namespace fs = std::filesystem;
  if (cmd == "exists") {
    std::error_code ec;
    // With the error code overload, a path that cannot be examined answers false instead of
    // throwing. So does a link whose target is gone, since exists follows links.
    return json(fs::exists(fs::path(*path), ec));
  }
  if (cmd == "mkdir") {
    bool recursive = false;
    if (const json* options = args.find("options")) {
      if (!options->is_object()) return args.fail_frame("options", "invalid type: expected a map");
      auto it = options->find("recursive");
      if (it != options->end() && !it->is_null()) {
        if (!it->is_boolean()) return args.fail_frame("options", "`recursive` must be a boolean");
        recursive = it->get<bool>();
      }
    }
    std::error_code ec;
    if (recursive) {
      // Here a directory that already exists is a success. The plain ::mkdir below fails in that
      // case, and also when the parent is missing.
      fs::create_directories(fs::path(*path), ec);
      if (ec) return common::fail("failed to create directory at path: " + *path + " with error: " + ec.message());
    } else if (::mkdir(path->c_str(), 0777) != 0) {
      return common::fail("failed to create directory at path: " + *path + " with error: " +
                          std::strerror(errno));
    }
    return json();
  }
  struct stat st {};
  // stat follows links, so type, size and times are those of the target, and a dangling link fails
  // here.
  if (::stat(path->c_str(), &st) != 0)
    return common::fail("failed to get metadata of path: " + *path + " with error: " + std::strerror(errno));
  struct stat lst {};
  // Only lstat sees the link itself. A link to a regular file therefore reports isSymlink and
  // isFile both true; if lstat fails, the path just counts as no link.
  const bool link = ::lstat(path->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  json info = json::object();
  info["isFile"] = S_ISREG(st.st_mode);
  info["isDirectory"] = S_ISDIR(st.st_mode);
  info["isSymlink"] = link;
  info["size"] = static_cast<uint64_t>(st.st_size);
  info["mtime"] = millis(st.st_mtim);
  info["atime"] = millis(st.st_atim);
  info["birthtime"] = nullptr;
  // True only when no write bit is set for owner, group or others: 0444 gives true, 0644 leaves
  // 0200 and gives false. It speaks of the mode bits, not of what this process may do.
  info["readonly"] = (st.st_mode & 0222) == 0;
  info["dev"] = static_cast<uint64_t>(st.st_dev);
  info["ino"] = static_cast<uint64_t>(st.st_ino);
  info["mode"] = static_cast<uint64_t>(st.st_mode);
  info["nlink"] = static_cast<uint64_t>(st.st_nlink);
  info["uid"] = static_cast<uint64_t>(st.st_uid);
  info["gid"] = static_cast<uint64_t>(st.st_gid);
  info["rdev"] = static_cast<uint64_t>(st.st_rdev);
  info["blksize"] = static_cast<uint64_t>(st.st_blksize);
  info["blocks"] = static_cast<uint64_t>(st.st_blocks);
  return info;
}

// The folder holding `path` opened with the desktop's handler for folders. Only an
// absolute path to an existing file or folder is taken; its folder is resolved, so the
// handler is given a plain directory and nothing that could run.
Answer reveal_item(ShellApp& app, const Args& args) {
  auto path = args.text("path");
  if (!path) return path.failure();
  if (path->empty() || (*path)[0] != '/') return common::fail("Not an absolute path: " + *path);
  struct stat st {};
  // With lstat a link counts as existing even when its target is gone; it is the folder of the
  // link itself that opens.
  if (::lstat(path->c_str(), &st) != 0) return common::fail("No such file: " + *path);
  const std::string parent = path->substr(0, std::max<std::size_t>(1, path->find_last_of('/')));
  // With a null buffer realpath allocates its result, which must be released with free once
  // copied.
  char* real = ::realpath(parent.c_str(), nullptr);
  if (!real) return common::fail("No such folder: " + parent);
  std::string folder = real;
  std::free(real);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return common::fail("Not a folder: " + folder);
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return common::fail(text);
  }
  auto opened = app.open_url(uri);
  g_free(uri);
  if (!opened) return opened.failure();
  return json();
}

Answer opener_command(ShellApp& app, std::string_view cmd, const Args& args) {
  if (cmd == "reveal_item_in_dir") return reveal_item(app, args);
  if (cmd != "open_url") return common::fail("");
  auto url = args.text("url");
  if (!url) return url.failure();
  // A named program is refused openly, since ignoring it could open the URL in another program
  // than the page asked for. A null value counts as absent and passes.
  if (args.has("with")) return common::fail("opening with a named program is not supported by this shell");
  if (!app.context().capability.opener_url_allowed(*url)) return common::fail("Not allowed to open url " + *url);
  if (auto r = app.open_url(*url); !r) return r.failure();
  return json();
}

}  // namespace

// Answers one plugin command for the page in caller. False means the name was not taken and the
// responder is untouched, so an answer is still owed; true means the responder has been resolved
// or rejected once.
bool run_plugin_command(ShellApp& app, ShellWindow& caller, const std::string& name,
                        const Payload& payload, Responder& responder) {
  // "plugin:<plugin>|<command>"
  const size_t bar = name.find('|');
  if (bar == std::string::npos) return false;
  // The 7 is the length of "plugin:", a prefix the name must already have. In plugin:fs|stat the
  // bar is at 9, so the plugin is the 2 characters from 7, fs, and the command is stat.
  const std::string_view plugin = std::string_view(name).substr(7, bar - 7);
  const std::string_view cmd = std::string_view(name).substr(bar + 1);
  const Hooks& hooks = app.hooks();
  // Plugins without a branch below, such as tray or menu, are still taken: they keep the empty
  // failure and answer "not supported". opener, dialog and fs are known only when their hook is
  // set; without it this returns false.
  const bool known = plugin == "window" || plugin == "event" || plugin == "path" || plugin == "app" ||
                     plugin == "webview" || plugin == "image" || plugin == "menu" ||
                     plugin == "resources" || plugin == "tray" ||
                     (plugin == "opener" && hooks.opener) || (plugin == "dialog" && hooks.dialog) ||
                     (plugin == "fs" && hooks.fs);
  if (!known) return false;

  Args args(name, payload);
  Answer answer = common::fail("");
  if (auto usable = args.usable(); !usable) {
    answer = usable.failure();
  } else if (plugin == "window") {
    answer = window_command(caller, cmd, args);
  } else if (plugin == "event") {
    answer = event_command(app, caller, cmd, args);
  } else if (plugin == "dialog" && cmd == "open") {
    answer = dialog_open(app, caller, args);
  } else if (plugin == "path") {
    answer = path_command(cmd, args);
  } else if (plugin == "fs") {
    answer = fs_command(app, cmd, args);
  } else if (plugin == "app" && cmd == "name") {
    answer = json(app.context().package_info.name);
  } else if (plugin == "app" && cmd == "version") {
    answer = json(semver_text(app.context().package_info.version));
  } else if (plugin == "opener") {
    answer = opener_command(app, cmd, args);
  }
  // Empty text marks an unsupported command, so a handler that fails for a reason of its own must
  // give a non-empty one, or the page loses that reason.
  if (answer) {
    responder.resolve(common::dump_json(*answer));
  } else if (answer.error().empty()) {
    responder.reject(failure_json("Command " + name + " is not supported by this shell"));
  } else {
    responder.reject(failure_json(answer.error()));
  }
  return true;
}

}  // namespace webshell::gtk
