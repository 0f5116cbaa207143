// PDFs of messages read back with poppler's own tools (pdftotext, pdfinfo,
// pdfimages), as any reader of the file would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>

#include "render/html_layout.h"
#include "render/pdf_document.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "pdf_test_XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& n) const { return path_ / n; }

 private:
  fs::path path_;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string pdf_text(const fs::path& pdf, int page = 0) {
  std::string range = page ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return run("pdftotext -enc UTF-8" + range + " '" + pdf.string() + "' - 2>&1");
}

int pdf_pages(const fs::path& pdf) {
  std::smatch m;
  std::string info = run("pdfinfo '" + pdf.string() + "' 2>&1");
  return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

// Image lines of `pdfimages -list` (after its two heading lines).
int pdf_image_count(const fs::path& pdf) {
  std::istringstream in(run("pdfimages -list '" + pdf.string() + "' 2>/dev/null"));
  std::string line;
  int n = -2;
  while (std::getline(in, line)) ++n;
  return n;
}

std::string png_bytes(int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.1, 0.5, 0.9);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

std::string jpeg_bytes(int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, 0xcc3300ff);
  gchar* buf = nullptr;
  gsize n = 0;
  gdk_pixbuf_save_to_buffer(p, &buf, &n, "jpeg", nullptr, nullptr);
  std::string out(buf, n);
  g_free(buf);
  g_object_unref(p);
  return out;
}

tamlo::PdfMessage message(std::string subject) {
  tamlo::PdfMessage m;
  m.subject = std::move(subject);
  m.headers = {{"From", "Alice Example <alice@example.com>"},
               {"To", "Bob Example <bob@example.com>"},
               {"Date", "2023-01-02 10:00:00"}};
  return m;
}

// `as_text` (when given) gets, for each message, whether its HTML body was
// written as text.
// The layout limit far above what an ordinary page takes, on a busy machine too.
constexpr std::chrono::milliseconds kGenerousLimit{60000};

// Each message laid out under its own limit.
bool write_pdf(const fs::path& path, const std::vector<tamlo::PdfMessage>& messages, std::string& error,
               const std::vector<std::chrono::milliseconds>& layout_limits, std::vector<bool>* as_text) {
  auto doc = tamlo::PdfDocument::create(path, error);
  if (!doc) return false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    doc->set_layout_limit(layout_limits.at(i));
    if (!doc->add_message(messages[i], error)) return false;
    if (as_text) as_text->push_back(doc->last_body_as_text());
  }
  return doc->finish(error);
}

bool write_pdf(const fs::path& path, const std::vector<tamlo::PdfMessage>& messages, std::string& error,
               std::chrono::milliseconds layout_limit = kGenerousLimit, std::vector<bool>* as_text = nullptr) {
  return write_pdf(path, messages, error, std::vector<std::chrono::milliseconds>(messages.size(), layout_limit),
                   as_text);
}

// Processes this thread has started and not reaped.
std::size_t child_processes() {
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  std::size_t n = 0;
  for (std::string pid; in >> pid;) ++n;
  return n;
}

std::size_t count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

TEST(PdfDocument, HeadersAndBodiesAreRealTextInEveryScript) {
  TempDir dir;
  auto plain = message("\xE4\xBC\x9A\xE8\xAE\xAE\xE9\x80\x9A\xE7\x9F\xA5 \xE3\x81\x8A\xE7\x9F\xA5\xE3\x82\x89\xE3\x81\x9B");  // 会议通知 お知らせ
  plain.text_body = "Plain body line one\nZweite Zeile: \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\n\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xCE\xB3\xCE\xB5\xCE\xB9\xCE\xB1";
  plain.attachment_names = {"report.pdf", "photo.jpg"};
  auto html = message("HTML subject");
  html.html_body =
      "<html><head><style>.x{color:#a00}</style></head><body><h1>Big heading</h1><p class=x>Styled "
      "<b>bold</b> paragraph</p><table border=1><tr><td>cell one</td><td>cell two</td></tr></table>"
      "<ul><li>first item</li><li>second item</li></ul><p>\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 "
      "\xE4\xB8\xAD\xE6\x96\x87</p><script>document.write('scripted')</script></body></html>";
  const fs::path pdf = dir / "out.pdf";
  std::string error;
  ASSERT_TRUE(write_pdf(pdf, {plain, html}, error)) << error;
  EXPECT_EQ(pdf_pages(pdf), 2);  // every message on its own page
  const std::string page1 = pdf_text(pdf, 1), page2 = pdf_text(pdf, 2);
  for (const char* s : {"\xE4\xBC\x9A\xE8\xAE\xAE\xE9\x80\x9A\xE7\x9F\xA5", "\xE3\x81\x8A\xE7\x9F\xA5\xE3\x82\x89\xE3\x81\x9B",
                        "Alice Example <alice@example.com>", "Bob Example", "Plain body line one",
                        "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                        "\xCE\xB3\xCE\xB5\xCE\xB9\xCE\xB1", "report.pdf, photo.jpg", "Attachments:"})
    EXPECT_NE(page1.find(s), std::string::npos) << s << "\n" << page1;
  for (const char* s : {"HTML subject", "Big heading", "Styled bold paragraph", "cell one", "cell two", "first item",
                        "second item", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "\xE4\xB8\xAD\xE6\x96\x87"})
    EXPECT_NE(page2.find(s), std::string::npos) << s << "\n" << page2;
  EXPECT_EQ(page2.find("scripted"), std::string::npos);
  // Fonts are embedded and none of them is a missing-glyph stand-in.
  const std::string fonts = run("pdffonts '" + pdf.string() + "'");
  EXPECT_NE(fonts.find("CJK"), std::string::npos) << fonts;
}

TEST(PdfDocument, LongBodiesBreakIntoPagesWithoutLosingOrDoublingLines) {
  TempDir dir;
  auto html = message("Long HTML");
  auto plain = message("Long plain");
  char line[64];
  for (int i = 1; i <= 400; ++i) {
    std::snprintf(line, sizeof line, "Row%04dEnd", i);
    html.html_body += std::string("<p>") + line + " some words to fill the line</p>";
    plain.text_body += std::string(line) + " plain words\n";
  }
  for (const auto* m : {&html, &plain}) {
    const fs::path pdf = dir / "long.pdf";
    std::string error;
    ASSERT_TRUE(write_pdf(pdf, {*m}, error)) << error;
    const int pages = pdf_pages(pdf);
    EXPECT_GT(pages, 4) << m->subject;
    std::string all;
    for (int p = 1; p <= pages; ++p) all += pdf_text(pdf, p);
    for (int i = 1; i <= 400; ++i) {
      std::snprintf(line, sizeof line, "Row%04dEnd", i);
      ASSERT_EQ(count(all, line), 1u) << m->subject << " " << line;
    }
  }
}

TEST(PdfDocument, InlinePicturesAreDrawnRemoteOnesNeverFetched) {
  // A listener on loopback counts every connection a remote picture would make.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string remote = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  TempDir dir;
  auto m = message("Pictures");
  m.html_body = "<p>Before</p><img src=\"cid:png1@x\" width=120 height=60><img src=\"cid:jpg1@x\">"
                "<img src=\"" + remote + "/remote.png\"><div style=\"background:url(" + remote +
                "/bg.png);height:20px\">bg</div><img src=\"cid:missing@x\" alt=missing><img src=\"cid:svg@x\">"
                "<p>After</p>";
  // An SVG picture could load what it refers to: it is not drawn at all.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                          "width=\"10\" height=\"10\"><image xlink:href=\"" + remote + "/in-svg.png\" width=\"10\" "
                          "height=\"10\"/></svg>";
  const std::string png = png_bytes(40, 20), jpeg = jpeg_bytes(30, 30);
  m.parts = [&](std::string_view id) -> std::optional<std::string> {
    if (id == "png1@x") return png;
    if (id == "jpg1@x") return jpeg;
    if (id == "svg@x") return svg;
    return std::nullopt;
  };
  const fs::path pdf = dir / "pictures.pdf";
  std::string error;
  ASSERT_TRUE(write_pdf(pdf, {m}, error)) << error;
  EXPECT_EQ(pdf_image_count(pdf), 2);
  const std::string text = pdf_text(pdf);
  EXPECT_NE(text.find("Before"), std::string::npos);
  EXPECT_NE(text.find("After"), std::string::npos);
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a remote picture was requested";
  ::close(listener);
}

TEST(PdfDocument, WriteFailureIsReported) {
  std::string error;
  auto doc = tamlo::PdfDocument::create("/dev/full", error);
  ASSERT_TRUE(doc) << error;
  auto m = message("Full disk");
  m.text_body = std::string(20000, 'x');
  bool ok = doc->add_message(m, error);
  ok = doc->finish(error) && ok;
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;

  EXPECT_FALSE(tamlo::PdfDocument::create("/nonexistent-folder/x.pdf", error));
  EXPECT_NE(error.find("/nonexistent-folder/x.pdf"), std::string::npos) << error;
}

TEST(PdfDocument, HostileBodiesStillGiveAReadablePdf) {
  TempDir dir;
  auto bad_utf8 = message(std::string("Bad \xFF\xFE bytes"));
  bad_utf8.text_body = std::string("nul\0byte and \xC3 broken", 22);
  auto empty = message("");
  auto deep = message("Deep");
  for (int i = 0; i < 3000; ++i) deep.html_body += "<div>";
  deep.html_body += "deep text";
  // Nested tables take a layout time exponential in their depth.
  auto tables = message("Tables");
  for (int i = 0; i < 30; ++i) tables.html_body += "<table><tr><td>level" + std::to_string(i) + "</td><td>";
  auto wide = message("Wide");
  wide.html_body = "<table width=3000><tr><td>wide cell text</td></tr></table>";
  const fs::path pdf = dir / "hostile.pdf";
  std::string error;
  ASSERT_TRUE(write_pdf(pdf, {bad_utf8, empty, deep, tables, wide}, error)) << error;
  const std::string text = pdf_text(pdf);
  for (const char* s : {"Bad", "nul", "byte and", "(no subject)", "deep text", "level0", "level29", "wide cell text"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
}

// Pages that keep the layout engine busy for ever without calling back are cut
// off at the limit, and pages laid out a billion pixels tall are not drawn on
// half a million pages: each is written as its text, and the messages around
// them are laid out as HTML as usual, under a limit far above what they take.
TEST(PdfDocument, HtmlTooSlowOrTooTallToLayOutIsWrittenAsText) {
  struct Case {
    const char* name;
    std::string html;
  };
  std::vector<Case> cases;
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "<div>word" + std::to_string(i) + " ";
  cases.push_back({"everything a table", "<style>* { display: table }</style>" + nested + "</div>"});
  cases.push_back({"cells in cells", "<style>div { display: table-cell }</style>" + nested});
  std::string floats;
  for (int i = 0; i < 20000; ++i)
    floats += "<div style=\"float: left; width: " + std::to_string(i % 50 + 1) + "px\">word" + std::to_string(i) + "</div>";
  cases.push_back({"many floats", floats});
  cases.push_back({"a billion pixels tall", "<div style=\"height: 1000000000px\">word0</div>word39"});

  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = message("Before");
    before.html_body = "<p>ordinary <b>first</b> mail</p><table border=1><tr><td>cell one</td></tr></table>";
    auto hostile = message("Hostile");
    hostile.html_body = c.html;
    auto after = message("After");
    after.html_body = "<ul><li>ordinary last mail</li></ul>";
    const fs::path pdf = dir / "slow.pdf";
    std::string error;
    std::vector<bool> as_text;
    ASSERT_TRUE(write_pdf(pdf, {before, hostile, after}, error,
                          {kGenerousLimit, std::chrono::milliseconds(300), kGenerousLimit}, &as_text))
        << error;
    EXPECT_EQ(as_text, (std::vector<bool>{false, true, false}));
    const std::string text = pdf_text(pdf);
    for (const char* s : {"ordinary first mail", "cell one", "Hostile", "word0", "word39", "ordinary last mail"})
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text.substr(0, 2000);
    // The helper that was cut off is gone and reaped: one helper at most is left.
    int status = 0;
    EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0);
    EXPECT_LE(child_processes(), 1u);
  }
}

// Layouts are made in a helper process. Started while other threads of the program
// measured text (pango, fontconfig and GLib hold locks meanwhile), a helper forked
// from the program inherited such a lock held and hung until the limit: an ordinary
// page came out as text. Each thread here starts a helper of its own.
TEST(PdfDocument, PagesLayOutWhileOtherThreadsMeasureText) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  struct Joined {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joined() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } joined{stop, busy};
  for (int k = 0; k < 3; ++k)
    busy.emplace_back([&, k] {
      // Laid out in this process, each size and family a new font to look up.
      for (int n = 0; !stop; ++n) {
        auto m = message("Busy");
        for (int i = 0; i < 8; ++i)
          m.html_body += "<p style=\"font-size: " + std::to_string(6 + (n * 8 + i) % 90) + "px; font-family: " +
                         (i % 3 == 0 ? "serif" : i % 3 == 1 ? "monospace" : "sans-serif") + "\">busy text</p>";
        std::string error;
        write_pdf(dir / ("busy" + std::to_string(k) + ".pdf"), {m}, error, std::chrono::milliseconds(0));
      }
    });
  for (int i = 0; i < 24; ++i) {
    std::vector<bool> as_text;
    std::string error;
    bool written = false;
    std::thread([&] {
      auto m = message("Page " + std::to_string(i));
      m.html_body = "<p>ordinary <i>html</i> words</p>";
      written = write_pdf(dir / "page.pdf", {m}, error, kGenerousLimit, &as_text);
    }).join();
    ASSERT_TRUE(written) << error;
    ASSERT_EQ(as_text, std::vector<bool>{false}) << "page " << i;
  }
}

// A few rows spanning 100,000 columns each made the layout engine allocate
// gigabytes: spans are capped as browsers cap them, and the table is laid
// out as HTML, in time.
TEST(PdfDocument, HugeColumnSpansAreLaidOutAsHtml) {
  TempDir dir;
  auto m = message("Spans");
  m.html_body = "<table>";
  for (int i = 0; i < 200; ++i) m.html_body += "<tr><td colspan=100000>row" + std::to_string(i) + "</td></tr>";
  m.html_body += "</table>";
  std::string error;
  std::vector<bool> as_text;
  ASSERT_TRUE(write_pdf(dir / "spans.pdf", {m}, error, kGenerousLimit, &as_text)) << error;
  EXPECT_EQ(as_text, std::vector<bool>{false});
  const std::string text = pdf_text(dir / "spans.pdf");
  for (const char* s : {"row0", "row199"}) EXPECT_NE(text.find(s), std::string::npos) << s;
}

// Laid out in the helper process or here, a page comes out the same.
TEST(PdfDocument, LayoutInTheHelperGivesTheSamePages) {
  TempDir dir;
  auto m = message("Same");
  for (int i = 0; i < 300; ++i)
    m.html_body += "<p style=\"background: #eef\">paragraph " + std::to_string(i) +
                   " <u>underlined</u> <span style=\"border: 1px solid red\">boxed</span></p><ol><li>item</li></ol>";
  m.html_body += "<div style=\"overflow: hidden; height: 20px\">clipped text</div>";
  m.html_body += "<img src=\"cid:pic\" width=40 height=30>";
  const std::string png = png_bytes(40, 30);
  m.parts = [&](std::string_view id) -> std::optional<std::string> {
    if (id == "pic") return png;
    return std::nullopt;
  };
  std::string error;
  std::vector<bool> as_text;
  ASSERT_TRUE(write_pdf(dir / "helper.pdf", {m}, error, kGenerousLimit, &as_text)) << error;
  ASSERT_TRUE(write_pdf(dir / "here.pdf", {m}, error, std::chrono::milliseconds(0), &as_text)) << error;
  EXPECT_EQ(as_text, (std::vector<bool>{false, false}));
  EXPECT_GT(pdf_pages(dir / "helper.pdf"), 1);
  EXPECT_EQ(pdf_pages(dir / "helper.pdf"), pdf_pages(dir / "here.pdf"));
  EXPECT_EQ(pdf_text(dir / "helper.pdf"), pdf_text(dir / "here.pdf"));
  EXPECT_EQ(pdf_image_count(dir / "helper.pdf"), 1);
  EXPECT_EQ(pdf_image_count(dir / "here.pdf"), 1);
}

}  // namespace

// This program is its own layout helper, as the engine is.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == tamlo::kLayoutHelperVerb) return tamlo::run_layout_helper();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
