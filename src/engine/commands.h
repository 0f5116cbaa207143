// Bodies of the engine service commands and the service's start and stop tasks.
#pragma once

#include "core/command_types.h"

namespace engine {

using core::CommandResult;

CommandResult get_service_health();
CommandResult restart_backend();

// Task bodies run on the asynchronous runtime by the setup hook and the close.
void start_service_on_setup();
void stop_service_on_close();

}  // namespace engine
