// Process start-up: plugins, hooks, the context thread, and the splash hand-over.
#pragma once

#include <chrono>
#include <memory>

#include "webshell/api.h"

namespace shell {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr auto kSplashDelay = std::chrono::seconds(8);

// Runs the program; returns only with the exit status when the event loop has ended.
int run();

void setup_app(webshell::App& app);
void close_splash_after_delay(std::shared_ptr<webshell::Window> splash,
                              std::shared_ptr<webshell::Window> main);

}  // namespace shell
