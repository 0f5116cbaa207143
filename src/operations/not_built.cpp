// Commands of this area that are not built yet.
#include "operations/commands.h"

namespace operations {}  // namespace operations
