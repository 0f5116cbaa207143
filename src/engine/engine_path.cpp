/*
 * Derives the engine's path from the folder of the running executable and hands it out only after
 * stat has succeeded on it; each failing step returns its own text.
 */
#include "engine/engine_path.h"

#include <sys/stat.h>

#include "platform/paths.h"

namespace engine {

common::Result<std::filesystem::path> get_engine_path() {
  auto exe = platform::current_exe_path();
  if (!exe) return common::fail("failed to get current exe path: " + exe.error());
  const std::filesystem::path dir = exe->parent_path();
  if (dir.empty()) return common::fail("failed to get exe directory");
  std::filesystem::path engine = dir / kEngineFileName;
  struct stat st {};
  if (stat(engine.c_str(), &st) != 0) return common::fail("Ferrocore not found at " + engine.string());
  return engine;
}

}  // namespace engine
