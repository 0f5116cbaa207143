// MSG: one Outlook message file per message, a compound file whose storages and
// streams hold the message's MAPI properties: the property stream with the
// fixed-size values, one stream per string or binary value, a storage per
// recipient and per attachment, and the (empty) named-property mapping.
#include <gmime/gmime.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <cstdio>
#include <mutex>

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

// Owns a GObject reference.
template <typename T>
struct GRef {
  T* p = nullptr;
  explicit GRef(T* v) : p(v) {}
  ~GRef() {
    if (p) g_object_unref(p);
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
};

bool write_stream(GsfOutfile* dir, const std::string& name, std::string_view bytes) {
  GRef<GsfOutput> child(gsf_outfile_new_child(dir, name.c_str(), FALSE));
  if (!child.p) return false;
  bool ok = bytes.empty() ||
            gsf_output_write(child.p, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
  return gsf_output_close(child.p) && ok;
}

// The property stream (after its header) and the value streams of one object.
bool write_properties(GsfOutfile* dir, mapi::PropertyList& props, const std::string& header) {
  std::string stream = header;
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
      if (!write_stream(dir, name, p.data)) return false;
    } else {
      put_u64(stream, p.value);
    }
  }
  return write_stream(dir, "__properties_version1.0", stream);
}

bool write_msg(const MessageView& m, std::string& bytes, std::string& error) {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });

  mapi::PropertyList message = mapi::message_properties(m);
  std::vector<mapi::PropertyList> recipients = mapi::recipient_properties(m);
  std::vector<mapi::PropertyList> attachments;
  std::vector<mapi::OutlookAttachment> parts = mapi::outlook_attachments(m);
  for (std::size_t i = 0; i < parts.size(); ++i)
    attachments.push_back(mapi::attachment_properties(parts[i], static_cast<std::uint32_t>(i)));

  GRef<GsfOutput> sink(gsf_output_memory_new());
  GRef<GsfOutfile> ole(gsf_outfile_msole_new(sink.p));
  if (!ole.p) {
    error = "Cannot create the message file";
    return false;
  }
  // The class of an Outlook message file.
  static const guint8 kClsid[16] = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole.p), kClsid);

  bool ok = true;
  {
    GRef<GsfOutput> names(gsf_outfile_new_child(ole.p, "__nameid_version1.0", TRUE));
    ok = names.p != nullptr;
    // No named properties: the GUID, entry and string streams stay empty.
    for (const char* s : {"__substg1.0_00020102", "__substg1.0_00030102", "__substg1.0_00040102"})
      ok = ok && write_stream(GSF_OUTFILE(names.p), s, {});
    if (names.p) ok = gsf_output_close(names.p) && ok;
  }
  for (std::size_t i = 0; ok && i < recipients.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "__recip_version1.0_#%08X", static_cast<unsigned>(i));
    GRef<GsfOutput> dir(gsf_outfile_new_child(ole.p, name, TRUE));
    ok = dir.p && write_properties(GSF_OUTFILE(dir.p), recipients[i], std::string(8, '\0'));
    if (dir.p) ok = gsf_output_close(dir.p) && ok;
  }
  for (std::size_t i = 0; ok && i < attachments.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "__attach_version1.0_#%08X", static_cast<unsigned>(i));
    GRef<GsfOutput> dir(gsf_outfile_new_child(ole.p, name, TRUE));
    ok = dir.p && write_properties(GSF_OUTFILE(dir.p), attachments[i], std::string(8, '\0'));
    if (dir.p) ok = gsf_output_close(dir.p) && ok;
  }
  if (ok) {
    // Top-level header: reserved, next recipient and attachment ids, their counts, reserved.
    std::string header(8, '\0');
    put_u32(header, static_cast<std::uint32_t>(recipients.size()));
    put_u32(header, static_cast<std::uint32_t>(attachments.size()));
    put_u32(header, static_cast<std::uint32_t>(recipients.size()));
    put_u32(header, static_cast<std::uint32_t>(attachments.size()));
    header.append(8, '\0');
    ok = write_properties(ole.p, message, header);
  }
  ok = gsf_output_close(GSF_OUTPUT(ole.p)) && ok;
  if (!ok) {
    error = "Cannot write the message file";
    return false;
  }
  GsfOutputMemory* mem = GSF_OUTPUT_MEMORY(sink.p);
  const guint8* data = gsf_output_memory_get_bytes(mem);
  bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(gsf_output_size(sink.p)));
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
