// Parts of the engine service that are not built yet.
#include <cstdio>

#include "engine/commands.h"

namespace engine {

CommandResult get_service_health() { return shell::not_built("get_service_health"); }
CommandResult restart_backend() { return shell::not_built("restart_backend"); }

void start_service_on_setup() {
  std::fprintf(stderr, "Failed to start backend service: the engine service is not built yet\n");
}
void stop_service_on_close() {}

}  // namespace engine
