// handle_oauth_deep_link: turns a sign-in link of the program's own scheme into the
// oauth-callback event. The state is not compared and the code not exchanged here: the
// page's sign-in client does both.
#include <cstdio>
#include <map>
#include <optional>

#include "signin/commands.h"
#include "signin/url.h"

namespace signin {

namespace {

constexpr std::string_view kAppWord = "radevodad-mbox";

// One line each: control characters from the link would break the line up.
void diagnostic(std::string line) {
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::fprintf(stderr, "%s\n", line.c_str());
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Emits the failure shape and rejects with `message`.
CommandResult refuse(webshell::App& app, const std::string& error, const json& app_value,
                     const std::optional<std::string>& state, std::string message) {
  (void)app.emit("oauth-callback",
                 json{{"app", app_value}, {"code", nullptr}, {"error", error}, {"state", text_or_null(state)}});
  return common::fail(std::move(message));
}

}  // namespace

CommandResult handle_oauth_deep_link(webshell::App& app, const std::string& url) {
  // Only the part before the query: the query carries the authorization code.
  diagnostic("Received deep link: " + url.substr(0, url.find('?')));
  auto parsed = parse_absolute_url(url);
  if (!parsed) return common::fail("Invalid deep link URL: " + parsed.error());

  std::map<std::string, std::string> params;  // a repeated name keeps its last value
  if (parsed->query)
    for (auto& [name, value] : parse_form_urlencoded(*parsed->query)) params[name] = std::move(value);
  const auto param = [&](const char* name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  const auto error = param("error"), app_param = param("app"), code = param("code"),
             state = param("state");

  if (error) return refuse(app, *error, text_or_null(app_param), state, "OAuth error: " + *error);
  if (!app_param) {
    const std::string text = "No app parameter in deep link";
    diagnostic(text);
    return refuse(app, text, nullptr, state, text);
  }
  if (*app_param != kAppWord) {
    const std::string text =
        "Deep link intended for '" + *app_param + "', not '" + std::string(kAppWord) + "'";
    diagnostic(text);
    return refuse(app, text, *app_param, state, text);
  }
  diagnostic("Deep link is for this app (radevodad-mbox)");
  if (!code) {
    const std::string text = "No authorization code found in deep link";
    return refuse(app, text, std::string(kAppWord), state, text);
  }
  diagnostic("Authorization code received successfully");
  json payload{{"app", kAppWord}, {"code", *code}, {"state", text_or_null(state)}, {"success", true}};
  (void)app.emit("oauth-callback", payload);
  return payload;
}

}  // namespace signin
