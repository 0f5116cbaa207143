// Where the engine lies: beside the program's own executable.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace engine {

constexpr const char* kEngineFileName = "tamloEngine.exe";

// The engine's path, looked up anew at every call. Fails with "Ferrocore not found at
// <path>" when its metadata cannot be read (links followed); nothing checks that it is an
// executable file, so a folder of that name passes and its start fails later.
common::Result<std::filesystem::path> get_engine_path();

}  // namespace engine
