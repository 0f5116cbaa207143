/*
 * Copies a PDF from one descriptor to another through qpdf and adds the given files to its
 * embedded files. The loop only registers each file with a callback; the contents are pulled when
 * the writer runs, so the input stream and `files` must last until then. Exceptions from qpdf and
 * stdio failures both end up in `error`.
 */
#include "render/pdf_attachments.h"

// qpdf's own smart pointers are not used: none of its old interfaces.
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <unistd.h>

namespace tamlo {
namespace {

// The name for readers that only know the older /F entry: ASCII, others as '_'.
std::string compat_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += c >= 0x20 && c != 0x7f ? static_cast<char>(c) : '_';
    } else if ((c & 0xC0) != 0x80) {
      // Only a lead byte gets here, as continuation bytes match neither branch: "Größe.pdf" gives
      // "Gr__e.pdf".
      out += '_';  // one for each character, not for each byte
    }
  }
  return out;
}

std::FILE* stream_of(int fd, const char* mode, std::string& error) {
  // fclose on the stream closes only this duplicate, so the caller's descriptor stays open. The
  // two share one file offset, which is why rewinding `in_fd` beforehand is enough.
  const int copy = ::dup(fd);
  std::FILE* f = copy >= 0 ? ::fdopen(copy, mode) : nullptr;
  if (!f) {
    error = std::strerror(errno);
    if (copy >= 0) ::close(copy);
  }
  return f;
}

}  // namespace

bool embed_files(int in_fd, int out_fd, const std::vector<PdfAttachment>& files, std::string& error) {
  if (::lseek(in_fd, 0, SEEK_SET) < 0) {
    error = std::strerror(errno);
    return false;
  }
  std::FILE* in = stream_of(in_fd, "rb", error);
  if (!in) return false;
  std::FILE* out = stream_of(out_fd, "wb", error);
  if (!out) {
    std::fclose(in);
    return false;
  }
  bool ok = false;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile("the PDF", in, false);
    QPDFEmbeddedFileDocumentHelper embedded(pdf);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const PdfAttachment& file = files[i];
      auto stream = QPDFEFStreamObjectHelper::createEFStream(pdf, [&file](Pipeline* p) {
        file.bytes([p](std::string_view block) {
          p->write(reinterpret_cast<const unsigned char*>(block.data()), block.size());
        });
        p->finish();
      });
      if (!file.media_type.empty()) stream.setSubtype(file.media_type);
      auto spec = QPDFFileSpecObjectHelper::createFileSpec(pdf, file.name, stream);
      spec.setFilename(file.name, compat_name(file.name));
      // The tree's keys only have to be unique and sort in the files' order.
      char key[32];
      // Zero padding makes text order match number order: "00000002" sorts before "00000010",
      // while "10" would sort before "2".
      std::snprintf(key, sizeof key, "%08zu", i + 1);
      embedded.replaceEmbeddedFile(key, spec);
    }
    QPDFWriter writer(pdf);
    // False leaves closing to this function, as with processFile above.
    writer.setOutputFile("the PDF with its attachments", out, false);
    writer.write();
    ok = true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::fclose(in);
  // Buffered data may fail to reach the disk only here or in fclose; `ok` keeps an earlier error
  // from being overwritten.
  if (std::fflush(out) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  if (std::fclose(out) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace tamlo
