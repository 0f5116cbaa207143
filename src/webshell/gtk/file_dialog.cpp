#include "webshell/gtk/file_dialog.h"

#include "webshell/gtk/shell.h"
#include "webshell/ipc_message.h"

namespace webshell::gtk {
namespace {

// GTK's close (Escape) asks for the dialog's delete from an idle callback, one per key
// press, and drops none of them when the dialog is destroyed: two Escapes handled before
// the first callback ran (a busy machine) leave one that runs on the freed dialog. So
// close answers the dialog here, at once, and GTK's own close never runs.
void close_at_once(GtkDialog* dialog, gpointer) {
  g_signal_stop_emission_by_name(dialog, "close");
  gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace

std::vector<std::string> run_file_chooser(ShellApp& app, const ChooserOptions& options) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWindow* parent = options.parent && options.parent->alive() ? options.parent->gtk_window() : nullptr;
  std::string title = options.title;
  if (title.empty()) title = options.directory ? "Select Folder" : "Open File";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL,
                                                  options.directory ? "_Select" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "close", G_CALLBACK(close_at_once), nullptr);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!options.directory) {
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) {
        if (ext == "*")
          gtk_file_filter_add_pattern(filter, "*");
        else
          gtk_file_filter_add_pattern(filter, ipc::any_case_extension_pattern(ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the reference
    }
  }
  if (options.default_path && !options.default_path->empty()) {
    const std::string& p = *options.default_path;
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    } else {
      gchar* dir = g_path_get_dirname(p.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      g_free(dir);
    }
  }

  app.begin_modal();
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  app.end_modal();
  return paths;
}

}  // namespace webshell::gtk
