// The token exchange, the refresh and the authorization URL through the real engine,
// against a local HTTPS token endpoint whose certificate the test makes and trusts
// through SSL_CERT_FILE.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/process.h"
#include "signin/commands.h"
#include "standin.h"
#include "support/recording_shell.h"

using common::json;
namespace fs = std::filesystem;

namespace {

// Searches the PATH folders in order and returns the first entry that may be executed, or an empty
// path if there is none. Empty PATH entries are skipped, and a fixed pair of folders stands in
// when PATH is not set.
fs::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  return {};
}

// Runs a program to its end; its exit code, or -1 when it could not start.
int run_quietly(const fs::path& program, const std::vector<std::string>& args) {
  // All three streams are closed off so that the program's messages do not mix with the test
  // output. A failed wait gives -1 as well.
  auto child = platform::spawn_process(program, args, {platform::Stdio::Null, platform::Stdio::Null,
                                                       platform::Stdio::Null});
  if (!child) return -1;
  auto code = (*child)->wait();
  return code ? static_cast<int>(*code) : -1;
}

// Gives each test its own certificate, key and endpoint process. SetUp makes the certificate,
// starts the script, learns its port and switches trust on; a test then points a command at
// endpoint() and reads from requests() what arrived. TearDown stops the process.
class TokenEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path openssl = find_program("openssl"), python = find_program("python3");
    ASSERT_FALSE(openssl.empty()) << "openssl is needed";
    ASSERT_FALSE(python.empty()) << "python3 is needed";
    cert_ = dir_.path() / "cert.pem";
    const fs::path key = dir_.path() / "key.pem";
    ASSERT_EQ(run_quietly(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                    "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                    "-keyout", key.string(), "-out", cert_.string()}),
              0);
    log_ = dir_.path() / "requests.jsonl";
    // Standard output is piped because the script reports its port there; its errors go straight
    // to the test's own output.
    auto child = platform::spawn_process(
        python, {RADEVODAD_TOKEN_ENDPOINT_SCRIPT, cert_.string(), key.string(), log_.string()},
        {platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Inherit});
    ASSERT_TRUE(child.ok()) << child.error();
    server_ = *child;
    platform::LineReader reader(server_->take_stdout());
    // Waits for the first line, the port number. If the script ends without writing one there is
    // no value, and the test stops here instead of failing later on a connection.
    auto port = reader.next_line();
    ASSERT_TRUE(port.ok() && port->has_value()) << "the endpoint did not start";
    base_ = "https://127.0.0.1:" + **port;
    trust(true);
  }

  // gtest calls this even when an assertion in SetUp failed, so the server may not exist yet. The
  // wait after the kill collects the ended process.
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    if (server_) {
      (void)server_->kill();
      (void)server_->wait();
    }
  }

  // Changes the environment of the test process, which engines started afterwards inherit, so it
  // must be called before the command under test. The certificate is self-signed and is accepted
  // only while the variable names it.
  void trust(bool on) {
    if (on)
      setenv("SSL_CERT_FILE", cert_.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }

  // The forms that reached the endpoint, in order.
  std::vector<json> requests() const {
    // Reads the log anew on each call, one JSON object per line, so it shows what has been
    // recorded up to then. A log that does not exist gives an empty list.
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  std::string endpoint(const char* path = "/token") const { return base_ + path; }

  standin::TempDir dir_;
  fs::path cert_, log_;
  std::string base_;
  std::shared_ptr<platform::Process> server_;
};

// Computes the PKCE "S256" challenge separately from the engine, so the two can be compared. The
// 32 bytes of the digest give 44 base64 characters, the last of them "="; without that padding 43
// remain.
std::string base64url_sha256(const std::string& text) {
  guint8 digest[32];
  gsize size = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  g_checksum_get_digest(sum, digest, &size);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, size);
  std::string out(b64);
  g_free(b64);
  // Swaps the two characters that are special in URLs for their base64url counterparts.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Splits the query into decoded values by name; a repeated name keeps its last value. Names are
// not decoded, and each pair is expected to contain "=". Only percent escapes are undone: a space
// sent as "+" would stay a plus, so a match on "app id" shows that it was sent as "%20".
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const std::string query = url.substr(url.find('?') + 1);
  gchar** pairs = g_strsplit(query.c_str(), "&", -1);
  for (gchar** p = pairs; *p; ++p) {
    std::string pair(*p);
    const auto eq = pair.find('=');
    gchar* value = g_uri_unescape_string(pair.substr(eq + 1).c_str(), nullptr);
    // An invalid escape makes the GLib call return null, which must not be turned into a string;
    // g_free accepts null.
    out[pair.substr(0, eq)] = value ? value : "";
    g_free(value);
  }
  g_strfreev(pairs);
  return out;
}

// Records the addresses and reports success, so the flow runs to its end without a browser.
class OpeningApp : public support::RecordingApp {
 public:
  webshell::Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

}  // namespace

TEST_F(TokenEndpoint, AnExchangedCodeGivesTheEndpointsTokens) {
  // Called by command name with camelCase arguments, so the mapping to the engine's request is
  // covered as well.
  auto r = support::call("exchange_oauth2_token",
                         json{{"code", "good-code"}, {"codeVerifier", "verifier-1"}, {"clientId", "app-id"},
                              {"clientSecret", ""}, {"redirectUri", "http://127.0.0.1:8080/cb"},
                              {"tokenEndpoint", endpoint()}});
  ASSERT_TRUE(r.ok) << r.value;
  // The endpoint's reply comes back whole, including the fields the command does not need for its
  // own decision.
  EXPECT_EQ(r.value, (json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"id_token", "h.e30.s"},
                           {"expires_in", 3599}, {"token_type", "Bearer"}}));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "application/x-www-form-urlencoded");
  // No client secret is sent when there is none.
  EXPECT_EQ(seen[0]["form"], (json{{"grant_type", "authorization_code"}, {"code", "good-code"},
                                   {"code_verifier", "verifier-1"}, {"client_id", "app-id"},
                                   {"redirect_uri", "http://127.0.0.1:8080/cb"}}));
}

TEST_F(TokenEndpoint, AnExpiredCodeGivesTheEndpointsDescription) {
  // Unescaped, the "&x=1" in the code would split off as a form field of its own. The client
  // secret is not empty this time and must reach the form.
  auto r = signin::exchange_oauth2_token("old code&x=1", "verifier-1", "app-id", "s3cret", "http://127.0.0.1/cb",
                                         endpoint());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Token exchange failed: invalid_grant: Bad Request: the code has expired");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["form"]["code"], "old code&x=1");  // escaped in the form, whole on arrival
  EXPECT_EQ(seen[0]["form"]["client_secret"], "s3cret");
}

TEST_F(TokenEndpoint, ARefreshGivesANewAccessTokenOrTheRefusal) {
  auto fresh = signin::refresh_oauth2_token("gmail", "rt-1", "app-id", "s", endpoint());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->value, (json{{"access_token", "at-2"}, {"expires_in", 3600}, {"token_type", "Bearer"}}));
  auto revoked = signin::refresh_oauth2_token("gmail", "old", "app-id", "s", endpoint());
  ASSERT_FALSE(revoked.ok());
  // The refresh names only the error code, whereas the exchange above adds the endpoint's
  // description.
  EXPECT_EQ(revoked.error(), "Token refresh failed: invalid_grant");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  // The service name "gmail" is given to the command but is not part of the form sent to the
  // endpoint.
  EXPECT_EQ(seen[0]["form"], (json{{"grant_type", "refresh_token"}, {"refresh_token", "rt-1"},
                                   {"client_id", "app-id"}, {"client_secret", "s"}}));
}

TEST_F(TokenEndpoint, AnUntrustedCertificateIsRefused) {
  // Undoes the trust set up by the fixture before the engine is started; the endpoint itself keeps
  // running unchanged.
  trust(false);
  auto r = signin::exchange_oauth2_token("good-code", "verifier-1", "app-id", "", "http://x/cb", endpoint());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Backend command failed: Could not reach the token endpoint: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  // The connection fails during the TLS handshake, before any HTTP request, so the code never
  // reaches the endpoint.
  EXPECT_TRUE(requests().empty());
}

TEST_F(TokenEndpoint, OnlyHttpsEndpointsWithJsonRepliesAreTaken) {
  struct Case {
    std::string endpoint, rejection;
  };
  // substr(5) cuts off "https", so the first row is the running endpoint's own address with "http"
  // in front. The broken path does answer, but not with a JSON object. The last row uses a port
  // where nothing is expected to listen.
  const Case cases[] = {
      {"http" + endpoint().substr(5), "Backend command failed: The token endpoint must be an https address\n"},
      {"file:///etc/passwd", "Backend command failed: The token endpoint must be an https address\n"},
      {endpoint("/broken"),
       "Backend command failed: The token endpoint answered HTTP 502 without a JSON object\n"},
      {"https://127.0.0.1:1/token", "Backend command failed: Could not reach the token endpoint: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto r = signin::refresh_oauth2_token("gmail", "rt-1", "app-id", "", c.endpoint);
    ASSERT_FALSE(r.ok());
    // Only the start is compared, because the reason for a failed connection follows the last
    // text.
    EXPECT_EQ(r.error().substr(0, c.rejection.size()), c.rejection);
  }
  EXPECT_EQ(requests().size(), 1u);  // only /broken was reached
}

TEST_F(TokenEndpoint, TheEngineMakesTheAuthorizationUrlWithAPkceChallenge) {
  OpeningApp app;
  support::RecordingWindow window(app);
  // The client id and the scope contain spaces, so their escaping in the query is tested too.
  auto r = signin::initiate_oauth2_flow({"gmail", "app id", "", "http://127.0.0.1:8080/cb",
                                         "https://accounts.example/o/auth", endpoint(), "mail openid"},
                                        app, window);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(app.opened.size(), 1u);
  const std::string url = r->value["AuthUrl"].get<std::string>();
  EXPECT_EQ(app.opened[0], url);
  EXPECT_EQ(url.rfind("https://accounts.example/o/auth?", 0), 0u) << url;
  const std::string verifier = r->value["CodeVerifier"].get<std::string>();
  // RFC 7636 asks for 43 to 128 characters from the unreserved set; the lower limit and the
  // alphabet are checked here.
  EXPECT_GE(verifier.size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
  const auto q = query_of(url);
  EXPECT_EQ(q.at("response_type"), "code");
  EXPECT_EQ(q.at("client_id"), "app id");
  EXPECT_EQ(q.at("redirect_uri"), "http://127.0.0.1:8080/cb");
  EXPECT_EQ(q.at("scope"), "mail openid");
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  // Recomputed from the returned verifier, which proves that the two belong together; otherwise a
  // later exchange would be refused.
  EXPECT_EQ(q.at("code_challenge"), base64url_sha256(verifier));
  // The caller gets the same state that is in the address, so it can compare it with the one in
  // the sign-in link.
  EXPECT_EQ(q.at("state"), r->value["State"]);
  EXPECT_EQ(q.at("access_type"), "offline");

  // Two starts never share a verifier or a state.
  auto again = signin::initiate_oauth2_flow({"office365", "app id", "", "http://127.0.0.1:8080/cb",
                                             "https://login.example/authorize?tenant=x", endpoint(), "s"},
                                            app, window);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->value["CodeVerifier"], r->value["CodeVerifier"]);
  EXPECT_NE(again->value["State"], r->value["State"]);
  // This endpoint already has a query, so the parameters are joined with "&" rather than a second
  // "?".
  EXPECT_EQ(again->value["AuthUrl"].get<std::string>().rfind("https://login.example/authorize?tenant=x&", 0), 0u);
  // The offline access parameter is added for "gmail" but not for "office365".
  EXPECT_EQ(query_of(again->value["AuthUrl"]).count("access_type"), 0u);

  // An authorization endpoint of another scheme is refused by the engine; nothing opens.
  app.opened.clear();
  auto local = signin::initiate_oauth2_flow({"gmail", "a", "", "r", "file:///etc/passwd", endpoint(), "s"},
                                            app, window);
  ASSERT_TRUE(local.ok());
  // The engine's refusal arrives as an answer with an "error" key, so r.ok() alone does not tell
  // whether the flow began.
  EXPECT_EQ(local->value, (json{{"error", "The authorization endpoint must be an https address"}}));
  EXPECT_TRUE(app.opened.empty());
}
