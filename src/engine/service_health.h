// The engine service's health report and manual restart, as coroutines.
#pragma once

#include <asio/awaitable.hpp>

#include "engine/commands.h"
#include "engine/service_records.h"

namespace engine {

// SERVICE_STATS read counter by counter, with the average worked out.
ServiceStatsSnapshot read_service_stats();

// The bodies of get_service_health and restart_backend.
asio::awaitable<CommandResult> service_health();
asio::awaitable<CommandResult> restart_service();

}  // namespace engine
