// Bodies of the mailbox operation commands.
#pragma once

#include <asio/awaitable.hpp>

#include "core/command_types.h"

namespace operations {

using core::CommandResult;
using core::json;

struct CredentialArgs {
  std::string email_service, username, password, server, destination_folder, tenant_id,
      client_id, client_secret, port;
  bool use_ssl = false, use_oauth = false;
  std::string oauth_token, refresh_token;
};

// A send: the mailbox, the account, and the send's own choices.
struct SendArgs {
  std::string pst_file_path;
  CredentialArgs account;
  std::optional<bool> remove_duplicates, send_without_attachments, preserve_structure;
  std::optional<json> options;
};

// The bodies that run an engine are awaited: none holds a worker thread while its
// engine runs.
asio::awaitable<CommandResult> pst_explore(std::string pst_file_path);
asio::awaitable<CommandResult> pst_convert(std::string pst_file_path, std::string format,
                                           std::string output_directory, std::string message_id,
                                           std::optional<json> options, webshell::Window& window);
// A merge is no operation: no id, no event, no pause or cancel.
asio::awaitable<CommandResult> pst_merge(std::vector<std::string> input_files,
                                         std::string output_file_path);
asio::awaitable<CommandResult> pst_send(SendArgs args, webshell::Window& window);
asio::awaitable<CommandResult> validate_credentials(CredentialArgs args);
// The folder's listing goes ahead through `responder` while the engine writes it. With
// `messages_from_items` the caller rebuilds the listing from this run's extract-item
// events: when they brought every record the engine counted, the answer holds
// {"extractionId":<id>,"itemCount":<n>} in place of Messages (otherwise the whole reply).
asio::awaitable<CommandResult> pst_extract_folder(std::string pst_file_path, std::string folder_id,
                                                  bool messages_from_items, webshell::Window& window,
                                                  webshell::Responder& responder);
asio::awaitable<CommandResult> pst_extract_attachment(std::string pst_file_path,
                                                      std::string message_id, int32_t attachment_index);
// One message's whole record (its body too), for a message that a large folder's
// extraction listed without its body.
asio::awaitable<CommandResult> pst_extract_message(std::string pst_file_path, std::string message_id);
CommandResult pst_resume_available(const std::string& pst_file_path);
CommandResult pst_read_logs();
CommandResult pst_cancel(const std::string& conversion_id);
CommandResult pst_pause(const std::string& conversion_id);
CommandResult pst_resume(const std::string& conversion_id);

}  // namespace operations
