// extract-message <mailbox> <messageId>: one message's whole record, its body
// included, for a message that a folder's extraction listed without its body.
#include <string>

#include "json_out.h"
#include "message_lookup.h"
#include "mime_summary.h"
#include "summary_pool.h"
#include "verbs.h"

namespace tamlo {

int run_extract_message(const Args& args) {
  if (args.size() != 2) return fail("Usage: extract-message <mailbox file> <message id>");
  std::string error;
  LocatedMessage message;
  if (!message.locate(args[0], args[1], error)) return fail(error);

  mime_init();
  std::string record;
  RecordMaker maker;
  if (message.mapped()) {
    maker.make_in_place(message.folder_id(), message.span(), message.mapped(), message.bytes().size(), record);
  } else {
    maker.make(message.folder_id(), message.span(), message.bytes(), record);
  }

  std::string out;
  out.reserve(record.size() + 32);
  JsonBuilder j(out);
  j.begin_object().key("Message").raw(record).key("Success").value(true).end_object();
  stdout_sink().write_line(out);
  return 0;
}

}  // namespace tamlo
