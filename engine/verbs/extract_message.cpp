// extract-message <mailbox> <messageId>: one message's whole record, its body
// included, for a message that a folder's extraction listed without its body, or
// whose body shows pictures of its own by cid:.
#include <cctype>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "convert/message_page.h"
#include "json_out.h"
#include "mail/message_lookup.h"
#include "mail/message.h"
#include "mail/summary_pool.h"
#include "base/text_util.h"
#include "verbs/verbs.h"

namespace tamlo {
namespace {

// Pictures put into one body at most; past it references stay as they are.
constexpr std::size_t kInlineBudget = 32u << 20;

bool ends_reference(char c) {
  return c == '"' || c == '\'' || c == ')' || c == '\\' || c == '>' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == '<';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cid: URL's id with its %XX escapes undone (RFC 2392).
std::string url_decoded(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '%' && i + 2 < id.size() && hex_value(id[i + 1]) >= 0 && hex_value(id[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(id[i + 1]) * 16 + hex_value(id[i + 2]));
      i += 2;
    } else {
      out += id[i];
    }
  }
  return out;
}

bool data_url_type(std::string_view type) {
  for (char c : type)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '+' || c == '-' || c == '.')) return false;
  return type.starts_with("image/");
}

// Points the record's cid: references at the message's own parts as data: URLs, so a
// page that shows the body in a frame without any loads of its own shows its pictures.
// The record is JSON text: an id ends where its escaped quote begins.
void inline_pictures(std::string& record, GMimeMessage* message) {
  if (record.find("cid:") == std::string::npos) return;
  std::string out;
  out.reserve(record.size());
  std::size_t budget = kInlineBudget, at = 0;
  convert::ContentIdIndex parts(message);
  for (std::size_t p; (p = record.find("cid:", at)) != std::string::npos;) {
    std::size_t end = p + 4;
    while (end < record.size() && !ends_reference(record[end])) ++end;
    out.append(record, at, p - at);
    at = end;
    const std::string id = url_decoded(std::string_view(record).substr(p + 4, end - p - 4));
    GMimeObject* part = id.empty() ? nullptr : parts.part(id);
    std::string bytes;
    std::string type;
    if (part) {
      AttachmentEntry entry;
      entry.object = part;
      if (GMimeContentType* ct = g_mime_object_get_content_type(part)) {
        gchar* mime = g_mime_content_type_get_mime_type(ct);
        gchar* down = mime ? g_ascii_strdown(mime, -1) : nullptr;
        if (down) type = down;
        g_free(down);
        g_free(mime);
      }
      read_attachment(entry, [&](std::string_view block) {
        if (bytes.size() <= budget) bytes.append(block);
      });
    }
    if (!part || !data_url_type(type) || bytes.size() > budget) {
      out.append(record, p, end - p);
      continue;
    }
    budget -= bytes.size();
    out += "data:";
    out += type;
    out += ";base64,";
    append_base64(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  out.append(record, at, std::string::npos);
  record.swap(out);
}

}  // namespace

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
    if (record.find("cid:") != std::string::npos) {
      Message parsed;
      parsed.open(message.bytes(), {});
      if (GMimeMessage* mime = parsed.listed_mime()) inline_pictures(record, mime);
    }
  }

  std::string out;
  out.reserve(record.size() + 32);
  JsonBuilder j(out);
  j.begin_object().key("Message").raw(record).key("Success").value(true).end_object();
  stdout_sink().write_line(out);
  return 0;
}

}  // namespace tamlo
