// A PDF of mail messages: each message starts on a new page with its
// subject and header rows, then its body as a reader sees it (HTML laid out,
// plain text wrapped), broken into A4 pages. Text stays text, in fonts that
// cover the script it is written in.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/html_layout.h"

namespace tamlo {

struct PdfMessage {
  std::string subject;
  std::vector<std::pair<std::string, std::string>> headers;  // label, value ("From", "...")
  std::vector<std::string> attachment_names;
  std::string html_body;  // as the mail has it: cleaned before layout; empty when none
  std::string text_body;  // used when there is no HTML body
  HtmlLayout::PartBytes parts;  // pictures the HTML refers to by cid:
};

class PdfDocument {
 public:
  // Starts a PDF in `path` (created or truncated). Null with `error` set when
  // the file cannot be opened.
  static std::unique_ptr<PdfDocument> create(const std::filesystem::path& path, std::string& error);
  // The same over an open descriptor, which the document closes; `path`
  // names the file in error texts.
  static std::unique_ptr<PdfDocument> create(int fd, const std::filesystem::path& path, std::string& error);
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  void set_title(std::string_view title);
  // The time one HTML body may take to lay out; past it the body is written
  // as its text. 0: no limit (laid out in this process). The default comes
  // from TAMLO_LAYOUT_LIMIT_MS in the environment, else 5 seconds.
  void set_layout_limit(std::chrono::milliseconds limit);
  // False with `error` when writing failed; the document is then unusable.
  bool add_message(const PdfMessage& message, std::string& error);
  // Whether the last message's HTML body could not be laid out in time (or at
  // all, or came out thousands of pages tall) and was written as text.
  bool last_body_as_text() const { return last_body_as_text_; }
  // Completes and closes the file. False with `error` on a write failure.
  bool finish(std::string& error);
  int pages() const { return pages_; }

 private:
  PdfDocument() = default;
  static std::unique_ptr<PdfDocument> start(std::FILE* file, const std::filesystem::path& path, std::string& error);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int pages_ = 0;
  bool last_body_as_text_ = false;
};

}  // namespace tamlo
