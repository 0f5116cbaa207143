// Placeholder until the configuration is built.
#include "config/application_context.h"

namespace config {

// Holds nothing but the defaults of its members, since the braces are empty.
ApplicationContext build_application_context() { return {}; }
std::optional<std::string> AssetTable::get(std::string_view) const { return std::nullopt; }
std::vector<std::string> AssetTable::script_hashes(std::string_view) const { return {}; }
size_t AssetTable::size() const { return 0; }
// The table is built on the first call and lives until the program ends, so callers may keep the
// reference; its default constructor leaves it without records.
const AssetTable& AssetTable::embedded() {
  static AssetTable t;
  return t;
}
bool AppCapability::allows(std::string_view, std::string_view, bool) const { return false; }
bool AppCapability::fs_path_allowed(std::string_view) const { return false; }
bool AppCapability::opener_url_allowed(std::string_view) const { return false; }

}  // namespace config
