// What one page call costs the program before and around its body: the bridge's message
// decoding and the dispatcher's name match and argument decoding, for greet.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "shell/dispatcher.h"
#include "webshell/ipc_message.h"

namespace {

// Both outcomes overwrite the same string, so a non-empty last after the loop shows that greet was
// answered, whether by resolve or by reject.
class CountingResponder final : public webshell::Responder {
 public:
  void resolve(std::string json_text) override { last = std::move(json_text); }
  void reject(std::string json_text) override { last = std::move(json_text); }
  std::string last;
};

void BM_DispatchGreet(benchmark::State& state) {
  auto responder = std::make_shared<CountingResponder>();
  const webshell::json args = {{"name", "Ann"}};
  for (auto _ : state) {
    // Built anew on each pass because dispatch_command takes it by move; args is const and
    // responder is passed as a named shared_ptr, so both are intact for the next pass.
    webshell::Invocation call{"greet", args, nullptr, nullptr, responder};
    benchmark::DoNotOptimize(shell::dispatch_command(std::move(call)));
  }
  if (responder->last.empty()) state.SkipWithError("greet was not answered");
}
BENCHMARK(BM_DispatchGreet);

void BM_DecodeAndDispatchGreet(benchmark::State& state) {
  auto responder = std::make_shared<CountingResponder>();
  const std::string token = webshell::ipc::make_token();
  // Four parts parted by newlines: token, J, command name, JSON arguments. The token must be the
  // one handed to parse_call below.
  const std::string message = token + "\nJ\ngreet\n{\"name\":\"Ann\"}";
  for (auto _ : state) {
    auto call = webshell::ipc::parse_call(message, token);
    // The decoded name and arguments are moved on, so decoding and dispatch are timed together
    // without an extra copy between them.
    webshell::Invocation inv{std::move(call->command), std::move(call->payload), nullptr, nullptr, responder};
    benchmark::DoNotOptimize(shell::dispatch_command(std::move(inv)));
  }
  if (responder->last.empty()) state.SkipWithError("greet was not answered");
}
BENCHMARK(BM_DecodeAndDispatchGreet);

// The name differs from greet only in its capital G.
void BM_UnknownCommand(benchmark::State& state) {
  auto responder = std::make_shared<CountingResponder>();
  const webshell::json args = webshell::json::object();
  for (auto _ : state) {
    webshell::Invocation call{"Greet", args, nullptr, nullptr, responder};
    benchmark::DoNotOptimize(shell::dispatch_command(std::move(call)));
  }
}
BENCHMARK(BM_UnknownCommand);

}  // namespace
