/*
 * Calls ignore_sigpipe before handing control to the shell, whose result becomes the exit status.
 */
#include "platform/thread.h"
#include "shell/startup.h"

int main() {
  platform::ignore_sigpipe();
  return shell::run();
}
