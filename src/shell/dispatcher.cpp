/*
 * Takes a named call, finds its row in a constant table, runs the row's body and hands the outcome
 * to the call's responder. dispatch_command chooses the place: the calling thread for a Sync row,
 * otherwise a coroutine, a thread of its own or a worker. A body first decodes its arguments
 * through ArgDecoder, and the first one that fails ends it, so the function behind it is not
 * reached with partial input. Results and exceptions both end up in answer(). Calls share the
 * table and its index by length, which are only read once built.
 */
#include "shell/dispatcher.h"

#include <array>
#include <charconv>
#include <exception>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "discovery/commands.h"
#include "engine/commands.h"
#include "keyring/commands.h"
#include "operations/commands.h"
#include "shell/commands.h"
#include "core/runtime.h"
#include "signin/commands.h"
#include "signin/provider_settings.h"

namespace shell {

using common::fail;
using common::Failure;
using common::Result;

// ---- Argument decoding -------------------------------------------------------------

namespace {

std::string grave(std::string_view s) { return "`" + std::string(s) + "`"; }

// Works on text: the scientific form is split into sign, digits and exponent, then the decimal
// point is placed again by hand.
std::string float_text(double d) {
  // The shortest digits that read back to the same value, in plain (not exponent)
  // notation and always with a fraction: 2 is "2.0", 2^64 is "18446744073709552000.0".
  std::array<char, 64> buf{};
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer has room to spare.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(d);
  const std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  const size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  std::string sign, digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') sign = "-";
    else if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so the '+' of "e+19" is stepped over; left in, it
  // would stop the parse and keep the exponent at 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  // Digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  // Zero needs no case of its own: "0e+00" gives digits "0" and point 1, which the second branch
  // below prints as "0.0".
  const long n = static_cast<long>(digits.size());
  // The value is below 1: 0.05 is "5e-02", so point is -1 and one zero goes between "0." and the
  // digit 5.
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  // A whole number: 2^64 has 17 digits and point 20, so three zeros are added before ".0".
  if (point >= n) return sign + digits + std::string(static_cast<size_t>(point - n), '0') + ".0";
  // The point falls inside the digits: 12.5 is "1.25e+01", point is 2, and "125" is cut into "12"
  // and "5".
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

}  // namespace

// Names a value's kind for an "invalid type" or "invalid value" message. Scalars are shown with
// their value, but arrays and objects by kind only, so a large argument does not swell the error
// text.
std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean " + grave(v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return "integer " + grave(std::to_string(v.get<int64_t>()));
    case json::value_t::number_unsigned:
      return "integer " + grave(std::to_string(v.get<uint64_t>()));
    case json::value_t::number_float: return "floating point " + grave(float_text(v.get<double>()));
    case json::value_t::string: return "string " + common::dump_json(v);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "byte array";
  }
}

// Builds the common frame of the decoding errors. A number 5 sent as `port` to pst_send reads:
// invalid args `port` for command `pst_send`: invalid type: integer `5`, expected a string.
Failure ArgDecoder::reject(std::string_view key, const std::string& reason) const {
  return fail("invalid args " + grave(key) + " for command " + grave(command_) + ": " + reason);
}

// The command name appears twice in the final text, once from the frame that reject() adds and
// once from the reason built here.
Failure ArgDecoder::missing(std::string_view key) const {
  return reject(key, "command " + std::string(command_) + " missing required key " +
                         std::string(key));
}

// Has three outcomes: a failure for a bytes payload, a null pointer for an absent key, and a
// pointer into the payload, which must not be used after the payload is gone. A key holding JSON
// null counts as found, so each typed getter decides what null means: the required ones refuse it
// as a wrong type, the optional ones treat it as absent.
Result<const json*> ArgDecoder::lookup(std::string_view key) const {
  if (std::holds_alternative<webshell::Bytes>(payload_)) {
    return reject(key, "command " + std::string(command_) + " expected a value for key " +
                           std::string(key) + " but the IPC call used a bytes payload");
  }
  const json& args = std::get<json>(payload_);
  // Arguments that are not an object have no keys, so a command without required arguments still
  // runs, and one with them reports the key as missing.
  if (!args.is_object()) return static_cast<const json*>(nullptr);
  auto it = args.find(key);
  if (it == args.end()) return static_cast<const json*>(nullptr);
  return &*it;
}

// In the getters, `!v` tests for a failed look-up and `!*v` for an absent key; only after both may
// `**v` be read. Nothing is converted: 993 is refused where "993" is accepted.
Result<std::string> ArgDecoder::text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v.failure();
  if (!*v) return missing(key);
  if (!(*v)->is_string())
    return reject(key, "invalid type: " + describe_json_value(**v) + ", expected a string");
  return (*v)->get<std::string>();
}

// Takes only JSON true and false; 0, 1 and "true" are refused as wrong types.
Result<bool> ArgDecoder::boolean(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v.failure();
  if (!*v) return missing(key);
  if (!(*v)->is_boolean())
    return reject(key, "invalid type: " + describe_json_value(**v) + ", expected a boolean");
  return (*v)->get<bool>();
}

// Tells two errors apart: an integer outside the range is an "invalid value", while anything else,
// including the float 3.0, is an "invalid type".
Result<int32_t> ArgDecoder::i32(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v.failure();
  if (!*v) return missing(key);
  const json& j = **v;
  if (j.is_number_integer() || j.is_number_unsigned()) {
    // The JSON library keeps non-negative parsed integers as unsigned, so these are compared
    // unsigned. Read as int64_t first, 18446744073709551615 would turn into -1 and pass the range
    // test.
    const bool fits = j.is_number_unsigned() ? j.get<uint64_t>() <= INT32_MAX
                                             : (j.get<int64_t>() >= INT32_MIN &&
                                                j.get<int64_t>() <= INT32_MAX);
    if (!fits) return reject(key, "invalid value: " + describe_json_value(j) + ", expected i32");
    return static_cast<int32_t>(j.get<int64_t>());
  }
  return reject(key, "invalid type: " + describe_json_value(j) + ", expected i32");
}

// All or nothing: one element that is not a string fails the whole list, and the message names the
// list's key, not the element's position. An empty array is accepted and gives an empty vector.
Result<std::vector<std::string>> ArgDecoder::texts(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v.failure();
  if (!*v) return missing(key);
  const json& j = **v;
  if (!j.is_array())
    return reject(key, "invalid type: " + describe_json_value(j) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const json& e : j) {
    if (!e.is_string())
      return reject(key, "invalid type: " + describe_json_value(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An absent key and an explicit null both give an empty optional, so the callee can tell "not
// given" from false. A value of another type is still an error, not "not given".
Result<std::optional<bool>> ArgDecoder::optional_boolean(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v.failure();
  if (!*v || (*v)->is_null()) return std::optional<bool>();
  if (!(*v)->is_boolean())
    return reject(key, "invalid type: " + describe_json_value(**v) + ", expected a boolean");
  return std::optional<bool>((*v)->get<bool>());
}

// Accepts any kind of value unchecked, so the shape of the options is for the callee to judge. The
// value is copied out and does not depend on the payload afterwards.
Result<std::optional<json>> ArgDecoder::optional_json(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v.failure();
  if (!*v || (*v)->is_null()) return std::optional<json>();
  return std::optional<json>(**v);
}

// ---- The command table -------------------------------------------------------------

namespace {

using Body = CommandResult (*)(const ArgDecoder&, webshell::Invocation&);
// A body that awaits its engine: it holds no worker while the engine runs.
using AwaitedBody = asio::awaitable<CommandResult> (*)(std::shared_ptr<webshell::Invocation>);

// Where an asynchronous body runs: on a worker, or on a thread of its own for a body
// that blocks on the file system for long (a folder walk).
enum class Runs { Worker, OwnThread };

// A row sets either `body` or `awaited`, never both. A Sync row needs `body`, because
// dispatch_command does not look at `awaited` for it; `runs` counts only for an Async row with a
// `body`.
struct Entry {
  CommandSpec spec;
  Body body;
  AwaitedBody awaited = nullptr;
  Runs runs = Runs::Worker;
};

// Unwraps one decoded argument or ends the body with its rejection.
#define ARG(var, expr)                          \
  auto var##_decoded = (expr);                  \
  if (!var##_decoded) return var##_decoded.failure(); \
  auto var = std::move(var##_decoded).value()

// The same in an awaited body.
#define CO_ARG(var, expr)                          \
  auto var##_decoded = (expr);                     \
  if (!var##_decoded) co_return var##_decoded.failure(); \
  auto var = std::move(var##_decoded).value()

webshell::Window& window_of(webshell::Invocation& c) { return *c.window; }
webshell::App& app_of(webshell::Invocation& c) { return *c.app; }

// The account arguments that sending and the credential check share, in decode order.
Result<operations::CredentialArgs> decode_account(const ArgDecoder& d) {
  // The order of decoding decides which error the caller sees when several arguments are wrong:
  // only the first is reported.
  ARG(es, d.text("emailService"));
  ARG(u, d.text("username"));
  ARG(pw, d.text("password"));
  ARG(srv, d.text("server"));
  ARG(df, d.text("destinationFolder"));
  ARG(tid, d.text("tenantId"));
  ARG(cid, d.text("clientId"));
  ARG(cs, d.text("clientSecret"));
  ARG(port, d.text("port"));
  ARG(ssl, d.boolean("useSsl"));
  ARG(oauth, d.boolean("useOauth"));
  ARG(tok, d.text("oauthToken"));
  ARG(rt, d.text("refreshToken"));
  // Filled by position, so this list has to follow the order CredentialArgs expects. Many
  // neighbours are plain strings, and swapping two of them, such as `cid` and `cs`, would compile
  // without complaint.
  return operations::CredentialArgs{es, u, pw, srv, df, tid, cid, cs, port, ssl, oauth, tok, rt};
}

// The shared pointer is taken by value, so the coroutine's frame holds the call, and with it the
// payload and the window, while the send is suspended.
asio::awaitable<CommandResult> decode_send(std::shared_ptr<webshell::Invocation> c) {
  const ArgDecoder d(c->command, c->payload);
  CO_ARG(path, d.text("pstFilePath"));
  CO_ARG(account, decode_account(d));
  CO_ARG(rd, d.optional_boolean("removeDuplicates"));
  CO_ARG(swa, d.optional_boolean("sendWithoutAttachments"));
  CO_ARG(ps, d.optional_boolean("preserveStructure"));
  CO_ARG(opt, d.optional_json("options"));
  operations::SendArgs args{path, account, rd, swa, ps, opt};
  // Each awaited call is made in a statement of its own: GCC mishandles temporaries of
  // a call inside a co_await expression.
  auto run = operations::pst_send(std::move(args), window_of(*c));
  co_return co_await std::move(run);
}

// Decodes the account just as decode_send does, so a bad account field gives the same reason in
// both commands; only the command name differs.
asio::awaitable<CommandResult> decode_validate(std::shared_ptr<webshell::Invocation> c) {
  const ArgDecoder d(c->command, c->payload);
  CO_ARG(account, decode_account(d));
  auto run = operations::validate_credentials(std::move(account));
  co_return co_await std::move(run);
}

// The size must match the number of rows: an extra row does not compile, while a missing one would
// leave an empty entry at the end that the index would also take in. A new name must also fit the
// limits of ByLength below.
const std::array<Entry, 34> kCommands{{
    {{"greet", Mode::Sync},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(name, d.text("name"));
       return greet(name);
     }},
    {{"select_pst_files", Mode::Sync},
     [](const ArgDecoder&, webshell::Invocation& c) {
       return discovery::select_pst_files(app_of(c), window_of(c));
     }},
    {{"select_pst_folder", Mode::Sync},
     [](const ArgDecoder&, webshell::Invocation& c) {
       return discovery::select_pst_folder(app_of(c), window_of(c));
     }},
    {{"select_export_directory", Mode::Sync},
     [](const ArgDecoder&, webshell::Invocation& c) {
       return discovery::select_export_directory(app_of(c), window_of(c));
     }},
    {{"pst_explore", Mode::Async}, nullptr,
     [](std::shared_ptr<webshell::Invocation> c) -> asio::awaitable<CommandResult> {
       const ArgDecoder d(c->command, c->payload);
       CO_ARG(path, d.text("pstFilePath"));
       auto run = operations::pst_explore(std::move(path));
       co_return co_await std::move(run);
     }},
    {{"pst_convert", Mode::Async}, nullptr,
     [](std::shared_ptr<webshell::Invocation> c) -> asio::awaitable<CommandResult> {
       const ArgDecoder d(c->command, c->payload);
       CO_ARG(path, d.text("pstFilePath"));
       CO_ARG(format, d.text("format"));
       CO_ARG(out, d.text("outputDirectory"));
       CO_ARG(id, d.text("messageId"));
       CO_ARG(options, d.optional_json("options"));
       auto run = operations::pst_convert(std::move(path), std::move(format), std::move(out), std::move(id),
                                          std::move(options), window_of(*c));
       co_return co_await std::move(run);
     }},
    {{"pst_merge", Mode::Async}, nullptr,
     [](std::shared_ptr<webshell::Invocation> c) -> asio::awaitable<CommandResult> {
       const ArgDecoder d(c->command, c->payload);
       CO_ARG(inputs, d.texts("inputFiles"));
       CO_ARG(out, d.text("outputFilePath"));
       auto run = operations::pst_merge(std::move(inputs), std::move(out));
       co_return co_await std::move(run);
     }},
    {{"pst_send", Mode::Async}, nullptr, decode_send},
    {{"validate_credentials", Mode::Async}, nullptr, decode_validate},
    {{"pst_extract_folder", Mode::Async}, nullptr,
     [](std::shared_ptr<webshell::Invocation> c) -> asio::awaitable<CommandResult> {
       const ArgDecoder d(c->command, c->payload);
       CO_ARG(path, d.text("pstFilePath"));
       CO_ARG(folder, d.text("folderId"));
       CO_ARG(from_items, d.optional_boolean("messagesFromItems"));
       // A flag that is absent or null counts as false. This is the one row that also passes the
       // responder on; a result marked `ahead` then makes answer() call resolve_ahead() instead of
       // sending text.
       auto run = operations::pst_extract_folder(std::move(path), std::move(folder), from_items.value_or(false),
                                                 window_of(*c), *c->responder);
       co_return co_await std::move(run);
     }},
    {{"pst_extract_attachment", Mode::Async}, nullptr,
     [](std::shared_ptr<webshell::Invocation> c) -> asio::awaitable<CommandResult> {
       const ArgDecoder d(c->command, c->payload);
       CO_ARG(path, d.text("pstFilePath"));
       CO_ARG(message, d.text("messageId"));
       // The only argument decoded as an integer; even `port` travels as text.
       CO_ARG(index, d.i32("attachmentIndex"));
       auto run = operations::pst_extract_attachment(std::move(path), std::move(message), index);
       co_return co_await std::move(run);
     }},
    {{"pst_extract_message", Mode::Async}, nullptr,
     [](std::shared_ptr<webshell::Invocation> c) -> asio::awaitable<CommandResult> {
       const ArgDecoder d(c->command, c->payload);
       CO_ARG(path, d.text("pstFilePath"));
       CO_ARG(message, d.text("messageId"));
       auto run = operations::pst_extract_message(std::move(path), std::move(message));
       co_return co_await std::move(run);
     }},
    {{"pst_resume_available", Mode::Sync},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       // As a Sync row this runs on the thread that dispatches, which waits until the check has
       // returned.
       ARG(path, d.text("pstFilePath"));
       return operations::pst_resume_available(path);
     }},
    {{"pst_read_logs", Mode::Sync},
     [](const ArgDecoder&, webshell::Invocation&) { return operations::pst_read_logs(); }},
    {{"scan_folder_for_pst_files", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(folder, d.text("folderPath"));
       return discovery::scan_folder_for_pst_files(folder);
     },
     nullptr, Runs::OwnThread},
    {{"detect_outlook_pst_files", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation& c) -> CommandResult {
       ARG(id, d.text("detectionId"));
       return discovery::detect_outlook_pst_files(window_of(c), id);
     },
     nullptr, Runs::OwnThread},
    {{"cancel_detection", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       // Runs on a worker while detect_outlook_pst_files occupies a thread of its own, so a cancel
       // can run beside the detection with the same `detectionId`.
       ARG(id, d.text("detectionId"));
       return discovery::cancel_detection(id);
     }},
    {{"clear_pst_cache", Mode::Async},
     [](const ArgDecoder&, webshell::Invocation&) { return discovery::clear_pst_cache(); }},
    {{"pst_cancel", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(id, d.text("conversionId"));
       return operations::pst_cancel(id);
     }},
    {{"pst_pause", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(id, d.text("conversionId"));
       return operations::pst_pause(id);
     }},
    {{"pst_resume", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(id, d.text("conversionId"));
       return operations::pst_resume(id);
     }},
    {{"close_splashscreen", Mode::Sync},
     [](const ArgDecoder&, webshell::Invocation& c) { return close_splashscreen(app_of(c)); }},
    {{"get_service_health", Mode::Async},
     [](const ArgDecoder&, webshell::Invocation&) { return engine::get_service_health(); }},
    {{"restart_backend", Mode::Async},
     [](const ArgDecoder&, webshell::Invocation&) { return engine::restart_backend(); }},
    {{"confirm_close_app", Mode::Async},
     [](const ArgDecoder&, webshell::Invocation& c) -> CommandResult {
       // Does not return: the callee is [[noreturn]] and ends the process, so the lambda needs no
       // return statement and answer() is not reached for this call.
       confirm_close_app(window_of(c));
     }},
    {{"cancel_close_app", Mode::Async},
     [](const ArgDecoder&, webshell::Invocation&) { return cancel_close_app(); }},
    {{"open_url", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation& c) -> CommandResult {
       ARG(url, d.text("url"));
       return open_url(app_of(c), url);
     }},
    {{"protect_text", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(text, d.text("text"));
       return keyring::protect_text(text);
     }},
    {{"unprotect_text", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(text, d.text("text"));
       return keyring::unprotect_text(text);
     }},
    {{"handle_oauth_deep_link", Mode::Sync},
     [](const ArgDecoder& d, webshell::Invocation& c) -> CommandResult {
       // The same function receives links handed over by a second start of the program, through
       // on_second_instance.
       ARG(url, d.text("url"));
       return signin::handle_oauth_deep_link(app_of(c), url);
     }},
    {{"initiate_oauth2_flow", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation& c) -> CommandResult {
       ARG(service, d.text("service"));
       ARG(cid, d.text("clientId"));
       ARG(cs, d.text("clientSecret"));
       ARG(ru, d.text("redirectUri"));
       ARG(ae, d.text("authorizationEndpoint"));
       ARG(te, d.text("tokenEndpoint"));
       ARG(scope, d.text("scope"));
       return signin::initiate_oauth2_flow({service, cid, cs, ru, ae, te, scope}, app_of(c),
                                           window_of(c));
     }},
    {{"exchange_oauth2_token", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(code, d.text("code"));
       ARG(verifier, d.text("codeVerifier"));
       ARG(cid, d.text("clientId"));
       ARG(cs, d.text("clientSecret"));
       ARG(ru, d.text("redirectUri"));
       ARG(te, d.text("tokenEndpoint"));
       // Six strings passed by position: the order here must follow the callee's parameters, and
       // the compiler cannot notice a swap.
       return signin::exchange_oauth2_token(code, verifier, cid, cs, ru, te);
     }},
    {{"refresh_oauth2_token", Mode::Async},
     [](const ArgDecoder& d, webshell::Invocation&) -> CommandResult {
       ARG(service, d.text("service"));
       ARG(rt, d.text("refreshToken"));
       ARG(cid, d.text("clientId"));
       ARG(cs, d.text("clientSecret"));
       ARG(te, d.text("tokenEndpoint"));
       return signin::refresh_oauth2_token(service, rt, cid, cs, te);
     }},
    {{"oauth_provider_settings", Mode::Sync},
     [](const ArgDecoder&, webshell::Invocation&) { return signin::oauth_provider_settings(); }},
}};

#undef ARG
#undef CO_ARG

// Also bounds the index into `slots`, so a longer table name would write outside the array. The
// longest name at present is scan_folder_for_pst_files with 25 characters.
constexpr size_t kMaxNameLength = 32;

// Names grouped by length: a look-up is a choice by length, then a few fixed-length
// comparisons.
struct ByLength {
  std::array<std::array<const Entry*, 8>, kMaxNameLength + 1> slots{};
  // Puts each entry into the first free slot for its length, keeping table order. A ninth name of
  // one length would find no slot and stay unknown to look-ups; the fullest bucket now is length
  // 20 with four names.
  ByLength() {
    for (const Entry& e : kCommands) {
      auto& bucket = slots[e.spec.name.size()];
      for (auto& s : bucket) {
        if (!s) {
          s = &e;
          break;
        }
      }
    }
  }
};

// Built at the first look-up; the language makes other threads wait for the one that builds it,
// and afterwards it is only read, so no lock is needed.
const ByLength& by_length() {
  static const ByLength table;
  return table;
}

const Entry* find_entry(std::string_view name) {
  // Must come before the index below, since the name comes from the call and may have any length.
  if (name.size() > kMaxNameLength) return nullptr;
  for (const Entry* e : by_length().slots[name.size()]) {
    // Buckets are filled from the front, so the first empty slot means that no further names
    // follow.
    if (!e) break;
    // The bucket already guarantees equal lengths, so comparing that many characters is a full
    // match: "pst_pause" and "pst_merge" share bucket 9 and differ only here. Case matters.
    if (std::char_traits<char>::compare(e->spec.name.data(), name.data(), name.size()) == 0)
      return e;
  }
  return nullptr;
}

// The `ahead` test has to come first: such a result is also ok and would otherwise be sent as
// ordinary text.
void answer(webshell::Responder& responder, CommandResult&& result) {
  if (result.ok() && result.value().ahead)
    responder.resolve_ahead();
  else if (result.ok())
    responder.resolve(std::move(result).value().take_text());
  else
    responder.reject(common::dump_json(json(result.error())));
}

// Both parameters outlive the suspension: the entry lies in the constant table, and the frame
// holds a share of the call until the answer is given.
asio::awaitable<void> run_awaited_call(const Entry* entry, std::shared_ptr<webshell::Invocation> call) {
  const std::string name(entry->spec.name);
  // Prepared in advance as the answer for an exception that is not a std::exception, whose handler
  // below leaves it untouched.
  CommandResult result = fail("Command " + name + " failed");
  try {
    auto body = entry->awaited(call);
    result = co_await std::move(body);
  } catch (const std::exception& e) {
    result = fail("Command " + name + " failed: " + e.what());
  } catch (...) {
  }
  // Reached after a normal end and after a caught exception alike. An exception leaving this
  // coroutine would be discarded by asio::detached, and the call would go unanswered.
  answer(*call->responder, std::move(result));
}

// Serves Sync calls on the dispatching thread and Async ones on a worker or their own thread. The
// caller must keep the call alive until this returns.
void run_call(const Entry& entry, webshell::Invocation& call) {
  ArgDecoder decoder(entry.spec.name, call.payload);
  const std::string name(entry.spec.name);
  // A body that throws still answers its call; on a worker thread the exception would
  // otherwise end the whole process.
  CommandResult result = fail("Command " + name + " failed");
  try {
    result = entry.body(decoder, call);
  } catch (const std::exception& e) {
    result = fail("Command " + name + " failed: " + e.what());
  } catch (...) {
  }
  answer(*call.responder, std::move(result));
}

}  // namespace

// Null for an unknown name; otherwise the pointer refers to the constant table and the caller does
// not own it.
const CommandSpec* find_command(std::string_view name) {
  const Entry* e = find_entry(name);
  return e ? &e->spec : nullptr;
}

// False means the name is unknown and the call has not been moved from, so the caller can still
// answer it. True means a Sync call has been answered already, while an Async one may still be
// running.
bool dispatch_command(webshell::Invocation&& call) {
  const Entry* entry = find_entry(call.command);
  if (!entry) return false;
  if (entry->spec.mode == Mode::Sync) {
    run_call(*entry, call);
    return true;
  }
  // Shared ownership lets the call outlive this function. `call` is moved from here, so the code
  // below uses only `owned`.
  auto owned = std::make_shared<webshell::Invocation>(std::move(call));
  // Tested before `runs`, because an awaited row has no `body` for run_call to use.
  if (entry->awaited) {
    asio::co_spawn(core::runtime(), run_awaited_call(entry, std::move(owned)), asio::detached);
  } else if (entry->runs == Runs::OwnThread) {
    // Nobody joins this thread; it stays valid through its own share of the call and a pointer
    // into the constant table.
    std::thread([entry, owned] { run_call(*entry, *owned); }).detach();
  } else {
    core::spawn([entry, owned] { run_call(*entry, *owned); });
  }
  return true;
}

}  // namespace shell
