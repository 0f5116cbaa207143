// The account of a send or credential check, as the JSON request names it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "send/imap_client.h"

namespace tamlo {

struct MailAccount {
  std::string service;  // "gmail", "office365", "imap", "thunderbird" (lower case)
  std::string username, password, server, destination_folder, port, oauth_token;
  bool use_ssl = false, use_oauth = false;
};

MailAccount account_from_request(const nlohmann::json& request);

bool is_thunderbird(const MailAccount& account);

// Where and how to sign in. False with `error` for an account that cannot be used.
bool imap_settings(const MailAccount& account, ImapEndpoint& endpoint, ImapLogin& login,
                   std::string& error);

// Connect and answer time limits of sends and checks; each can be set in milliseconds
// by TAMLO_IMAP_CONNECT_MS, TAMLO_IMAP_SILENCE_MS, TAMLO_IMAP_ANSWER_MS and
// TAMLO_IMAP_RETRY_MS, and the upload rate an APPEND is granted (bytes per second) by
// TAMLO_IMAP_UPLOAD_RATE.
ImapTimeouts imap_timeouts();

}  // namespace tamlo
