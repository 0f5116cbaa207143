// Threads with a fixed stack size.
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.h"

namespace platform {

enum class ThreadOutcome { Finished, Panicked };

// Runs `body` on a new thread named `name` (at most 15 bytes are kept) with exactly
// `stack_bytes` of stack and waits for it. Fails with the system's reason when the
// thread cannot be created; Panicked when the body ended by an exception.
common::Result<ThreadOutcome> run_on_thread(const char* name, size_t stack_bytes,
                                            const std::function<void()>& body);

// Ignores SIGPIPE for the whole process: a closed pipe is an error value, not a signal.
void ignore_sigpipe();

}  // namespace platform
