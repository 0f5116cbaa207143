// Builder::run over GtkApplication. The single-instance plugin registers the application
// identifier on the session bus; a second start finds the first there, hands it its
// command line through the "second-instance" action and ends before any window exists.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

#include "config/application_context.h"
#include "webshell/gtk/main_queue.h"
#include "webshell/gtk/shell.h"

namespace webshell {

namespace {

// The kernel ends each argument with a NUL, so spaces and empty arguments survive: "a", NUL, NUL,
// "b", NUL gives "a", "" and "b". An unreadable file gives an empty list.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

// Grows the buffer, 4096 to 8192 and so on, while the path does not fit; any other failure gives
// an empty string.
std::string working_folder() {
  std::vector<char> buf(4096);
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// Sends arguments and folder as byte strings, since neither has to be valid UTF-8. The values are
// floating references that their consumers take over, so nothing is released here.
void hand_over(GApplication* app) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
  for (const std::string& a : own_command_line()) g_variant_builder_add_value(&args, g_variant_new_bytestring(a.c_str()));
  const std::string cwd = working_folder();
  GVariant* parameter =
      g_variant_new("(@aay@ay)", g_variant_builder_end(&args), g_variant_new_bytestring(cwd.c_str()));
  g_action_group_activate_action(G_ACTION_GROUP(app), "second-instance", parameter);
  // The activation may still be queued on the connection, and this process ends right after;
  // without the flush it could be lost.
  if (GDBusConnection* bus = g_application_get_dbus_connection(app))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Reads the tuple in the order `hand_over` packs it: arguments, then folder. Each child is a new
// reference, released once its text is copied.
void on_second_instance(GSimpleAction*, GVariant* parameter, gpointer app_ptr) {
  auto* app = static_cast<gtk::ShellApp*>(app_ptr);
  std::vector<std::string> args;
  GVariant* list = g_variant_get_child_value(parameter, 0);
  const gsize n = g_variant_n_children(list);
  for (gsize i = 0; i < n; ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    args.emplace_back(g_variant_get_bytestring(item));
    g_variant_unref(item);
  }
  g_variant_unref(list);
  GVariant* cwd_value = g_variant_get_child_value(parameter, 1);
  std::string cwd = g_variant_get_bytestring(cwd_value);
  g_variant_unref(cwd_value);
  app->second_instance(std::move(args), std::move(cwd));
}

// Asks the session bus whether the identifier has an owner, without registering anything. No bus,
// an error or no reply within 2000 ms counts as not running.
bool instance_running(const std::string& id) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

// Hooks are collected first because the application takes them over when it is built. Registration
// then decides the path: a second start hands over and returns 0, the first goes on to windows,
// setup hook and event loop.
Result<int> Builder::run(config::ApplicationContext context) {
  gtk::Hooks hooks;
  hooks.setup = setup_;
  hooks.invoke = invoke_;
  hooks.window_event = window_event_;
  bool single_instance = false;
  for (const Plugin& p : plugins_) {
    switch (p.kind) {
      case Plugin::Kind::SingleInstance:
        single_instance = true;
        // If the plugin was added twice, the last callback wins.
        hooks.second_instance = p.on_second_instance;
        break;
      case Plugin::Kind::Opener: hooks.opener = true; break;
      case Plugin::Kind::Dialog: hooks.dialog = true; break;
      case Plugin::Kind::Fs: hooks.fs = true; break;
      case Plugin::Kind::DeepLink: break;  // no schemes configured: nothing to register
    }
  }

  // Copied now, because `context` is moved from below and the identifier is needed after that.
  const std::string id = context.config.identifier;
  const bool valid_id = g_application_id_is_valid(id.c_str());
  if (single_instance && !valid_id) return common::fail("invalid application identifier: " + id);
  // Without the plugin, each start is an independent instance, and an invalid identifier is
  // replaced by none instead of failing.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_DEFAULT_FLAGS |
                                              (single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
  GtkApplication* gapp = gtk_application_new(valid_id ? id.c_str() : nullptr, flags);
  // Never freed: worker threads may still reach the application while the process ends.
  auto* app = new gtk::ShellApp(std::move(context), std::move(hooks));
  app->set_gtk_app(gapp);
  gtk::init_main_queue();

  if (single_instance) {
    // The parameter type must match the tuple `hand_over` builds.
    GSimpleAction* action = g_simple_action_new("second-instance", G_VARIANT_TYPE("(aayay)"));
    g_signal_connect(action, "activate", G_CALLBACK(on_second_instance), app);
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
    g_object_unref(action);
  }
  // Without a display only a hand-over to a running instance can succeed; registering
  // as the first instance would start GTK, which ends the process on its own.
  const bool display = gtk_init_check(nullptr, nullptr);
  if (!display && !(single_instance && instance_running(id))) return common::fail("cannot open display");
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
    std::string text = error ? error->message : "cannot register the application";
    if (error) g_error_free(error);
    return common::fail(text);
  }
  // Whether another instance is the primary one is known only after registration.
  if (single_instance && g_application_get_is_remote(G_APPLICATION(gapp))) {
    hand_over(G_APPLICATION(gapp));
    return 0;
  }
  if (!display) return common::fail("cannot open display");

  app->init_web_context();
  app->create_windows();
  // Runs with the windows already created. A standard exception is reported, and the event loop
  // still starts.
  if (app->hooks().setup) {
    try {
      app->hooks().setup(*app);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "window shell: the setup hook failed: %s\n", e.what());
    }
  }
  // GApplication warns when nothing handles "activate"; the windows exist already, so the handler
  // has nothing to do.
  g_signal_connect(gapp, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
  const int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
  gtk::close_main_queue();
  return status;
}

}  // namespace webshell
