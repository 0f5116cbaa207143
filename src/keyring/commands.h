// Protecting texts at rest for the page: sealed with the user's keyring key.
#pragma once

#include "core/command_types.h"

namespace keyring {

// Answers the sealed text; fails "Failed to protect text: <reason>".
core::CommandResult protect_text(const std::string& text);
// Answers the clear text; fails "Failed to unprotect text: <reason>".
core::CommandResult unprotect_text(const std::string& sealed);

}  // namespace keyring
