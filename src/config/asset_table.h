// The interface's files, Brotli-compressed into the program at build time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_index.h"

namespace config {

struct AssetRecord {
  std::string_view key;   // "/index.html"
  std::string_view data;  // one Brotli stream
};

class AssetTable {
 public:
  constexpr AssetTable() = default;  // holds nothing
  // Records placed at their perfect-hash slots, as the build-time generator writes them;
  // `script_hashes` in key order.
  constexpr AssetTable(std::span<const AssetRecord> records, uint64_t seed,
                       std::span<const Displacement> pairs,
                       std::span<const std::string_view> script_hashes)
      : records_(records), seed_(seed), pairs_(pairs), script_hashes_(script_hashes) {}

  // The decompressed bytes of the file under `key` ("/assets/x.js"), or nothing.
  std::optional<std::string> get(std::string_view key) const;
  // Hash texts a content-security policy for this page would name.
  std::vector<std::string> script_hashes(std::string_view page_key) const;
  size_t size() const;
  // Every record, in slot order.
  std::span<const AssetRecord> records() const { return records_; }

  static const AssetTable& embedded();

 private:
  const AssetRecord* find(std::string_view key) const;

  std::span<const AssetRecord> records_;
  uint64_t seed_ = 0;
  std::span<const Displacement> pairs_;
  std::span<const std::string_view> script_hashes_;
};

// Decompresses one Brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::string> brotli_decompress(std::string_view stream);

// The content type of a table key, by its extension ("text/html" for "/index.html").
std::string mime_type_for(std::string_view key);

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
