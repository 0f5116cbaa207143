// Commands of this area that are not built yet.
#include "operations/commands.h"

namespace operations {

CommandResult pst_convert(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::optional<json>&, webshell::Window&) {
  return shell::not_built("pst_convert");
}
CommandResult pst_merge(const std::vector<std::string>&, const std::string&) {
  return shell::not_built("pst_merge");
}
CommandResult pst_resume_available(const std::string&) {
  return shell::not_built("pst_resume_available");
}
CommandResult pst_read_logs() { return shell::not_built("pst_read_logs"); }

}  // namespace operations
