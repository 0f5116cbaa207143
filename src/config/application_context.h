// The compiled-in configuration that the window shell runs the program from.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asset_table.h"
#include "config/capability.h"

namespace config {

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool create = true;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build_metadata;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Configuration {
  std::string product_name;
  std::optional<std::string> executable_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::optional<std::string> content_security_policy;
  bool freeze_prototype = false;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::json> plugins;
};

struct WindowIcon {
  uint32_t width = 16, height = 16;
  std::array<uint8_t, 16 * 16 * 4> rgba{};
};

struct ApplicationContext {
  Configuration config;
  const AssetTable* assets = nullptr;
  WindowIcon default_window_icon;
  PackageInfo package_info;
  AppCapability capability;
};

// "1.1.0", "1.0.0-rc.1+build.5": a semantic version; throws std::invalid_argument
// on any other text.
SemVer parse_semver(std::string_view text);

// Builds the whole record from constants; runs once, on the context thread.
// Throws when a compiled-in constant does not parse (a programming error).
ApplicationContext build_application_context();

}  // namespace config
