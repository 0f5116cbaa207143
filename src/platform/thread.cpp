/*
 * Runs a callable on a new pthread with a chosen stack size and blocks until it ends, so the
 * arguments and the panic flag can live in the caller's frame.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <exception>

namespace platform {

namespace {

struct ThreadArgs {
  const char* name;
  const std::function<void()>* body;
  bool panicked = false;
};

void* thread_main(void* p) {
  auto* args = static_cast<ThreadArgs*>(p);
  char name[16] = {};
  // Stops at 15 bytes, so the zeroed buffer stays terminated; pthread_setname_np refuses longer
  // names.
  std::strncpy(name, args->name, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);
  try {
    (*args->body)();
  } catch (...) {
    args->panicked = true;
  }
  return nullptr;
}

}  // namespace

common::Result<ThreadOutcome> run_on_thread(const char* name, size_t stack_bytes,
                                            const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadArgs args{name, &body};
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &args);
  pthread_attr_destroy(&attr);
  // The pthread calls return the error number instead of setting errno.
  if (rc != 0) return common::fail(std::strerror(rc));
  pthread_join(thread, nullptr);
  return args.panicked ? ThreadOutcome::Panicked : ThreadOutcome::Finished;
}

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
