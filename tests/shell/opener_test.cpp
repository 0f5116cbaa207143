// open_url hands only web, mail and telephone addresses to the system.
#include <gtest/gtest.h>

#include "shell/commands.h"
#include "support/recording_shell.h"

namespace {

// Stands in for the system's opener: it notes the address and reports success, so the tests open
// nothing and can see exactly what was let through.
class OpeningApp : public support::RecordingApp {
 public:
  webshell::Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

}  // namespace

TEST(OpenUrl, OnlyTheOpenersSchemesAreOpened) {
  OpeningApp app;
  // "HTTP" shows that the scheme is compared without regard to case. The mail and telephone
  // addresses have no "//" and are accepted all the same.
  for (const char* url : {"https://example.org/a?b=1", "HTTP://example.org", "mailto:ann@example.org",
                          "tel:+123"}) {
    SCOPED_TRACE(url);
    auto r = shell::open_url(app, url);
    EXPECT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(app.opened.size(), 4u);

  // "File:" is reported in lower case. "https:x\n" has two faults, a control character and no
  // "//", and the character is the one reported. For http and https a missing or single slash is
  // refused.
  const struct {
    const char* url;
    const char* rejection;
  } refused[] = {
      {"file:///etc/passwd",
       "Failed to open URL: addresses of the scheme 'file' are not opened (only http, https, mailto and tel)"},
      {"File:/etc/passwd",
       "Failed to open URL: addresses of the scheme 'file' are not opened (only http, https, mailto and tel)"},
      {"radevodad-mbox://oauth-callback?code=x",
       "Failed to open URL: addresses of the scheme 'radevodad-mbox' are not opened (only http, https, mailto "
       "and tel)"},
      {"/etc/passwd", "Failed to open URL: not an address with a scheme"},
      {"", "Failed to open URL: not an address with a scheme"},
      {"https://example.org/a b", "Failed to open URL: not a valid address (blanks or control characters inside)"},
      {"https:x\n", "Failed to open URL: not a valid address (blanks or control characters inside)"},
      {"https:example.com", "Failed to open URL: not a valid URL"},
      {"http:/example.com", "Failed to open URL: not a valid URL"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto r = shell::open_url(app, c.url);
    // Has to stop the test when it fails, because the next line reads the error, which a success
    // does not have.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.rejection);
  }
  // Still the four from the first loop: no refused address got as far as the application.
  EXPECT_EQ(app.opened.size(), 4u);
}
