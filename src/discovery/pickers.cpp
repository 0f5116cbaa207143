// The three pickers: one modal system dialog each, answered as text.
#include <string>
#include <vector>

#include "common/json.h"
#include "discovery/commands.h"

namespace discovery {

namespace {

// No parent window and no starting folder: only the title and, for files, the filter.
webshell::FileDialog folder_dialog(std::string title) {
  webshell::FileDialog dialog;
  dialog.title = std::move(title);
  dialog.directory = true;
  return dialog;
}

// A dialog that could not be shown is reported as such, not as a cancelled one.
common::Result<std::vector<std::string>> pick(webshell::App& app,
                                              const webshell::FileDialog& dialog) {
  auto chosen = app.pick(dialog);
  if (!chosen) return chosen.failure();
  for (auto& item : *chosen) item = common::to_utf8_lossy(item);
  return chosen;
}

CommandResult pick_folder(webshell::App& app, std::string title) {
  auto chosen = pick(app, folder_dialog(std::move(title)));
  if (!chosen) return chosen.failure();
  return common::json(chosen->empty() ? std::string() : chosen->front());
}

}  // namespace

CommandResult select_pst_files(webshell::App& app, webshell::Window&) {
  webshell::FileDialog dialog;
  dialog.title = "Select MBOX Files";
  // Mailboxes of mail programs often have no extension (Thunderbird's "Inbox").
  dialog.filters = {{"MBOX Files", {"mbox", "mbx", "mb", "mailbox"}}, {"All files", {"*"}}};
  dialog.multiple = true;
  auto chosen = pick(app, dialog);
  if (!chosen) return chosen.failure();
  return common::json(*chosen);
}

CommandResult select_pst_folder(webshell::App& app, webshell::Window&) {
  return pick_folder(app, "Select MBOX Folder");
}

CommandResult select_export_directory(webshell::App& app, webshell::Window&) {
  return pick_folder(app, "Select Export Directory");
}

}  // namespace discovery
