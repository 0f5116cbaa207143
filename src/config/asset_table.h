// The interface's files, Brotli-compressed into the program at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct AssetRecord {
  std::string_view key;   // "/index.html"
  std::string_view data;  // one Brotli stream
};

class AssetTable {
 public:
  // The decompressed bytes of the file under `key` ("/assets/x.js"), or nothing.
  std::optional<std::string> get(std::string_view key) const;
  // Hash texts a content-security policy for this page would name.
  std::vector<std::string> script_hashes(std::string_view page_key) const;
  size_t size() const;

  static const AssetTable& embedded();
};

// What the shell serves for a request path of its own scheme.
struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string mime_type;
};

// Applies the serving rules: trailing "/" dropped, percent escapes decoded, the empty
// path as "index.html", then the fallbacks ".html", "/index.html" and "index.html".
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace config
