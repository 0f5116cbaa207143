// The modal GTK file chooser behind App::pick and the dialog plugin's open.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "webshell/api.h"

namespace webshell::gtk {

class ShellApp;
class ShellWindow;

struct ChooserOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  ShellWindow* parent = nullptr;
};

// UI thread. The chosen paths; empty when cancelled. Nothing reaches the program while
// the dialog is open.
std::vector<std::string> run_file_chooser(ShellApp& app, const ChooserOptions& options);

}  // namespace webshell::gtk
