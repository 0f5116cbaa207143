#include "config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace config {

namespace {

constexpr size_t kMinimumBuffer = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

}  // namespace

std::string mime_type_for(std::string_view key) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"json", "application/json"}, {"map", "application/json"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},
  };
  std::string ext(extension_of(key));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& e : kTypes)
    if (e.ext == ext) return std::string(e.type);
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  // The decoder writes straight into the result, which starts at the stored length and
  // doubles whenever it fills up.
  std::string out(std::max(stream.size(), kMinimumBuffer), '\0');
  size_t used = 0;
  size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  while (true) {
    size_t available_out = out.size() - used;
    auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    used = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or input that ends before the stream does
  }
  // Bytes after the end of the stream mean the record is not one clean stream.
  if (available_in != 0) return std::nullopt;
  out.resize(used);
  return out;
}

const AssetRecord* AssetTable::find(std::string_view key) const {
  if (records_.empty() || pairs_.empty()) return nullptr;
  const KeyHash h = hash_key(key, seed_);
  const uint32_t slot = slot_of(h, pairs_.data(), static_cast<uint32_t>(pairs_.size()),
                                static_cast<uint32_t>(records_.size()));
  const AssetRecord& r = records_[slot];
  return r.key == key ? &r : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetRecord* r = find(key);
  if (!r) return std::nullopt;
  return brotli_decompress(r->data);
}

std::vector<std::string> AssetTable::script_hashes(std::string_view) const {
  // No page carries hashes of its own: every page gets the global list.
  return {script_hashes_.begin(), script_hashes_.end()};
}

size_t AssetTable::size() const { return records_.size(); }

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // A query or fragment is not part of the file's name.
  if (const auto cut = raw.find_first_of("?#"); cut != std::string_view::npos)
    raw = raw.substr(0, cut);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  // Only ever table keys: a decoded ".." can name no file outside the table.
  const std::string key = "/" + path;
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = table.get(candidate)) {
      std::string type = mime_type_for(candidate);
      return ServedAsset{std::move(candidate), std::move(*bytes), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace config
