/*
 * Checks how the sign-in provider settings are read from a JSON file and which files are refused.
 * The tests write files with chosen contents and permission bits into a temporary folder, read
 * them back, and compare the resulting JSON and the text on standard error. A last test points
 * APPDATA at such a folder and asks the command which settings file it uses.
 */
#include "signin/provider_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"

namespace fs = std::filesystem;
using common::json;

namespace {

// A fresh temporary folder for one test, removed with everything in it when the object goes out of
// scope.
class SettingsFolder {
 public:
  SettingsFolder() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
    // root_ can be set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "provider-settings-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~SettingsFolder() { fs::remove_all(root_); }
  // Writes a file and gives it exactly the wanted mode. chmod is used because the mode of a newly
  // created file is narrowed by the umask. The unnamed stream closes at the end of its statement,
  // so the text is on disk before the file is read.
  fs::path write(const std::string& name, const std::string& text, mode_t mode) const {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
    return p;
  }
  fs::path path(const std::string& name) const { return root_ / name; }

 private:
  fs::path root_;
};

// Mixes usable and unusable entries: a redirect address shared by all providers, one provider that
// overrides it, a plain http address on a remote host and one on the loopback address, a secret
// that is a number, and an unknown provider.
const std::string kGood = R"({
  "redirectUri": "radevodad-mbox://oauth-callback",
  "google": {"clientId": "g-id", "clientSecret": "g-secret",
             "tokenEndpoint": "https://127.0.0.1:8443/token"},
  "microsoft": {"clientId": "m-id", "redirectUri": "https://example.com/cb",
                "authorizationEndpoint": "http://attacker.example/authorize",
                "tokenEndpoint": "http://127.0.0.1:9000/token", "clientSecret": 7},
  "other": {"clientId": "x"}
})";

}  // namespace

TEST(ProviderSettings, AFilePrivateToTheUserGivesTextsOfKnownProvidersOnly) {
  SettingsFolder dir;
  const json got = signin::read_provider_settings(dir.write("oauth.json", kGood, 0600));
  EXPECT_EQ(got, json::parse(R"({
    "google": {"clientId": "g-id", "clientSecret": "g-secret",
               "redirectUri": "radevodad-mbox://oauth-callback",
               "tokenEndpoint": "https://127.0.0.1:8443/token"},
    "microsoft": {"clientId": "m-id", "redirectUri": "https://example.com/cb",
                  "tokenEndpoint": "http://127.0.0.1:9000/token"}
  })"));
}

// What cannot be trusted with secrets, or is no settings object, gives no settings; the
// refusal names the file, never its content.
TEST(ProviderSettings, FilesThatOthersMayReadOrThatAreNoObjectGiveNothing) {
  SettingsFolder dir;
  // The link's target has good content and mode 0600, so the link itself is the only reason for
  // refusal.
  dir.write("target.json", kGood, 0600);
  fs::create_symlink(dir.path("target.json"), dir.path("link.json"));
  fs::create_directory(dir.path("folder.json"));
  struct Case {
    fs::path file;
    const char* said;  // on standard error; empty for nothing
  };
  // Each row has one defect. Modes 0640 and 0604 let the group or others read, 0620 lets the group
  // write. big.json is valid JSON after its spaces, but at 70 * 1024 + 2 = 71682 bytes it exceeds
  // 65536. A missing file is the normal case of no settings and is not reported.
  const Case cases[] = {
      {dir.path("missing.json"), ""},
      {dir.write("group.json", kGood, 0640), "other users"},
      {dir.write("world.json", kGood, 0604), "other users"},
      {dir.write("writable.json", kGood, 0620), "other users"},
      {dir.path("link.json"), "link"},
      {dir.path("folder.json"), "regular file"},
      {dir.write("array.json", "[1, 2]", 0600), "JSON object"},
      {dir.write("broken.json", "{\"google\": ", 0600), "JSON object"},
      {dir.write("big.json", std::string(70 * 1024, ' ') + "{}", 0600), "64 KiB"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const json got = signin::read_provider_settings(c.file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, json::object()) << c.file;
    if (*c.said)
      EXPECT_NE(err.find(c.said), std::string::npos) << c.file << ": " << err;
    else
      EXPECT_EQ(err, "") << c.file;
    // Several of the refused files contain this secret, so a message quoting the content would be
    // caught here.
    EXPECT_EQ(err.find("g-secret"), std::string::npos);
  }
}

// The page names the file in its text for a copy without settings, whether or not it exists.
TEST(ProviderSettings, TheCommandNamesTheSettingsFile) {
  SettingsFolder dir;
  const char* saved = std::getenv("APPDATA");
  // Copied because setenv may invalidate the text getenv returned. Afterwards the old pointer
  // serves only to tell whether the variable was set.
  const std::string old = saved ? saved : "";
  setenv("APPDATA", dir.path("config").c_str(), 1);
  const auto answer = signin::oauth_provider_settings();
  ASSERT_TRUE(answer.ok());
  // The "config" folder was never created, so the name is given without the file existing.
  EXPECT_EQ(answer.value().value.at("file"), (dir.path("config") / "Ferrowind" / "oauth.json").string());
  if (saved)
    setenv("APPDATA", old.c_str(), 1);
  else
    unsetenv("APPDATA");
}
