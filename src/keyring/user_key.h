// The key that protects saved credentials, kept in the user's keyring (Secret Service).
#pragma once

#include <string>

#include "common/result.h"

namespace keyring {

// The user's key, created and stored on first use; fails when no keyring answers.
common::Result<std::string> user_key();

}  // namespace keyring
