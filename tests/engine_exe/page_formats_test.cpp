// convert to HTML and PDF through the real engine, read back as a browser's
// parser and poppler's tools see the files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gumbo.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "engine_runner.h"
#include "mbox_gen.h"

extern char** environ;

using namespace engine_test;
namespace fs = std::filesystem;
namespace td = radevodad::testdata;

namespace {

const std::string kCjkSubject = "\xE4\xBC\x9A\xE8\xAE\xAE\xE9\x80\x9A\xE7\x9F\xA5 \xE3\x81\x8A\xE7\x9F\xA5\xE3\x82\x89\xE3\x81\x9B";

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string pdf_text(const fs::path& pdf) { return shell("pdftotext -enc UTF-8 " + quoted(pdf) + " - 2>&1"); }

// Text without white space and the direction marks pdftotext adds around runs.
std::string squeezed(std::string s) {
  for (const char* mark : {" ", "\n", "\f", "\t", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D",
                           "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"})
    for (std::size_t at; (at = s.find(mark)) != std::string::npos;) s.erase(at, std::strlen(mark));
  return s;
}

std::vector<fs::path> files_with(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string png_bytes() {
  // A 1x1 PNG.
  return td::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC");
}

// A mailbox with a hostile HTML mail with a cid: picture, a plain mail with an
// attachment, and a CJK subject.
void write_mixed_mailbox(const fs::path& path) {
  td::MboxWriter w(path);
  std::string related =
      "From: Mallory <mallory@example.com>\nTo: Bob <bob@example.com>\nSubject: Hostile page\n"
      "Date: Mon, 02 Jan 2023 09:00:00 +0000\nMessage-ID: <hostile@example.com>\nMIME-Version: 1.0\n"
      "Content-Type: multipart/related; boundary=\"rel\"\n\n--rel\nContent-Type: text/html; charset=utf-8\n\n"
      "<html><head><meta http-equiv=refresh content=\"0;url=http://127.0.0.1:9/\"><script>alert(1)</script>"
      "</head><body onload=\"alert(2)\"><p>Visible hostile text</p><iframe src=\"http://127.0.0.1:9/\"></iframe>"
      "<form action=\"http://127.0.0.1:9/\"><input name=p></form><a href=\"javascript:alert(3)\" onclick=\"alert(4)\">"
      "click</a><img src=\"cid:pic@example\" alt=pic><img src=\"http://127.0.0.1:9/t.gif\">"
      "<svg><script>alert(5)</script></svg></body></html>\n--rel\nContent-Type: image/png\n"
      "Content-ID: <pic@example>\nContent-Transfer-Encoding: base64\n\n" +
      td::base64_mime(png_bytes()) + "\n--rel--\n";
  w.add_raw(related);
  td::Message plain;
  plain.subject = "Plain with attachment";
  plain.text_body = "Plain body words\nsecond line\n";
  plain.date = "Mon, 02 Jan 2023 10:00:00 +0000";
  plain.attachments.push_back({"report 1.bin", "application/octet-stream", td::known_bytes(3000, 7)});
  w.add(plain);
  td::Message cjk;
  cjk.subject = td::encoded_word_b("UTF-8", kCjkSubject);
  cjk.text_body = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\xA3\xE6\x96\x87 body\n";
  cjk.date = "Mon, 02 Jan 2023 11:00:00 +0000";
  w.add(cjk);
}

EngineRun convert(const fs::path& box, const std::string& format, const fs::path& out,
                  std::vector<std::string> flags = {}) {
  std::vector<std::string> args = {"convert", box.string(), format, out.string(), "all",
                                   "--pause-file", (out.parent_path() / "pause").string()};
  args.insert(args.end(), flags.begin(), flags.end());
  return run_engine(args);
}

// Everything in a page that could run or load, as a browser's parser sees it.
std::vector<std::string> hazards(const std::string& html) {
  std::vector<std::string> found;
  GumboOutput* out = gumbo_parse(html.c_str());
  std::vector<const GumboNode*> stack{out->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = n->v.element;
    const std::string tag = gumbo_normalized_tagname(e.tag);
    if (tag == "script" || tag == "iframe" || tag == "form" || tag == "input" || tag == "svg" ||
        (tag == "meta" && gumbo_get_attribute(&e.attributes, "http-equiv")))
      found.push_back(tag);
    for (unsigned k = 0; k < e.attributes.length; ++k) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[k]);
      std::string v = a->value;
      if (std::string(a->name).starts_with("on")) found.push_back(a->name);
      if ((std::string(a->name) == "src" || std::string(a->name) == "href") &&
          (v.find("javascript:") != std::string::npos || v.find("127.0.0.1") != std::string::npos))
        found.push_back(std::string(a->name) + "=" + v);
    }
    for (unsigned k = 0; k < e.children.length; ++k) stack.push_back(static_cast<const GumboNode*>(e.children.data[k]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return found;
}

// Values of `attr` on `tag` elements.
std::vector<std::string> attribute_values(const std::string& html, GumboTag tag, const char* attr) {
  std::vector<std::string> values;
  GumboOutput* out = gumbo_parse(html.c_str());
  std::vector<const GumboNode*> stack{out->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    if (n->v.element.tag == tag)
      if (const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, attr)) values.push_back(a->value);
    for (unsigned k = 0; k < n->v.element.children.length; ++k)
      stack.push_back(static_cast<const GumboNode*>(n->v.element.children.data[k]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return values;
}

TEST(ConvertPages, HtmlPagesAreCleanAndLinkTheirSavedFiles) {
  TempDir dir;
  write_mixed_mailbox(dir / "box.mbox");
  fs::create_directories(dir / "out");
  EngineRun r = convert(dir / "box.mbox", "HTML", dir / "out");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.reply()["TotalConverted"], 3) << r.out;
  const auto pages = files_with(dir / "out", ".html");
  ASSERT_EQ(pages.size(), 3u);
  std::map<std::string, std::string> by_subject;
  for (const fs::path& p : pages) {
    const std::string html = read_file(p);
    EXPECT_EQ(hazards(html), std::vector<std::string>()) << p;
    EXPECT_EQ(html.find("alert("), std::string::npos) << p;
    // Every link and picture points at a file that exists beside the page.
    for (GumboTag tag : {GUMBO_TAG_A, GUMBO_TAG_IMG}) {
      for (const std::string& url : attribute_values(html, tag, tag == GUMBO_TAG_A ? "href" : "src"))
        EXPECT_TRUE(fs::is_regular_file(p.parent_path() / percent_decode(url))) << url;
    }
    for (const auto& [subject, text] : std::map<std::string, std::string>{
             {"Hostile page", "Visible hostile text"}, {"Plain with attachment", "Plain body words"}, {kCjkSubject, "body"}})
      if (html.find("<title>" + subject + "</title>") != std::string::npos) by_subject[subject] = html;
  }
  ASSERT_EQ(by_subject.size(), 3u);
  const std::string& hostile = by_subject["Hostile page"];
  EXPECT_NE(hostile.find("Visible hostile text"), std::string::npos);
  auto pics = attribute_values(hostile, GUMBO_TAG_IMG, "src");
  ASSERT_EQ(pics.size(), 1u) << hostile;  // the remote picture lost its source
  const fs::path hostile_page = *std::find_if(pages.begin(), pages.end(), [](const fs::path& p) {
    return p.filename().string().find("Hostile") != std::string::npos;
  });
  EXPECT_EQ(read_file(hostile_page.parent_path() / percent_decode(pics[0])), png_bytes());
  auto links = attribute_values(by_subject["Plain with attachment"], GUMBO_TAG_A, "href");
  ASSERT_EQ(links.size(), 1u);
  const fs::path plain_page = *std::find_if(pages.begin(), pages.end(), [](const fs::path& p) {
    return p.filename().string().find("Plain") != std::string::npos;
  });
  EXPECT_EQ(read_file(plain_page.parent_path() / percent_decode(links[0])), td::known_bytes(3000, 7));
  EXPECT_NE(by_subject["Plain with attachment"].find("report 1.bin"), std::string::npos);
}

TEST(ConvertPages, PdfPerMessageHoldsSubjectsAndBodiesAsText) {
  TempDir dir;
  write_mixed_mailbox(dir / "box.mbox");
  fs::create_directories(dir / "out");
  EngineRun r = convert(dir / "box.mbox", "PDF", dir / "out");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto pdfs = files_with(dir / "out", ".pdf");
  ASSERT_EQ(pdfs.size(), 3u);
  std::string all;
  for (const fs::path& p : pdfs) all += pdf_text(p);
  for (const std::string& s : {std::string("Hostile page"), std::string("Visible hostile text"),
                               std::string("Plain with attachment"), std::string("Plain body words"),
                               std::string("report 1.bin"), kCjkSubject,
                               std::string("\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\xA3\xE6\x96\x87")})
    EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
  EXPECT_EQ(all.find("alert"), std::string::npos);
  // The inline picture is drawn; the remote one is not there.
  const fs::path hostile = *std::find_if(pdfs.begin(), pdfs.end(), [](const fs::path& p) {
    return p.filename().string().find("Hostile") != std::string::npos;
  });
  const std::string images = shell("pdfimages -list " + quoted(hostile));
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 3) << images;
}

// Every script prints as itself, in the subject, a plain body and an HTML body:
// the fonts fall back per character, and pdftotext gives each character back
// (white space and the direction marks it adds aside; it orders right-to-left
// words as it likes, so words are looked for one by one).
TEST(ConvertPages, PdfPrintsEmojiAndEveryScriptAsItself) {
  const std::pair<const char*, const char*> samples[] = {
      {"emoji", "\U0001F389 \U0001F600 \u2764"},
      {"Cyrillic", "Привет мир"},
      {"Greek", "Καλημέρα κόσμε"},
      {"Arabic", "مرحبا بالعالم"},
      {"Hebrew", "שלום עולם"},
      {"Devanagari", "नमस्ते दुनिया"},
      {"Thai", "สวัสดีชาวโลก"},
      {"Chinese", "你好世界"},
      {"Japanese", "こんにちは"},
      {"Korean", "안녕하세요"},
  };
  std::string text, html = "<html><body>", subject;
  for (const auto& [script, sample] : samples) {
    text += std::string(script) + ": " + sample + "\n";
    html += "<p>" + std::string(script) + ": " + sample + "</p>";
  }
  html += "</body></html>";
  TempDir dir;
  {
    td::MboxWriter w(dir / "box.mbox");
    td::Message plain;
    plain.subject = td::encoded_word_b("utf-8", std::string("Plain ") + samples[0].second + " " + samples[6].second);
    plain.text_body = text;
    w.add(plain);
    td::Message rich;
    rich.subject = td::encoded_word_b("utf-8", std::string("Rich ") + samples[3].second);
    rich.html_body = html;
    w.add(rich);
  }
  fs::create_directories(dir / "out");
  EngineRun r = convert(dir / "box.mbox", "PDF", dir / "out");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto pdfs = files_with(dir / "out", ".pdf");
  ASSERT_EQ(pdfs.size(), 2u);
  for (const fs::path& pdf : pdfs) {
    SCOPED_TRACE(pdf.filename().string());
    const std::string got = pdf_text(pdf);
    const std::string flat = squeezed(got);
    EXPECT_NE(flat.find(squeezed(pdf.filename().string().find("Plain") != std::string::npos
                                     ? std::string("Plain ") + samples[0].second + " " + samples[6].second
                                     : std::string("Rich ") + samples[3].second)),
              std::string::npos)
        << "subject\n" << got;
    for (const auto& [script, sample] : samples) {
      std::string words = sample;
      for (std::size_t from = 0; from <= words.size();) {
        std::size_t end = std::min(words.find(' ', from), words.size());
        const std::string word = words.substr(from, end - from);
        EXPECT_NE(flat.find(word), std::string::npos) << script << " word " << word << "\n" << got;
        from = end + 1;
      }
    }
    // A character without a font prints as a box of its hex digits, which pdftotext shows.
    EXPECT_EQ(got.find("1F389"), std::string::npos) << got;
  }
}

TEST(ConvertPages, OnePdfPerFolderHoldsEveryMessageOnItsOwnPages) {
  TempDir dir;
  td::write_tree(dir / "Inbox", 4, {{"Work", 3, {}}});
  fs::create_directories(dir / "out");
  EngineRun r = convert(dir / "Inbox", "pdf", dir / "out", {"--create-single-pdf-per-folder", "true"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto pdfs = files_with(dir / "out", ".pdf");
  ASSERT_EQ(pdfs.size(), 2u);
  std::map<std::string, std::string> text;
  for (const fs::path& p : pdfs) text[p.filename().string()] = pdf_text(p);
  ASSERT_TRUE(text.count("Inbox.pdf") && text.count("Work.pdf"));
  for (int i = 1; i <= 4; ++i) EXPECT_NE(text["Inbox.pdf"].find("Inbox message " + std::to_string(i)), std::string::npos);
  for (int i = 1; i <= 3; ++i) EXPECT_NE(text["Work.pdf"].find("Body of Work number " + std::to_string(i)), std::string::npos);
  EXPECT_EQ(text["Inbox.pdf"].find("Work message"), std::string::npos);
  EXPECT_NE(shell("pdfinfo " + quoted(dir / "out" / "Inbox.pdf")).find("Pages:           4"), std::string::npos);
  // Nothing temporary is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// A mail whose HTML keeps the layout engine busy for ever is still converted, as its
// text, with a line in the run's log; the run goes on. The limit is far above what the
// ordinary page takes on a busy machine; the two runs go side by side, so the test waits
// for the limit once.
TEST(ConvertPages, HtmlTooSlowToLayOutIsConvertedAsTextAndLogged) {
  TempDir dir;
  const std::vector<std::vector<std::string>> runs = {{}, {"--create-single-pdf-per-folder", "true"}};
  for (std::size_t k = 0; k < runs.size(); ++k) {
    td::MboxWriter w(dir / ("box" + std::to_string(k) + ".mbox"));
    td::Message slow;
    slow.subject = "Endless layout";
    slow.date = "Mon, 02 Jan 2023 09:00:00 +0000";
    // Every nested table level multiplies the layout's work: 16 levels already take
    // minutes.
    slow.html_body = "<style>* { display: table }</style>";
    for (int i = 0; i < 60; ++i) slow.html_body += "<div>level" + std::to_string(i) + " ";
    w.add(slow);
    td::Message normal;
    normal.subject = "Ordinary page";
    normal.date = "Mon, 02 Jan 2023 10:00:00 +0000";
    normal.html_body = "<p>ordinary <i>html</i> words</p>";
    w.add(normal);
  }
  const fs::path appdata = dir / "appdata";
  ::setenv("APPDATA", appdata.c_str(), 1);
  ::setenv("TAMLO_LAYOUT_LIMIT_MS", "30000", 1);
  std::vector<std::future<EngineRun>> started;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const fs::path out = dir / ("out" + std::to_string(k));
    fs::create_directories(out);
    started.push_back(std::async(std::launch::async, [&, k, out] {
      return convert(dir / ("box" + std::to_string(k) + ".mbox"), "PDF", out, runs[k]);
    }));
  }
  for (std::size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(k);
    EngineRun r = started[k].get();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const nlohmann::json reply = r.reply();
    EXPECT_EQ(reply.value("Success", false), true) << r.out;
    EXPECT_EQ(reply.value("HasErrors", true), false) << r.out;
    std::string all;
    for (const fs::path& p : files_with(dir / ("out" + std::to_string(k)), ".pdf")) all += pdf_text(p);
    for (const char* s : {"Endless layout", "level0", "level59", "Ordinary page", "ordinary html words"})
      EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
  }
  ::unsetenv("TAMLO_LAYOUT_LIMIT_MS");
  ::unsetenv("APPDATA");
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(appdata / "Ferrowind" / "logs"))
    if (e.is_regular_file()) logs += read_file(e.path());
  std::size_t notes = 0;
  for (std::size_t p = logs.find("was written as text"); p != std::string::npos; p = logs.find("was written as text", p + 1))
    ++notes;
  EXPECT_EQ(notes, 2u) << logs;
  EXPECT_NE(logs.find("Endless layout"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Ordinary page\")"), std::string::npos) << logs;
}

TEST(ConvertPages, KilledSinglePdfRunResumesToTheSameFiles) {
  TempDir dir;
  td::write_tree(dir / "Inbox", 520, {{"Work", 5, {}}});
  const fs::path appdata = dir / "appdata";
  ::setenv("APPDATA", appdata.c_str(), 1);
  const std::vector<std::string> flags = {"--create-single-pdf-per-folder", "true"};

  fs::create_directories(dir / "whole");
  EngineRun whole = convert(dir / "Inbox", "PDF", dir / "whole", flags);
  ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;

  // Killed outright once the first checkpoint is written (after 500 messages),
  // while the folder's PDF is being laid out.
  fs::create_directories(dir / "run" / "out");
  const fs::path checkpoint = appdata / "Ferrowind" / "checkpoints" / "Inbox_checkpoint.json";
  std::vector<std::string> args = {engine_path().string(), "convert", (dir / "Inbox").string(), "PDF",
                                   (dir / "run" / "out").string(), "all", "--pause-file",
                                   (dir / "run" / "pause").string()};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  bool ended = false;
  // A checkpoint is there from the start; the one to wait for has messages done.
  auto messages_done = [&] {
    if (!fs::exists(checkpoint)) return std::int64_t{0};
    nlohmann::json cp = nlohmann::json::parse(read_file(checkpoint), nullptr, false);
    // One run's record, under its key.
    if (cp.is_object() && cp.contains("Runs") && cp["Runs"].is_object() && !cp["Runs"].empty())
      cp = cp["Runs"].begin().value();
    return cp.is_object() ? cp.value("Done", std::int64_t{0}) : std::int64_t{0};
  };
  while (messages_done() < 500 && !ended) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(ended) << "the run ended before its first checkpoint";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  ASSERT_TRUE(fs::exists(checkpoint));
  EXPECT_TRUE(files_with(dir / "run" / "out", ".pdf").empty());


  std::vector<std::string> resume_flags = flags;
  resume_flags.insert(resume_flags.end(), {"--resume", "true"});
  EngineRun resumed = convert(dir / "Inbox", "PDF", dir / "run" / "out", resume_flags);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  ::unsetenv("APPDATA");

  std::vector<std::string> names_whole, names_resumed;
  for (const fs::path& p : files_with(dir / "whole", ".pdf")) names_whole.push_back(p.lexically_relative(dir / "whole"));
  for (const fs::path& p : files_with(dir / "run" / "out", ".pdf"))
    names_resumed.push_back(p.lexically_relative(dir / "run" / "out"));
  ASSERT_EQ(names_resumed, names_whole);
  for (const std::string& name : names_whole)
    EXPECT_EQ(pdf_text(dir / "run" / "out" / name), pdf_text(dir / "whole" / name)) << name;
  for (const auto& e : fs::recursive_directory_iterator(dir / "run" / "out"))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  EXPECT_FALSE(fs::exists(checkpoint));
}

}  // namespace

TEST(ConvertPages, APlainTextLongerThanACopyGivesThePageAShortOneGives) {
  // The same message with a short body and with that body many times over: the
  // long page is the short one with its body repeated, escapes and all.
  const std::string unit = "a <b> & \"c\" caf\xC3\xA9\n";
  constexpr std::size_t kRepeats = 150000;  // past 1 MiB of text
  TempDir dir;
  std::string pages[2];
  for (int i = 0; i < 2; ++i) {
    td::Message m;
    m.subject = "Long plain";
    m.text_body = i == 0 ? unit : [&] {
      std::string t;
      for (std::size_t k = 0; k < kRepeats; ++k) t += unit;
      return t;
    }();
    const fs::path box = dir / ("box" + std::to_string(i) + ".mbox");
    td::MboxWriter(box).add(m);
    const fs::path out = dir / ("out" + std::to_string(i));
    fs::create_directories(out);
    EngineRun r = convert(box, "HTML", out);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto files = files_with(out, ".html");
    ASSERT_EQ(files.size(), 1u);
    pages[i] = read_file(files[0]);
  }
  const std::string escaped = "a &lt;b&gt; &amp; &quot;c&quot; caf\xC3\xA9\n";
  const std::size_t at = pages[0].find(escaped);
  ASSERT_NE(at, std::string::npos) << pages[0];
  std::string want = pages[0].substr(0, at);
  for (std::size_t k = 0; k < kRepeats; ++k) want += escaped;
  want += pages[0].substr(at + escaped.size());
  EXPECT_TRUE(pages[1] == want) << "first difference at byte "
                                << std::mismatch(pages[1].begin(), pages[1].end(), want.begin(), want.end()).first -
                                       pages[1].begin();
}

// Attachments travel inside the PDF as its file attachments: pdfdetach lists them
// under the mail's names and saves each byte for byte, a PDF per message and one
// per folder alike; a run without attachments embeds none. A name with folders in
// it is embedded as its last part, so saving stays in the folder saved to.
TEST(ConvertPages, PdfEmbedsTheMessagesAttachmentsAsFiles) {
  TempDir dir;
  const std::string big = td::known_bytes(300000, 5), small = td::known_bytes(10, 9);
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e\n";
  {
    td::MboxWriter w(dir / "box.mbox");
    td::Message m;
    m.subject = "Files inside";
    m.text_body = "See the files\n";
    m.attachments.push_back({"report 1.bin", "application/octet-stream", big});
    m.attachments.push_back({"", "text/plain", text, "quoted-printable", "attachment",
                             "filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt"});
    m.attachments.push_back({"report 1.bin", "application/octet-stream", small});
    m.attachments.push_back({"../../escape.sh", "application/octet-stream", "echo\n"});
    w.add(m);
    td::Message plain;
    plain.subject = "No files";
    plain.text_body = "Nothing attached\n";
    w.add(plain);
  }
  const std::map<std::string, std::string> want = {
      {"report 1.bin", big}, {"Gr\xC3\xBC\xC3\x9F" "e.txt", text}, {"report 1 (2).bin", small}, {"escape.sh", "echo\n"}};
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::size_t embedded;  // in the PDF of the message with attachments
  };
  const Case cases[] = {
      {"per message", {}, 4},
      {"one per folder", {"--create-single-pdf-per-folder", "true"}, 4},
      {"without attachments", {"--include-attachments", "false"}, 0},
      {"migrated without attachments", {"--migrate-without-attachments", "true"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / (std::string("out-") + c.name);
    fs::create_directories(out);
    EngineRun r = convert(dir / "box.mbox", "PDF", out, c.flags);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    fs::path pdf;
    for (const fs::path& p : files_with(out, ".pdf"))
      if (pdf_text(p).find("Files inside") != std::string::npos) pdf = p;
    ASSERT_FALSE(pdf.empty());
    const std::string list = shell("pdfdetach -enc UTF-8 -list " + quoted(pdf) + " 2>&1");
    EXPECT_EQ(list.rfind(std::to_string(c.embedded) + " embedded files\n", 0), 0u) << list;
    // Saved in a folder two levels down: nothing may land above it.
    const fs::path saved = dir / (std::string("saved-") + c.name) / "a" / "b";
    fs::create_directories(saved);
    ASSERT_EQ(run_tool({"pdfdetach", "-enc", "UTF-8", "-saveall", "-o", saved.string(), pdf.string()}), 0);
    std::map<std::string, std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(dir / (std::string("saved-") + c.name)))
      if (e.is_regular_file()) got[fs::relative(e.path(), saved).string()] = read_file(e.path());
    if (c.embedded) {
      EXPECT_EQ(got, want);
      for (const auto& [name, bytes] : want) EXPECT_NE(list.find(": " + name + "\n"), std::string::npos) << name;
    } else {
      EXPECT_TRUE(got.empty());
    }
    // The pages are still there, and nothing temporary is left behind.
    EXPECT_NE(pdf_text(pdf).find("See the files"), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(out))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

// The text of the first page's strip between `x` and `x + width` points.
std::string pdf_strip(const fs::path& pdf, int x, int width) {
  return squeezed(shell("pdftotext -enc UTF-8 -f 1 -l 1 -x " + std::to_string(x) + " -y 0 -W " + std::to_string(width) +
                        " -H 842 " + quoted(pdf) + " - 2>&1"));
}

// Where pdftotext's boxes put `letter` on the first page (it gives right-to-left
// text letter by letter): the left and right ends of each.
std::vector<std::pair<double, double>> letter_places(const fs::path& pdf, const std::string& letter) {
  std::vector<std::pair<double, double>> found;
  const std::string xml = shell("pdftotext -enc UTF-8 -f 1 -l 1 -bbox " + quoted(pdf) + " - 2>&1");
  for (std::size_t at = 0; (at = xml.find("<word ", at)) != std::string::npos; ++at) {
    const std::size_t close = xml.find('>', at), end = xml.find("</word>", at);
    if (close == std::string::npos || end == std::string::npos) break;
    if (xml.substr(close + 1, end - close - 1) != letter) continue;
    auto number = [&](const char* name) {
      const std::size_t p = xml.find(std::string(name) + "=\"", at);
      return p == std::string::npos || p > close ? -1.0 : std::atof(xml.c_str() + p + std::strlen(name) + 2);
    };
    found.emplace_back(number("xMin"), number("xMax"));
  }
  return found;
}

// Right-to-left mail as a reader sees it: a PDF lays its paragraphs out from the
// right with their words in reading order, so that the text layer gives them back in
// logical order, for an HTML body with the mail's dir, one without it (ordered, but
// set from the left, as a browser sets it) and a plain text. The HTML page keeps the
// mail's direction, gives header texts dir="auto", and confines the mail's style
// sheets to its body. A right-to-left table runs from the right.
TEST(ConvertPages, RightToLeftMailKeepsItsDirectionAndReadingOrder) {
  // Sentences without lam-alef: pdftotext gives that ligature's two letters back reversed.
  const std::string arabic = "نخبركم أن الموعد يوم الخميس الساعة 10:30 في المكتب.";
  const std::string hebrew = "שלום דוד, הפגישה ביום חמישי בשעה 10:30 במשרד.";
  const std::string undeclared = "זוהי הודעה בעברית בלי כיוון מוצהר כלל";
  const struct Mail {
    const char* subject;
    const char* html;  // empty: a plain text of `body`
    std::string body;
    bool from_right;
  } mails[] = {
      {"مرحبا بالعالم، كيف حالك؟",
       "<html dir=\"rtl\"><head><style>table{border:3px solid red} th{color:red} h1{font-size:40px}</style></head>"
       "<body><p>BODY</p><table><tr><th>ذهب</th><td>فضة</td></tr></table></body></html>",
       arabic, true},
      {"מה נשמע?", "", hebrew, true},
      {"הודעה בלי כיוון", "<p>BODY</p>", undeclared, false},
  };
  TempDir dir;
  {
    td::MboxWriter w(dir / "box.mbox");
    int hour = 9;
    for (const Mail& mail : mails) {
      td::Message m;
      // Names in the mail's script: pdftotext orders a page mostly in Latin letters
      // left to right, and then puts a right-to-left line's closing '?' first.
      m.from = td::encoded_word_b("UTF-8", "أحمد علي") + " <ahmad@example.com>";
      m.to = td::encoded_word_b("UTF-8", "דוד כהן") + " <david@example.com>";
      m.subject = td::encoded_word_b("UTF-8", mail.subject);
      m.date = "Mon, 02 Jan 2023 " + std::to_string(++hour) + ":00:00 +0000";
      std::string html = mail.html;
      if (html.empty()) m.text_body = mail.body + "\n";
      else m.html_body = html.replace(html.find("BODY"), 4, mail.body);
      w.add(m);
    }
  }
  fs::create_directories(dir / "pdf");
  fs::create_directories(dir / "html");
  EngineRun pdf = convert(dir / "box.mbox", "PDF", dir / "pdf");
  ASSERT_EQ(pdf.exit_code, 0) << pdf.out << pdf.err;
  EngineRun html = convert(dir / "box.mbox", "HTML", dir / "html");
  ASSERT_EQ(html.exit_code, 0) << html.out << html.err;
  const auto pdfs = files_with(dir / "pdf", ".pdf");
  const auto pages = files_with(dir / "html", ".html");
  ASSERT_EQ(pdfs.size(), 3u);
  ASSERT_EQ(pages.size(), 3u);

  for (std::size_t i = 0; i < 3; ++i) {
    const Mail& mail = mails[i];
    SCOPED_TRACE(mail.subject);
    // Files are named by date first, so they sort in the mails' order.
    const std::string text = squeezed(pdf_text(pdfs[i]));
    EXPECT_NE(text.find(squeezed(mail.subject)), std::string::npos) << pdf_text(pdfs[i]);
    EXPECT_NE(text.find(squeezed(mail.body)), std::string::npos) << pdf_text(pdfs[i]);
    // The body's first word stands at its line's right end, the last at its left: a
    // right-to-left paragraph is set against the right margin (A4, 50 pt margins),
    // one without a direction against the left, its words still right to left.
    const std::string first_word = mail.body.substr(0, mail.body.find(' '));
    const std::string last_word = mail.body.substr(mail.body.rfind(' ') + 1);
    const std::string strip = mail.from_right ? pdf_strip(pdfs[i], 400, 196) : pdf_strip(pdfs[i], 0, 110);
    const std::string& inside = mail.from_right ? first_word : last_word;
    const std::string& outside = mail.from_right ? last_word : first_word;
    EXPECT_NE(strip.find(inside), std::string::npos) << strip;
    EXPECT_EQ(strip.find(outside), std::string::npos) << strip;

    if (i == 0) {
      // The table's first cell (ذ) at the right margin, its second (ض) to its left.
      const auto first_cell = letter_places(pdfs[i], "ذ"), second_cell = letter_places(pdfs[i], "ض");
      ASSERT_EQ(first_cell.size(), 1u);
      ASSERT_EQ(second_cell.size(), 1u);
      EXPECT_GT(first_cell[0].first, second_cell[0].second);
      EXPECT_GT(first_cell[0].second, 595.28 - 50 - 20);
    }

    const std::string page = read_file(pages[i]);
    EXPECT_EQ(attribute_values(page, GUMBO_TAG_H1, "dir"), std::vector<std::string>{"auto"});
    EXPECT_EQ(attribute_values(page, GUMBO_TAG_TD, "dir").front(), "auto");  // the From row
    if (i == 0) EXPECT_EQ(attribute_values(page, GUMBO_TAG_DIV, "dir"), std::vector<std::string>{"rtl"});
    if (i == 1) EXPECT_EQ(attribute_values(page, GUMBO_TAG_PRE, "dir"), std::vector<std::string>{"auto"});
    // Every rule of the mail's sheets is below the body's element.
    for (std::size_t at = 0; (at = page.find("<style>", at)) != std::string::npos; at += 7) {
      if (at < page.find("<main")) continue;  // the page's own sheet
      const std::string sheet = page.substr(at + 7, page.find("</style>", at) - at - 7);
      for (std::size_t rule = 0; rule < sheet.size();) {
        const std::size_t open = sheet.find('{', rule);
        if (open == std::string::npos) break;
        for (std::size_t from = rule; from < open;) {
          const std::size_t comma = std::min(sheet.find(',', from), open);
          EXPECT_EQ(sheet.substr(from, 13), ".message-body") << sheet;
          from = comma + 1;
        }
        rule = sheet.find('}', open) + 1;
      }
    }
  }
}
