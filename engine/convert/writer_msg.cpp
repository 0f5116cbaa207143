// MSG: one Outlook message file per message, a compound file whose storages and
// streams hold the message's MAPI properties: the property stream with the
// fixed-size values, one stream per string or binary value, a storage per
// recipient and per attachment, and the (empty) named-property mapping.
//
// A small message's file is made in memory and committed whole; a larger one is
// written to its file as it is made (each attachment decoded in blocks into its
// stream, a long body read from its part in blocks), so memory stays a few MiB
// beside the message, whatever the file's size.
#include <gmime/gmime.h>

#include <algorithm>
#include <cstdio>

#include "convert/compound_file.h"
#include "convert/mapi_props.h"
#include "mail/message_view.h"
#include "convert/format_writer.h"
#include "mail/mime_summary.h"

namespace tamlo::convert {
namespace {

// Messages up to this size are made in memory.
constexpr std::size_t kInMemory = 256u << 10;
// Body text converted at a time.
constexpr std::size_t kBlock = 1u << 20;
constexpr std::uint64_t kMaxStream = 0x80000000u;
// The class of an Outlook message file.
constexpr std::array<std::uint8_t, 16> kMessageClass = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The value streams of one object, then its property stream (after `stream`, its header).
void write_properties(CompoundFile& file, CompoundFile::Id dir, mapi::PropertyList& props, std::string stream) {
  std::size_t size_entry = std::string::npos;  // an attachment's size, set once its data is written
  for (const mapi::Property& p : props.items()) {
    if (p.tag == mapi::kAttachSizeTag) size_entry = stream.size();
    put_u32(stream, p.tag);
    put_u32(stream, 0x6);  // readable and writable
    if (mapi::is_variable(p.type())) {
      char name[32];
      std::snprintf(name, sizeof name, "__substg1.0_%08X", p.tag);
      std::uint64_t size = 0;
      if (!p.by_reference) {
        file.add_stream(dir, name, p.data);
        size = p.data.size();
      } else if (p.attachment) {
        file.open_stream(dir, name);
        AttachmentEntry entry;
        entry.object = p.attachment;
        entry.is_message = GMIME_IS_MESSAGE_PART(p.attachment);
        read_attachment(entry, [&file](std::string_view piece) { file.append(piece); });
        size = file.stream_size();
        if (size_entry != std::string::npos) {
          std::string value;
          put_u64(value, std::min<std::uint64_t>(size, 0x7fffffff));
          stream.replace(size_entry + 8, value.size(), value);
        }
      } else if (p.part) {
        file.open_stream(dir, name);
        mapi::Utf16Pieces text([&file](std::string_view piece) { file.append(piece); });
        read_part_text(p.part, [&text](std::string_view piece) {
          text.add(piece);
          return true;
        });
        text.finish();
        size = file.stream_size();
      } else if (p.type() == mapi::kUnicode) {
        file.open_stream(dir, name);
        mapi::utf16le_blocks(p.source, kBlock, [&file](std::string_view piece) { file.append(piece); });
        size = file.stream_size();
      } else {
        file.add_stream(dir, name, p.source);
        size = p.source.size();
      }
      if (p.type() == mapi::kUnicode) size += 2;  // the size counts the terminator the stream leaves out
      put_u32(stream, static_cast<std::uint32_t>(size));
      put_u32(stream, 0);
    } else {
      put_u64(stream, p.value);
    }
  }
  file.add_stream(dir, "__properties_version1.0", stream);
}

// A body value the format cannot hold, found before the file is begun: the
// message fails alone, where a failure while its file is written ends the run.
bool fits(const MessageView& m, mapi::PropertyList& props) {
  for (const mapi::Property& p : props.items()) {
    if (!p.by_reference) continue;
    std::uint64_t size = p.source.size();
    if (p.part) {
      // A text part gives at most two bytes of UTF-16 for each byte of the message
      // but for rare charsets: counted only where even a quarter could be too many.
      if (m.raw.size() < kMaxStream / 4) continue;
      size = 0;
      mapi::Utf16Pieces text([&size](std::string_view piece) { size += piece.size(); });
      read_part_text(p.part, [&text](std::string_view piece) {
        text.add(piece);
        return true;
      });
      text.finish();
    } else if (p.type() == mapi::kUnicode && size * 2 >= kMaxStream) {
      size = 0;
      mapi::utf16le_blocks(p.source, kBlock, [&size](std::string_view piece) { size += piece.size(); });
    }
    if (size >= kMaxStream) return false;
  }
  return true;
}

// The message's entries, one attachment's bytes in memory at a time, or with
// `streamed` none: each is decoded in blocks into its stream.
void write_msg(const MessageView& m, mapi::PropertyList& message, CompoundFile& file, bool streamed) {
  std::vector<mapi::PropertyList> recipients = mapi::recipient_properties(m);
  std::vector<mapi::OutlookAttachment> parts = mapi::outlook_attachments(m);
  {
    CompoundFile::Id names = file.add_storage(CompoundFile::kRoot, "__nameid_version1.0");
    // No named properties: the GUID, entry and string streams stay empty.
    for (const char* s : {"__substg1.0_00020102", "__substg1.0_00030102", "__substg1.0_00040102"})
      file.add_stream(names, s, std::string_view());
    file.close_storage(names);
  }
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "__recip_version1.0_#%08X", static_cast<unsigned>(i));
    const CompoundFile::Id storage = file.add_storage(CompoundFile::kRoot, name);
    write_properties(file, storage, recipients[i], std::string(8, '\0'));
    file.close_storage(storage);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "__attach_version1.0_#%08X", static_cast<unsigned>(i));
    mapi::PropertyList attachment = mapi::attachment_properties(parts[i], static_cast<std::uint32_t>(i), streamed);
    const CompoundFile::Id storage = file.add_storage(CompoundFile::kRoot, name);
    write_properties(file, storage, attachment, std::string(8, '\0'));
    file.close_storage(storage);
  }
  // Top-level header: reserved, next recipient and attachment ids, their counts, reserved.
  std::string header(8, '\0');
  put_u32(header, static_cast<std::uint32_t>(recipients.size()));
  put_u32(header, static_cast<std::uint32_t>(parts.size()));
  put_u32(header, static_cast<std::uint32_t>(recipients.size()));
  put_u32(header, static_cast<std::uint32_t>(parts.size()));
  header.append(8, '\0');
  write_properties(file, CompoundFile::kRoot, message, std::move(header));
}

class MsgWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".msg"; }
  // A longer body is read from its part in blocks, never held whole.
  std::uint64_t long_text_limit() const override { return kBlock; }
  // Attachments saved beside the file go into a folder named after it: its name is
  // then taken before the message is made.
  bool writes_on_workers(const ConvertOptions& options, bool& name_first) const override {
    name_first = options.save_attachments_separately;
    return true;
  }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
    mapi::PropertyList message = mapi::message_properties(m, true);
    if (m.raw.size() <= kInMemory) {
      std::string bytes, why;
      CompoundFile file(bytes, kMessageClass);
      write_msg(m, message, file, false);
      if (!file.finish(why)) return WriteOutcome::failed("Cannot write the message file: " + why);
      return write_message_file(m, folder, out, extension(), bytes);
    }
    if (!fits(m, message)) return WriteOutcome::failed("Cannot write the message file: a stream of more than 2 GiB");
    // A limit met while the file is written (a decoded attachment of 2 GiB or more)
    // fails this message alone; a failed write ends the run.
    bool refused = false;
    std::string refused_why;
    auto fill = [&m, &message, &refused, &refused_why](int fd, std::string& why) {
      CompoundFile file(fd, kMessageClass);
      write_msg(m, message, file, true);
      if (file.finish(why)) return true;
      refused = !file.write_failed();
      refused_why = why;
      return false;
    };
    WriteOutcome outcome = write_message_file(m, folder, out, extension(), fill);
    if (outcome.converted()) return outcome;
    if (refused) {
      out.message_refused();
      return WriteOutcome::failed("Cannot write the message file: " + refused_why);
    }
    return outcome;
  }
};

const WriterRegistration registration("MSG", [] { return std::make_unique<MsgWriter>(); });

}  // namespace
}  // namespace tamlo::convert
