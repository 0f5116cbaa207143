// The "send" and "validate-credentials" requests: upload a mailbox to an IMAP server or
// a Thunderbird profile, and check that an account can sign in.
#include <algorithm>
#include <limits>

#include "mail/message_view.h"
#include "send/imap_client.h"
#include "send/imap_upload.h"
#include "json_out.h"
#include "send/mail_account.h"
#include "send/send_job.h"
#include "send/thunderbird.h"
#include "verbs/verbs.h"

namespace tamlo {
namespace {

// A missing key and a value of another type both read as an empty string, so callers cannot tell
// either from a blank one.
std::string text_of(const nlohmann::json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: the string "true" or the number 1 reads as false.
bool flag_of(const nlohmann::json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t offset_of(const nlohmann::json& r) {
  auto it = r.find("resume_offset");
  if (it == r.end() || !it->is_number_integer()) return 0;
  // Non-negative numbers read as unsigned; those beyond 64-bit signed skip everything.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(),
                                                             std::numeric_limits<std::int64_t>::max()));
  // Negative numbers end up here, so -3 becomes 0.
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

// Prints the complete reply and returns the exit status, so callers return its result at once;
// going on would print a second reply line.
int reply_failure(const std::string& error) {
  std::string out;
  JsonBuilder j(out);
  j.begin_object().key("Success").value(false).key("Error").value(error).key("error").value(error).end_object();
  stdout_sink().write_line(out);
  return 1;
}

}  // namespace

// Failures before the transfer starts answer through reply_failure, without counts. Once a
// transfer has run, its counts are reported even when it ended in a fatal error.
int run_send_request(const nlohmann::json& request) {
  const MailAccount account = account_from_request(request);
  SendJob job;
  std::string error;
  const std::string mailbox = text_of(request, "pst_file_path");
  if (!list_source_folders(mailbox, job.folders, job.total, error)) return reply_failure(error);
  // Needs the total that list_source_folders has just filled in. With 100 messages, a resume
  // offset of 250 becomes 100.
  job.offset = std::min(offset_of(request), job.total);
  job.remove_duplicates = flag_of(request, "remove_duplicates");
  job.strip_attachments = flag_of(request, "send_without_attachments");
  job.preserve_structure = flag_of(request, "preserve_structure");
  job.pause_file = text_of(request, "pause_file");
  job.dates.first = convert::parse_day(text_of(request, "start_date"));
  job.dates.last = convert::parse_day(text_of(request, "end_date"));
  job.destination = account.destination_folder;

  SendOutcome outcome;
  // For a Thunderbird account the server field is what the profile is looked up by, and no IMAP
  // settings are read.
  if (is_thunderbird(account)) {
    std::string profile;
    if (!find_thunderbird_profile(account.server, profile, error)) return reply_failure(error);
    outcome = copy_to_thunderbird(job, profile);
  } else {
    ImapEndpoint endpoint;
    ImapLogin login;
    if (!imap_settings(account, endpoint, login, error)) return reply_failure(error);
    outcome = upload_to_imap(job, endpoint, login, imap_timeouts());
  }

  std::string out;
  JsonBuilder j(out);
  j.begin_object();
  // Entries in errors make Success false but leave the exit status at 0. Two such entries and no
  // fatal text give Success false, both listed under Errors, no "Error" key and status 0.
  j.key("Success").value(outcome.fatal.empty() && outcome.errors.empty());
  j.key("SentCount").value(outcome.sent);
  j.key("SkippedCount").value(outcome.skipped);
  j.key("AlreadyInFolderCount").value(outcome.already_there);
  j.key("TotalCount").value(job.total);
  j.key("Errors").begin_array();
  for (const auto& e : outcome.errors) j.value(e);
  j.end_array();
  if (!outcome.fatal.empty()) j.key("Error").value(outcome.fatal).key("error").value(outcome.fatal);
  j.end_object();
  stdout_sink().write_line(out);
  return outcome.fatal.empty() ? 0 : 1;
}

// Nothing is added to the reply text until every check has passed, so a failure prints only the
// line from reply_failure.
int run_validate_request(const nlohmann::json& request) {
  const MailAccount account = account_from_request(request);
  std::string error;
  std::string out;
  JsonBuilder j(out);
  // Here the check ends with finding the profile; no connection is opened.
  if (is_thunderbird(account)) {
    std::string profile;
    if (!find_thunderbird_profile(account.server, profile, error)) return reply_failure(error);
    j.begin_object().key("Success").value(true).key("ProfilePath").value(profile).end_object();
    stdout_sink().write_line(out);
    return 0;
  }
  ImapEndpoint endpoint;
  ImapLogin login;
  if (!imap_settings(account, endpoint, login, error)) return reply_failure(error);
  ImapClient client;
  if (!client.open(endpoint, login, imap_timeouts(), error)) return reply_failure(error);
  // The outcome of LOGOUT is ignored: open has already decided the answer, so a failed goodbye
  // still reports success.
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  (void)client.run("LOGOUT", answer, untagged, error);
  j.begin_object().key("Success").value(true).key("Message").value("Signed in to " + endpoint.host).end_object();
  stdout_sink().write_line(out);
  return 0;
}

}  // namespace tamlo
