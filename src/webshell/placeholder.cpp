// Placeholder until the GTK backend is built.
#include "config/application_context.h"
#include "webshell/api.h"

namespace webshell {

Result<int> Builder::run(config::ApplicationContext) {
  return common::fail("the window shell is not built yet");
}

}  // namespace webshell
