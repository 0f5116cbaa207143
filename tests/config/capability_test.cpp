/*
 * Checks which commands the interface's windows may call, and which file paths and addresses those
 * commands may touch. One capability object is built on first use and shared by the tests, which
 * read it without changing it. The command tests ask it about a command, a window label and
 * whether the page is the application's own. The FsScope tests point HOME at a temporary folder
 * for the length of one test and then ask about paths. Path normalisation is tested by itself
 * because the folder rules depend on it.
 */
#include "config/capability.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using config::AppCapability;

// Built once per process, at a moment that depends on which test runs first. The FsScope tests
// still see their own HOME, so the folder variables have to be resolved when a path is checked,
// not when this object is built.
const AppCapability& cap() {
  static const AppCapability c = config::build_app_capability();
  return c;
}

size_t count_plugin(std::string_view plugin) {
  // The closing "|" keeps a plugin whose name merely starts with the given one from being counted.
  const std::string prefix = "plugin:" + std::string(plugin) + "|";
  size_t n = 0;
  for (const auto& [key, grants] : cap().grants)
    if (key.starts_with(prefix)) ++n;
  return n;
}

TEST(Capability, GrantsExactly133CommandsByPlugin) {
  EXPECT_EQ(cap().grants.size(), 133u);
  // These counts add up to 133, the size of the whole grant map. A command added to or taken from
  // a plugin needs its count and both totals changed together.
  const std::map<std::string, size_t> expected = {
      {"app", 7},  {"dialog", 5}, {"event", 4},     {"fs", 24},   {"image", 5},   {"menu", 22},
      {"opener", 3}, {"path", 8}, {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 39}};
  size_t total = 0;
  for (const auto& [plugin, n] : expected) {
    EXPECT_EQ(count_plugin(plugin), n) << plugin;
    total += n;
  }
  EXPECT_EQ(total, 133u);  // no key outside these plugins
  EXPECT_EQ(count_plugin("deep-link"), 0u);
  EXPECT_EQ(count_plugin("single-instance"), 0u);
}

TEST(Capability, EveryGrantNamesBothWindowsAndOwnPagesOnly) {
  for (const auto& [key, grants] : cap().grants) {
    ASSERT_FALSE(grants.empty()) << key;
    for (const auto& g : grants) {
      // Vectors compare in order, so the two labels must also stand in this sequence.
      EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "splashscreen"})) << key;
      EXPECT_TRUE(g.own_pages_only) << key;
    }
  }
  // One command can hold several grants. The map counts commands, so the 133 above is not the
  // number of grants.
  EXPECT_EQ(cap().grants.at("plugin:dialog|open").size(), 2u);
  EXPECT_EQ(cap().grants.at("plugin:opener|open_url").size(), 2u);
  EXPECT_EQ(cap().grants.at("plugin:opener|open_path").size(), 1u);
  for (const auto& [key, grants] : cap().grants)
    if (key.starts_with("plugin:fs|")) {
      EXPECT_GE(grants.size(), 5u) << key;
      EXPECT_LE(grants.size(), 6u) << key;
    }
  EXPECT_FALSE(cap().own_commands_checked);
}

// The last argument says that the page is one of the application's own. Each command here has to
// pass for both window labels.
TEST(Capability, PageCommandsAllowedFromBothWindows) {
  // What the interface itself calls.
  for (const char* cmd :
       {"plugin:window|set_size", "plugin:window|set_min_size", "plugin:window|set_resizable",
        "plugin:window|center", "plugin:window|minimize", "plugin:window|maximize",
        "plugin:window|unmaximize", "plugin:window|is_maximized", "plugin:window|close",
        "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
        "plugin:path|resolve_directory", "plugin:fs|exists", "plugin:fs|mkdir",
        "plugin:opener|open_url", "plugin:app|version", "plugin:app|name"}) {
    EXPECT_TRUE(cap().allows(cmd, "main", true)) << cmd;
    EXPECT_TRUE(cap().allows(cmd, "splashscreen", true)) << cmd;
  }
}

// Each row breaks one condition of a call: the label, the origin or the command. Labels and
// commands are compared whole and with case, so "Main", "main " and an extra "|x" fail although
// "main" with the plain command passes.
TEST(Capability, RefusedCalls) {
  struct Case {
    const char* command;
    const char* label;
    bool own_origin;
  };
  const Case refused[] = {
      {"plugin:window|set_size", "other", true},
      {"plugin:window|set_size", "Main", true},
      {"plugin:window|set_size", "main ", true},
      {"plugin:window|set_size", "", true},
      {"plugin:window|set_size", "main", false},  // a page from another address
      {"plugin:window|set_decorations", "main", true},
      {"plugin:window|set_always_on_top", "main", true},
      {"plugin:window|set_always_on_top", "splashscreen", true},
      {"plugin:window|toggle_maximize", "main", true},
      {"plugin:window|set_shadow", "main", true},
      {"plugin:window|set_position", "main", true},
      {"plugin:window|set_fullscreen", "main", true},
      {"plugin:window|set_icon", "main", true},
      {"plugin:window|set_title", "main", true},
      {"plugin:deep-link|get_current", "main", true},
      {"plugin:deep-link|register", "main", true},
      {"plugin:deep-link|is_registered", "splashscreen", true},
      {"plugin:shell|execute", "main", true},
      {"plugin:window", "main", true},
      {"plugin:", "main", true},
      {"plugin:window|set_size|x", "main", true},
      {"plugin:WINDOW|set_size", "main", true},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(cap().allows(c.command, c.label, c.own_origin))
        << c.command << " from " << c.label;
  // The text is compared in full, so a change in its wording shows up here.
  EXPECT_EQ(config::not_allowed_message("plugin:window|set_size"),
            "Command plugin:window|set_size not allowed by ACL");
}

// A name without the "plugin:" prefix needs no grant, so neither an unknown label nor a foreign
// origin stops it here. This goes with `own_commands_checked` being false.
TEST(Capability, OwnCommandsNeedNoGrant) {
  for (const char* label : {"main", "splashscreen", "anything"}) {
    EXPECT_TRUE(cap().allows("pst_explore", label, true));
    EXPECT_TRUE(cap().allows("pst_explore", label, false));
  }
}

TEST(Capability, ScopesAsListed) {
  const auto& fs_scope = cap().plugin_scopes.at("fs");
  ASSERT_EQ(fs_scope.allow.size(), 16u);
  EXPECT_TRUE(fs_scope.deny.empty());
  const char* order[] = {"$DOWNLOAD", "$DOWNLOAD/*", "$DOWNLOAD", "$DOWNLOAD/*",
                         "$DESKTOP",  "$DESKTOP/*",  "$DESKTOP",  "$DESKTOP/*",
                         "$DOCUMENT", "$DOCUMENT/*", "$DOCUMENT", "$DOCUMENT/*",
                         "$HOME",     "$HOME/*",     "$HOME",     "$HOME/*"};
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(fs_scope.allow[i].value, nlohmann::json({{"path", order[i]}}));
  const auto& opener = cap().plugin_scopes.at("opener");
  ASSERT_EQ(opener.allow.size(), 4u);
  EXPECT_TRUE(opener.deny.empty());
  // Only the first and the last of the four address patterns are compared by value. The others are
  // covered by the count and by the address test below.
  EXPECT_EQ(opener.allow[0].value, nlohmann::json({{"url", "mailto:*"}}));
  EXPECT_EQ(opener.allow[3].value, nlohmann::json({{"url", "https://*"}}));
  EXPECT_EQ(cap().plugin_scopes.size(), 2u);
}

// A home folder of our own with a user-dirs file naming the desktop and downloads.
class FsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test programs that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("radevodad-cap-" + std::to_string(::getpid()));
    home_ = (root_ / "Home").string();
    fs::create_directories(root_ / "Home/.config");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a path is checked. The desktop gets a name other than "Desktop" to show that the
    // entry is read, while documents get no entry so that the default applies.
    std::ofstream(root_ / "Home/.config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    // Both variables are saved before they are changed. XDG_CONFIG_HOME is then removed because a
    // value from the real session would lead away from the .config folder written above.
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was not set before is removed again, not set to an empty string, since the
      // two can mean different things to later tests.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  void save(const char* name) {
    const char* v = ::getenv(name);
    // The value is copied because the pointer from getenv may go stale once setenv changes the
    // variable.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path root_;
  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FsScope, AllowedAndForbiddenPaths) {
  const std::string h = home_;
  const std::pair<std::string, bool> cases[] = {
      {h + "/Schreibtisch", true},
      {h + "/Schreibtisch/mbox-export", true},
      {h + "/Schreibtisch/mbox-export/", true},
      {h + "/Schreibtisch/.hidden", true},      // "*" matches dot names
      {h + "/Schreibtisch/a/b", false},         // two levels below the desktop
      {h + "/Schreibtisch/mbox-export/x.eml", false},
      {h + "/Documents/report.pdf", true},      // no entry: ~/Documents
      {h + "/Documents/sub/report.pdf", false},
      {h + "/Downloads/in.mbox", true},
      {h + "/Desktop", true},                   // a direct child of home ...
      {h + "/Desktop/in.mbox", false},          // ... but not the desktop here
      {h, true},
      {h + "/.bashrc", true},
      {h + "/.ssh/id_rsa", false},
      {"/etc/passwd", false},
      {"/", false},
      {"/tmp/x", false},
      {"relative/path", false},
      {"", false},
      // Separators, dots and case.
      {h + "\\Schreibtisch\\mbox-export", true},
      {h + "//Schreibtisch///mbox-export", true},
      {h + "/./Schreibtisch/./x", true},
      {h + "/SCHREIBTISCH/x", true},
      {h + "/Schreibtisch/sub/../x", true},
      // Traversal out of the user folders never matches.
      {h + "/Schreibtisch/../../etc", false},
      {h + "/Schreibtisch/../../../../../etc/passwd", false},
      {h + "/Schreibtisch/..\\..\\etc", false},
      {h + "/../" + fs::path(h).filename().string() + "/Schreibtisch/x", true},
      {h + "/Schreibtisch/a/..", true},
      // "*" matches dot names, so unnormalised "$HOME/*" would admit the parent of home.
      {h + "/..", false},
      {h + "/Schreibtisch/..", true},           // home itself
      {h + "x/file", false},                    // a sibling whose name starts like home
      {h + "-other", false},
  };
  for (const auto& [path, allowed] : cases)
    EXPECT_EQ(cap().fs_path_allowed(path), allowed) << path;
  EXPECT_EQ(config::forbidden_path_message("/etc/passwd"), "forbidden path: /etc/passwd");
}

// With "*" read as a pattern, "stAr/file" would match the home folder "st*r", and "st/r/file"
// would too if the star could cross a slash. The first check shows that the literal name still
// works.
TEST_F(FsScope, FolderNameIsLiteralNotAPattern) {
  // A "*" in the home folder's own name must not act as a wildcard.
  const std::string starred = (root_ / "st*r").string();
  fs::create_directories(starred);
  ::setenv("HOME", starred.c_str(), 1);
  EXPECT_TRUE(cap().fs_path_allowed(starred + "/file"));
  EXPECT_FALSE(cap().fs_path_allowed((root_ / "stAr/file").string()));
  EXPECT_FALSE(cap().fs_path_allowed((root_ / "st/r/file").string()));
}

// ".." at the root stays at the root, so "/../.." gives "/". Three dots and ".b" are ordinary
// names. A relative or empty path gives no result at all, since there is nothing to resolve it
// against.
TEST(PathNormalisation, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},         {"/a/b/", "/a/b"},   {"/a//b", "/a/b"},   {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/../..", "/"},     {"\\a\\b", "/a/b"},  {"/a/b/..", "/a"},
      {"/a/...", "/a/..."}, {"/a/.b", "/a/.b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(config::normalize_scope_path(in), out) << in;
  EXPECT_FALSE(config::normalize_scope_path("a/b"));
  EXPECT_FALSE(config::normalize_scope_path(""));
}

TEST(OpenerScope, Addresses) {
  const std::pair<const char*, bool> cases[] = {
      {"mailto:support@example.com", true},
      {"tel:+15551234", true},
      {"http://example.com/a/b?c=d#e", true},
      {"https://example.com/", true},
      {"HTTPS://example.com/", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"radevodad-mbox://oauth-callback?code=x", false},
      {"http:example.com", false},
      {"https:/example.com", false},
      {"mailto", false},
      {"", false},
      {"https://exa mple.com", false},
      {" https://example.com", false},
      {"https://example.com\n", false},
      {"xhttps://example.com", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(cap().opener_url_allowed(url), allowed) << url;
}

}  // namespace
