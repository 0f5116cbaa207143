// Bodies of the mailbox discovery commands.
#pragma once

#include "core/command_types.h"

namespace discovery {

using core::CommandResult;

// Each body answers with a CommandResult. A detection and the call that cancels it are matched by
// detection_id alone, and clear_pst_cache empties the store that would otherwise answer the next
// detection.
CommandResult select_pst_files(webshell::App& app, webshell::Window& window);
CommandResult select_pst_folder(webshell::App& app, webshell::Window& window);
CommandResult select_export_directory(webshell::App& app, webshell::Window& window);
CommandResult scan_folder_for_pst_files(const std::string& folder_path);
CommandResult detect_outlook_pst_files(webshell::Window& window, const std::string& detection_id);
CommandResult cancel_detection(const std::string& detection_id);
CommandResult clear_pst_cache();

}  // namespace discovery
