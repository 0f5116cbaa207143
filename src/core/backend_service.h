// The handle of one running engine service.
#pragma once

namespace engine {

// Filled in by the engine service (start, stop, its I/O tasks).
struct BackendService {};

}  // namespace engine
