/*
 * Gathers the program's fixed settings into one ApplicationContext: product strings, two windows,
 * the development address, icons, the asset table and the capability. build_application_context()
 * copies the constants into the record and checks two of them on the way, the development address
 * with check_url() and the version with parse_semver(). Both throw std::invalid_argument, so a bad
 * constant ends the work and no half-filled record is returned. parse_semver() cuts a version from
 * the right, build metadata first, then pre-release, and leaves three plain numbers for
 * parse_number().
 */
#include "config/application_context.h"

#include <charconv>
#include <stdexcept>

#include "config/window_icon_data.h"

#ifndef RADEVODAD_FRONTEND_DIST
#define RADEVODAD_FRONTEND_DIST "ui/dist"
#endif

namespace config {

namespace {

// Serves as both window titles, the configured product name and the package's name and
// description, so a change here shows in all of them.
constexpr std::string_view kProductName = "RadevOdad ZERU Rerevevav";
constexpr std::string_view kVersion = "1.1.0";
constexpr std::string_view kIdentifier = "com.radevodad.mbox-convertor";
constexpr std::string_view kPackageName = "RadevOdad-MBOX-Duviruviv";
// The maker's name, as the package record names its author.
constexpr std::string_view kMakerName = "TamloSoft";
// Only development builds load the interface from this server.
constexpr std::string_view kDevServerUrl = "http://localhost:1430";
constexpr std::string_view kFrontendDist = RADEVODAD_FRONTEND_DIST;
// Packaging only (installer, executable icon); icon.ico also gives the window icon.
constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png",
                                             "icons/128x128@2x.png", "icons/icon.icns",
                                             "icons/icon.ico"};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

uint64_t parse_number(std::string_view s, std::string_view what) {
  uint64_t v = 0;
  const bool leading_zero = s.size() > 1 && s.front() == '0';
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value above 64 bits through ec; the digit and leading-zero tests refuse
  // an empty text and "01", while a single "0" passes.
  if (!all_digits(s) || leading_zero || ec != std::errc() || end != s.data() + s.size())
    throw std::invalid_argument("invalid " + std::string(what) + ": " + std::string(s));
  return v;
}

bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  // The bound is <= so that a trailing dot is noticed: in "rc." the second pass starts at 3, the
  // size, finds an empty identifier and answers false. For "rc.1" start goes 0, 3, 5 and the loop
  // ends.
  while (start <= s.size()) {
    const size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view id = s.substr(start, dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
    start = dot + 1;
  }
  return true;
}

// A URL of the form scheme://host[:port][/path]; throws when it is not.
void check_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    throw std::invalid_argument("invalid URL: " + std::string(url));
  for (size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) throw std::invalid_argument("invalid URL scheme: " + std::string(url));
  }
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Without a colon this is npos, and substr(0, npos) then takes the whole authority as the host.
  // In "localhost:1430" it is 9, which gives "localhost" and "1430".
  const auto colon = authority.rfind(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) throw std::invalid_argument("invalid URL host: " + std::string(url));
  // Taken as unsigned, bytes from 0x80 up pass; as signed char they would be negative and fail the
  // <= 0x20 test.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) throw std::invalid_argument("invalid URL: " + std::string(url));
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // The order matters: parse_number() sees only one to five digits here, so it cannot overflow,
    // and it throws by itself on a leading zero such as "080".
    if (!all_digits(port) || port.size() > 5 || parse_number(port, "port") > 65535)
      throw std::invalid_argument("invalid URL port: " + std::string(url));
  }
}

// Sets every field itself, as main_window() does, so the defaults in WindowSettings matter for
// neither; a field added there takes its default until both functions set it.
WindowSettings splash_window() {
  WindowSettings w;
  w.label = "splashscreen";
  w.url = "splashscreen.html";
  w.title = std::string(kProductName);
  w.width = 460;
  w.height = 250;
  w.center = true;
  w.resizable = false;
  w.maximizable = w.minimizable = w.closable = true;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.visible = true;
  w.focus = w.focusable = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.drag_drop_enabled = true;
  w.create = true;
  return w;
}

WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.url = "/";
  w.title = std::string(kProductName);
  w.width = 1000;
  w.height = 600;
  w.center = true;
  w.resizable = false;
  w.maximizable = w.minimizable = w.closable = true;
  w.transparent = true;
  w.decorations = false;
  w.shadow = true;
  w.visible = false;  // the splash hand-over shows it
  w.focus = w.focusable = true;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = true;
  w.create = true;
  return w;
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata goes first because it may hold a "-" itself: "1.0.0+a-b" would otherwise be cut
  // at the dash. "1.0.0-rc.1+build.5" is cut at 10, then at 5, leaving "1.0.0".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false))
      throw std::invalid_argument("invalid version: " + std::string(text));
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true))
      throw std::invalid_argument("invalid version: " + std::string(text));
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      core.find('.', d2 + 1) != std::string_view::npos)
    throw std::invalid_argument("invalid version: " + std::string(text));
  v.major = parse_number(core.substr(0, d1), "version");
  v.minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "version");
  v.patch = parse_number(core.substr(d2 + 1), "version");
  return v;
}

ApplicationContext build_application_context() {
  ApplicationContext ctx;
  Configuration& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.executable_name = std::nullopt;
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows = {splash_window(), main_window()};
  c.content_security_policy = std::nullopt;  // pages are served as stored, no policy header
  c.freeze_prototype = false;
  check_url(kDevServerUrl);
  c.dev_url = std::string(kDevServerUrl);
  c.frontend_dist = std::string(kFrontendDist);
  c.bundle_icons.assign(std::begin(kBundleIcons), std::end(kBundleIcons));
  // The deep-link plugin reads only "desktop" and "mobile": this entry registers nothing.
  c.plugins["deep-link"] = nlohmann::json{{"schemes", nlohmann::json::array({"radevodad"})}};

  ctx.assets = &AssetTable::embedded();

  ctx.package_info.name = std::string(kProductName);
  ctx.package_info.version = parse_semver(kVersion);
  ctx.package_info.authors = std::string(kMakerName);
  ctx.package_info.description = std::string(kProductName);
  ctx.package_info.package_name = std::string(kPackageName);

  ctx.capability = build_app_capability();

  ctx.default_window_icon.width = 16;
  ctx.default_window_icon.height = 16;
  // The array has a fixed 16 * 16 * 4 = 1024 bytes, four per pixel, so another icon size means
  // changing the type in WindowIcon too.
  ctx.default_window_icon.rgba = kWindowIconRgba;
  return ctx;
}

}  // namespace config
