// The single command handler: matches one of the program's command names, decodes
// the call's arguments and runs the body on the spot or as a task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_types.h"

namespace shell {

using core::CommandResult;
using core::json;

// Takes the call when its name is one of the program's; false otherwise (unanswered).
bool dispatch_command(webshell::Invocation&& call);

enum class Mode { Sync, Async };

struct CommandSpec {
  std::string_view name;
  Mode mode;
};

// The command of exactly this name, or null. No allocation.
const CommandSpec* find_command(std::string_view name);

// Decodes arguments of one call by their camelCase keys, with the bridge's rejection texts.
class ArgDecoder {
 public:
  ArgDecoder(std::string_view command, const webshell::Payload& payload)
      : command_(command), payload_(payload) {}

  common::Result<std::string> text(std::string_view key) const;
  common::Result<bool> boolean(std::string_view key) const;
  common::Result<int32_t> i32(std::string_view key) const;
  common::Result<std::vector<std::string>> texts(std::string_view key) const;
  common::Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  common::Result<std::optional<json>> optional_json(std::string_view key) const;

 private:
  // The value under `key`; null pointer when absent. Fails for a bytes payload.
  common::Result<const json*> lookup(std::string_view key) const;
  common::Failure reject(std::string_view key, const std::string& reason) const;
  common::Failure missing(std::string_view key) const;

  std::string_view command_;
  const webshell::Payload& payload_;
};

// The JSON reader's description of a value met where another kind was expected.
std::string describe_json_value(const json& value);

}  // namespace shell
