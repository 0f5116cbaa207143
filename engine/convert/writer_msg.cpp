// MSG: one Outlook message file per message, a compound file whose storages and
// streams hold the message's MAPI properties: the property stream with the
// fixed-size values, one stream per string or binary value, a storage per
// recipient and per attachment, and the (empty) named-property mapping.
#include <cstdio>

#include "convert/compound_file.h"
#include "convert/mapi_props.h"
#include "convert/message_view.h"
#include "format_writer.h"

namespace tamlo::convert {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The property stream (after its header) and the value streams of one object.
// The values stay in `props`, which must outlive the file's write().
void write_properties(CompoundFile& file, CompoundFile::Id dir, mapi::PropertyList& props, std::string stream) {
  for (const mapi::Property& p : props.items()) {
    put_u32(stream, p.tag);
    put_u32(stream, 0x6);  // readable and writable
    if (mapi::is_variable(p.type())) {
      std::uint32_t size = static_cast<std::uint32_t>(p.data.size());
      if (p.type() == mapi::kUnicode) size += 2;  // the size counts the terminator the stream leaves out
      put_u32(stream, size);
      put_u32(stream, 0);
      char name[32];
      std::snprintf(name, sizeof name, "__substg1.0_%08X", p.tag);
      file.add_stream(dir, name, std::string_view(p.data));
    } else {
      put_u64(stream, p.value);
    }
  }
  file.add_stream(dir, "__properties_version1.0", std::move(stream));
}

bool write_msg(const MessageView& m, std::string& bytes, std::string& error) {
  mapi::PropertyList message = mapi::message_properties(m);
  std::vector<mapi::PropertyList> recipients = mapi::recipient_properties(m);
  std::vector<mapi::PropertyList> attachments;
  std::vector<mapi::OutlookAttachment> parts = mapi::outlook_attachments(m);
  attachments.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i)
    attachments.push_back(mapi::attachment_properties(parts[i], static_cast<std::uint32_t>(i)));

  // The class of an Outlook message file.
  CompoundFile file({0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46});
  {
    CompoundFile::Id names = file.add_storage(CompoundFile::kRoot, "__nameid_version1.0");
    // No named properties: the GUID, entry and string streams stay empty.
    for (const char* s : {"__substg1.0_00020102", "__substg1.0_00030102", "__substg1.0_00040102"})
      file.add_stream(names, s, std::string_view());
  }
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "__recip_version1.0_#%08X", static_cast<unsigned>(i));
    write_properties(file, file.add_storage(CompoundFile::kRoot, name), recipients[i], std::string(8, '\0'));
  }
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "__attach_version1.0_#%08X", static_cast<unsigned>(i));
    write_properties(file, file.add_storage(CompoundFile::kRoot, name), attachments[i], std::string(8, '\0'));
  }
  // Top-level header: reserved, next recipient and attachment ids, their counts, reserved.
  std::string header(8, '\0');
  put_u32(header, static_cast<std::uint32_t>(recipients.size()));
  put_u32(header, static_cast<std::uint32_t>(attachments.size()));
  put_u32(header, static_cast<std::uint32_t>(recipients.size()));
  put_u32(header, static_cast<std::uint32_t>(attachments.size()));
  header.append(8, '\0');
  write_properties(file, CompoundFile::kRoot, message, std::move(header));

  std::string why;
  if (!file.write(bytes, why)) {
    error = "Cannot write the message file: " + why;
    return false;
  }
  return true;
}

class MsgWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".msg"; }

  bool write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out, std::string& error,
                     bool& fatal) override {
    std::string bytes;
    if (!write_msg(m, bytes, error)) return false;
    return write_message_file(m, folder, out, extension(), bytes, error, fatal);
  }
};

const WriterRegistration registration("MSG", [] { return std::make_unique<MsgWriter>(); });

}  // namespace
}  // namespace tamlo::convert
