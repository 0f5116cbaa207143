// Look-ups of a message's parts by Content-ID: attachments before other parts,
// the first part of an id winning, angle brackets optional.
#include <gtest/gtest.h>
#include <gmime/gmime.h>

#include "convert/message_page.h"
#include "mail/message_view.h"

namespace {

// The outer multipart holds a related group and one attachment. shared@x names both an inline
// image and the attachment, dup@x names two images in the group, and only@x is written without
// angle brackets.
const char kMessage[] =
    "From: a@example.com\nTo: b@example.com\nSubject: pictures\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
    "--b1\nContent-Type: multipart/related; boundary=\"b2\"\n\n"
    "--b2\nContent-Type: text/html\n\n<img src=\"cid:shared@x\"><img src=\"cid:dup@x\">\n"
    "--b2\nContent-Type: image/png\nContent-ID: <shared@x>\n\nHIDDEN-SHARED\n"
    "--b2\nContent-Type: image/png\nContent-ID: <dup@x>\n\nFIRST\n"
    "--b2\nContent-Type: image/png\nContent-ID: <dup@x>\n\nSECOND\n"
    "--b2\nContent-Type: image/png\nContent-ID: only@x\n\nBARE\n"
    "--b2--\n"
    "--b1\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"a.bin\"\n"
    "Content-ID: <shared@x>\n\nATTACHED\n"
    "--b1--\n";

// Gives "(none)" for a null or a container, so that a missing part compares as plain text. The
// byte array belongs to the memory stream, so it is copied out before the unref.
std::string text_of(GMimeObject* part) {
  if (!part || !GMIME_IS_PART(part)) return "(none)";
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(a->data), a->len);
  g_object_unref(mem);
  return out;
}

TEST(ContentIdIndex, FindsAttachmentsFirstThenTheFirstPartOfAnId) {
  tamlo::mime_init();
  tamlo::convert::MessageViewBuilder builder;
  tamlo::convert::MessageView view;
  std::string error;
  ASSERT_TRUE(builder.build(kMessage, "", true, false, view, error)) << error;
  // Only a.bin counts as an attachment; the inline images are reached through the tree.
  ASSERT_EQ(view.attachments.size(), 1u);

  struct Case {
    const char* id;
    std::optional<std::string> bytes;  // as the writers embed it
    std::string part;                  // the part of that id in the tree
  };
  // shared@x tells the two look-ups apart: bytes() prefers the attachment, while part() takes the
  // first match in the tree. An empty id, bare or in brackets, must match nothing, not even the
  // HTML part that has no Content-ID.
  const Case cases[] = {
      {"shared@x", "ATTACHED", "HIDDEN-SHARED"},
      {"<shared@x>", "ATTACHED", "HIDDEN-SHARED"},
      {"dup@x", "FIRST", "FIRST"},
      {"<dup@x>", "FIRST", "FIRST"},
      {"only@x", "BARE", "BARE"},
      {"missing@x", std::nullopt, "(none)"},
      {"", std::nullopt, "(none)"},
      {"<>", std::nullopt, "(none)"},
  };
  tamlo::convert::ContentIdIndex index(view);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(index.bytes(c.id), c.bytes);
    EXPECT_EQ(text_of(index.part(c.id)), c.part);
    // The free functions must give the same answers as the index.
    EXPECT_EQ(tamlo::convert::content_id_bytes(view, c.id), c.bytes);
    EXPECT_EQ(text_of(tamlo::convert::part_by_content_id(view.mime, c.id)), c.part);
  }
}

}  // namespace
