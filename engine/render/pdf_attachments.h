// Files embedded in a PDF as its attachments (the document's EmbeddedFiles name
// tree), added to a PDF that cairo has written: readers list them in their
// attachment pane, `pdfdetach` extracts them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamlo {

struct PdfAttachment {
  std::string name;        // the file name a reader shows and saves it under (UTF-8)
  std::string media_type;  // "application/pdf"; empty when unknown
  // Hands the file's bytes to `sink`, in one piece or in several. It may be
  // called more than once and must give the same bytes each time.
  std::function<void(const std::function<void(std::string_view)>& sink)> bytes;
};

// Writes the PDF read from `in_fd` to `out_fd` with `files` embedded, in their
// order. Neither descriptor is closed. False with `error` set (a PDF that does
// not read, a failed write); `out_fd` then holds no usable PDF.
bool embed_files(int in_fd, int out_fd, const std::vector<PdfAttachment>& files, std::string& error);

}  // namespace tamlo
