// Uploads a mailbox tree to an IMAP server, each message exactly once.
//
// APPENDs are pipelined on one connection (non-synchronizing literals where the server
// offers LITERAL+). A message counts as stored only on the server's tagged OK. Each
// target folder's messages are read (their Message-ID, or Date, From, Subject and size)
// when the send first reaches it, and a message the folder holds already is left out,
// so a resumed or repeated send adds nothing twice. When the line drops, the messages
// whose answer had not come are looked up on the server after reconnecting, and sent
// again only when they are not there.
#pragma once

#include "send/imap_client.h"
#include "send/send_job.h"

namespace tamlo {

SendOutcome upload_to_imap(const SendJob& job, const ImapEndpoint& endpoint, const ImapLogin& login,
                           const ImapTimeouts& timeouts);

}  // namespace tamlo
