// Commands of this area that are not built yet.
#include "discovery/commands.h"

namespace discovery {

// Every body here leaves its arguments unnamed and unread and returns what shell::not_built gives
// for the command's name. That name is a string typed by hand in each body, so renaming a command
// means changing its text as well.
CommandResult select_pst_files(webshell::App&, webshell::Window&) {
  return shell::not_built("select_pst_files");
}
CommandResult select_pst_folder(webshell::App&, webshell::Window&) {
  return shell::not_built("select_pst_folder");
}
CommandResult select_export_directory(webshell::App&, webshell::Window&) {
  return shell::not_built("select_export_directory");
}
CommandResult scan_folder_for_pst_files(const std::string&) {
  return shell::not_built("scan_folder_for_pst_files");
}
CommandResult detect_outlook_pst_files(webshell::Window&, const std::string&) {
  return shell::not_built("detect_outlook_pst_files");
}
CommandResult cancel_detection(const std::string&) { return shell::not_built("cancel_detection"); }
CommandResult clear_pst_cache() { return shell::not_built("clear_pst_cache"); }

}  // namespace discovery
