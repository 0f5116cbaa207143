/*
 * Pins the values of the built application record: identity, windows, plugin settings, package
 * data, assets, grants and icon. Most tests read one shared record that `context` builds on first
 * use, and `window` looks up entries inside it; one test builds a second record to compare. The
 * version parser is tested on its own at the end. A deliberate change to the configuration has to
 * be made here as well.
 */
#include "config/application_context.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using config::ApplicationContext;
using config::WindowSettings;

const ApplicationContext& context() {
  // Built once, on the first call, and handed out as const, so no test can alter what a later one
  // reads. The order in which tests run therefore does not matter.
  static const ApplicationContext ctx = config::build_application_context();
  return ctx;
}

const WindowSettings& window(std::string_view label) {
  for (const auto& w : context().config.windows)
    if (w.label == label) return w;
  // An unknown label fails the calling test through the exception instead of letting it check a
  // default window. The reference returned above stays valid because the record lives until the
  // process ends.
  throw std::runtime_error("no window " + std::string(label));
}

TEST(ApplicationContext, Identity) {
  const auto& c = context().config;
  EXPECT_EQ(c.product_name, "RadevOdad ZERU Rerevevav");
  EXPECT_EQ(c.product_name.size(), 24u);
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, "com.radevodad.mbox-convertor");
  // Absent is meant here, which differs from present but empty.
  EXPECT_FALSE(c.executable_name.has_value());
  EXPECT_FALSE(c.content_security_policy.has_value());
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_EQ(c.dev_url, "http://localhost:1430");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
}

TEST(ApplicationContext, WindowsInOrderSplashFirst) {
  const auto& windows = context().config.windows;
  // Stops the test on a wrong count, since the indexing below would otherwise read past the end.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "splashscreen");
  EXPECT_EQ(windows[1].label, "main");
}

TEST(ApplicationContext, SplashWindow) {
  const auto& w = window("splashscreen");
  EXPECT_EQ(w.url, "splashscreen.html");
  EXPECT_EQ(w.title, "RadevOdad ZERU Rerevevav");
  EXPECT_EQ(w.width, 460);
  EXPECT_EQ(w.height, 250);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.shadow);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus && w.focusable);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_TRUE(w.create);
}

TEST(ApplicationContext, MainWindow) {
  // Apart from address and size, this window differs from the splash window in four flags: it has
  // a shadow, starts hidden, does not stay on top and does appear in the taskbar. The splash
  // window is the one visible at creation.
  const auto& w = window("main");
  EXPECT_EQ(w.url, "/");
  EXPECT_EQ(w.title, "RadevOdad ZERU Rerevevav");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 600);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.focus && w.focusable);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_TRUE(w.create);
}

TEST(ApplicationContext, DeepLinkPluginSettingsOnly) {
  const auto& plugins = context().config.plugins;
  // The exact count makes settings for an additional plugin fail the test. The key is then
  // asserted before `at`, which would throw if it were missing.
  ASSERT_EQ(plugins.size(), 1u);
  ASSERT_TRUE(plugins.count("deep-link"));
  // Compared as parsed values, so spacing in the source text does not matter.
  EXPECT_EQ(plugins.at("deep-link"), nlohmann::json::parse(R"({"schemes":["radevodad"]})"));
}

TEST(ApplicationContext, PackageInfo) {
  const auto& p = context().package_info;
  EXPECT_EQ(p.name, "RadevOdad ZERU Rerevevav");
  EXPECT_EQ(p.description, "RadevOdad ZERU Rerevevav");
  EXPECT_EQ(p.package_name, "RadevOdad-MBOX-Duviruviv");
  EXPECT_FALSE(p.authors.empty());
  // These numbers must agree with the version string checked in the Identity test.
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre_release.empty());
  EXPECT_TRUE(p.version.build_metadata.empty());
}

TEST(ApplicationContext, CarriesAssetsCapabilityAndIcon) {
  const auto& ctx = context();
  // Compares addresses: the record must point at the one embedded table, not at a copy with equal
  // content.
  EXPECT_EQ(ctx.assets, &config::AssetTable::embedded());
  EXPECT_EQ(ctx.capability.grants.size(), 133u);
  EXPECT_EQ(ctx.default_window_icon.width, 16u);
  EXPECT_EQ(ctx.default_window_icon.height, 16u);
  // The icon is a real picture: opaque centre, transparent rounded corner.
  const auto& px = ctx.default_window_icon.rgba;
  // Pixels are stored row by row, four bytes each with alpha last. For (8, 8) the index is (8 * 16
  // + 8) * 4 + 3 = 547. The 16 is the icon's width, so an icon of another size needs a new
  // formula.
  auto alpha = [&](int x, int y) { return px[(y * 16 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(8, 8), 255);
  // A limit instead of zero leaves room for a faintly covered corner pixel.
  EXPECT_LT(alpha(0, 0), 64);
  EXPECT_LT(alpha(15, 0), 64);
}

TEST(ApplicationContext, BuildsTheSameRecordTwice) {
  const auto a = config::build_application_context();
  // Windows and grants are compared by count only; the icon is compared byte for byte.
  EXPECT_EQ(a.config.windows.size(), context().config.windows.size());
  EXPECT_EQ(a.default_window_icon.rgba, context().default_window_icon.rgba);
  EXPECT_EQ(a.capability.grants.size(), context().capability.grants.size());
}

TEST(SemVer, ParsesVersions) {
  const auto v = config::parse_semver("1.1.0");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.patch, 0u);
  // The pre-release runs from the hyphen to the plus sign and keeps its dot; the rest is build
  // metadata. Neither separator is stored.
  const auto w = config::parse_semver("2.10.3-rc.1+build.7");
  EXPECT_EQ(w.major, 2u);
  EXPECT_EQ(w.minor, 10u);
  EXPECT_EQ(w.patch, 3u);
  EXPECT_EQ(w.pre_release, "rc.1");
  EXPECT_EQ(w.build_metadata, "build.7");
}

TEST(SemVer, RejectsMalformedVersions) {
  // Besides missing or extra parts, this covers leading zeros, also in a numeric pre-release, a
  // suffix sign with nothing after it, and a number too large for 64 bits. All must raise the same
  // exception type, so a caller needs one handler.
  for (const char* bad : {"", "1", "1.1", "1.1.0.0", "01.1.0", "1.1.x", "1..0", "1.1.0-",
                          "1.1.0+", "1.1.0-01", "v1.1.0", " 1.1.0", "1.1.-1",
                          "99999999999999999999.0.0"}) {
    EXPECT_THROW(config::parse_semver(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
