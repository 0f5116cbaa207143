/*
 * Builds mail messages and mbox files for the tests, with contents that follow from the options,
 * fixed word tables and simple counters. render_message() turns a Message into MIME text with bare
 * LF line ends, using the encoders in this file. MboxWriter then adds the separator line, the
 * quoting of "From " lines, Content-Length and CR LF ends, and writes the result. The write_*
 * functions feed that writer, from plain bulk mail to deliberately odd messages. Generated message
 * numbers come from a counter shared by the whole process, so a second run of the same call
 * differs in its Message-IDs and boundaries.
 */
#include "mbox_gen.h"

#include <iconv.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace radevodad::testdata {
namespace {

// Advances once per rendered message, even when the message brings its own Message-ID, because the
// number also goes into the boundaries. Being atomic, it gives distinct numbers to threads that
// render at once.
std::atomic<std::uint64_t> g_message_counter{1};

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// `binary`: line ends are data too and are encoded, so the bytes come back exactly.
std::string quoted_printable(std::string_view bytes, bool binary) {
  std::string out;
  std::size_t column = 0;
  // Starts a new line with a soft break when the piece would not fit. With 75 columns and the "="
  // of the break, lines stay within the 76 allowed. A "=XX" code is passed as one piece and so is
  // never torn apart.
  auto put = [&](std::string_view piece) {
    if (column + piece.size() > 75) {
      out += "=\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // In text, a line end stays a real line end and the column starts over. In binary mode it
    // falls through and becomes "=0A".
    if (c == '\n' && !binary) {
      out += '\n';
      column = 0;
      continue;
    }
    // A blank at the end of a line may be lost in transport, so it is encoded when it closes the
    // text, stands before a line end, or sits where a soft break is about to follow.
    bool trailing_space = (c == ' ' || c == '\t') && (i + 1 == bytes.size() || bytes[i + 1] == '\n' || column >= 74);
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !trailing_space)) {
      char one[1] = {static_cast<char>(c)};
      put(std::string_view(one, 1));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", c);
      put(hex);
    }
  }
  // Whatever comes next, such as a boundary, needs a line of its own. For binary data a soft break
  // provides that without adding a byte to the decoded result, while text simply gets a line end.
  if (out.empty() || out.back() != '\n') out += binary ? "=\n" : "\n";
  return out;
}

// `binary` matters only for quoted-printable, since base64 keeps each byte anyway. Any other
// encoding name, such as "7bit" or "8bit", lets the bytes through unchanged apart from a line end
// added where one is lacking.
std::string encode_body(std::string_view bytes, std::string_view encoding, bool binary = false) {
  if (encoding == "base64") return base64_mime(bytes);
  if (encoding == "quoted-printable") return quoted_printable(bytes, binary);
  std::string out(bytes);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// Throws when the charset is unknown to iconv or when the text cannot be converted to it, so a bad
// table entry stops the run instead of writing damaged mail.
std::string convert_charset(std::string_view utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("iconv: ") + charset);
  // Four output bytes for each input byte, with 16 more for the shift sequences of stateful
  // charsets. `out_left` later tells how much of it went unused.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  // A call without input writes the sequence that returns to the initial state. ISO-2022-JP needs
  // it: without it the text would end in Japanese mode and the ASCII after it would be misread.
  iconv(cd, nullptr, nullptr, &dst, &out_left);
  // Closed before the result is examined, so the throw below does not leak the converter.
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error(std::string("iconv convert: ") + charset);
  out.resize(out.size() - out_left);
  return out;
}

// "=_" cannot occur in base64 or quoted-printable output, so encoded content cannot imitate a
// boundary. `kind` keeps the inner and the outer boundary of one message apart, since both carry
// the same number.
std::string boundary_for(std::uint64_t n, const char* kind) {
  return std::string("=_") + kind + "_" + std::to_string(n) + "_boundary";
}

// `raw_name_params` is written as it stands, for names that need a special form. It goes on the
// Content-Disposition line if there is one, otherwise on Content-Type, and takes the place of
// `file_name` there. With a disposition, a plain `file_name` still appears as "name" on the
// Content-Type line.
void append_part_headers(std::string& out, const Attachment& a) {
  out += "Content-Type: " + a.media_type;
  if (!a.raw_name_params.empty() && a.disposition.empty()) {
    out += "; " + a.raw_name_params;
  } else if (!a.file_name.empty()) {
    out += "; name=\"" + a.file_name + "\"";
  }
  out += "\n";
  if (!a.disposition.empty()) {
    out += "Content-Disposition: " + a.disposition;
    if (!a.raw_name_params.empty()) {
      out += "; " + a.raw_name_params;
    } else if (!a.file_name.empty()) {
      out += "; filename=\"" + a.file_name + "\"";
    }
    out += "\n";
  }
  out += "Content-Transfer-Encoding: " + a.transfer_encoding + "\n\n";
}

// Writes the headers and the encoded body of one text part. The charset is only declared here, so
// the body must already be in it.
std::string text_part(const std::string& subtype, const std::string& body, const Message& m) {
  std::string out = "Content-Type: text/" + subtype + "; charset=" + m.text_charset + "\n";
  out += "Content-Transfer-Encoding: " + m.text_transfer_encoding + "\n\n";
  out += encode_body(body, m.text_transfer_encoding);
  return out;
}

}  // namespace

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits, without line
// breaks. "Man" becomes "TWFu". The length is rounded up to whole groups, so 4 bytes give 8
// characters.
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One or two bytes are left over. The missing ones count as zero bits, and "=" fills the group
  // to four characters: "a" gives "YQ==" and "ab" gives "YWI=".
  if (rest) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Splits the text into lines of 76 characters, the most that MIME allows, each with its line end.
// Empty input gives an empty string, without even a line end.
std::string base64_mime(std::string_view bytes) {
  std::string flat = base64(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 + 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out += '\n';
  }
  return out;
}

// A forgiving decoder: it ends at the first "=", skips characters outside the alphabet such as
// line ends, and needs no padding.
std::string base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    const char* p = std::strchr(kB64, ch);
    // strchr also finds the NUL that ends the alphabet, so a NUL in the input has to be ruled out
    // by itself or it would count as digit 64.
    if (ch == '\0' || p == nullptr) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kB64);
    bits += 6;
    // A byte is taken as soon as 8 bits are there, and what remains waits for the next character.
    // Bits left at the end are dropped: two characters carry 12 bits and give one byte. Older bits
    // that run off the top of `acc` have already been used.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Writes a header word in base64 form. The bytes must already be in the named charset, and the
// word is not split, however long it gets.
std::string encoded_word_b(std::string_view charset, std::string_view bytes) {
  return "=?" + std::string(charset) + "?B?" + base64(bytes) + "?=";
}

// In this form "_" stands for a blank, so a real underscore is written as "=5F", and "=" and "?"
// are encoded because they delimit the word. Bytes above 127 become codes as well: E9 turns into
// "=E9".
std::string encoded_word_q(std::string_view charset, std::string_view bytes) {
  std::string out = "=?" + std::string(charset) + "?Q?";
  for (unsigned char c : bytes) {
    if (c == ' ') {
      out += '_';
    } else if (std::isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", c);
      out += hex;
    }
  }
  return out + "?=";
}

// The same count and seed give the same bytes, so a test can compute the expected contents of an
// attachment again instead of storing them. A shorter count gives the beginning of a longer one.
std::string known_bytes(std::size_t count, std::uint32_t seed) {
  std::string out(count, '\0');
  // The added constant keeps seed 0 from starting at zero, a state that the shifts below would
  // never leave.
  std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (std::size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Puts one more ">" before a line that consists of any number of ">" followed by "From ". "From x"
// becomes ">From x" and ">From x" becomes ">>From x", so a reader restores the text by taking one
// away. "From:" has no blank after the word and stays as it is.
std::string mboxrd_escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    // The line keeps its line end, and a last line without one is taken up to the end of the text.
    std::size_t stop = end == std::string_view::npos ? raw.size() : end + 1;
    std::string_view line = raw.substr(pos, stop - pos);
    std::size_t k = 0;
    while (k < line.size() && line[k] == '>') ++k;
    if (line.substr(k).starts_with("From ")) out += '>';
    out += line;
    pos = stop;
  }
  return out;
}

// Adds a CR only where an LF has none before it, so text that is already in CR LF passes unchanged
// and mixed text becomes uniform.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Writes the headers first and then one of two layouts. Without files the body sits directly in
// the message; with files it becomes the first part of a multipart/mixed. Line ends are LF
// throughout, and MboxWriter converts them if asked. Subject and names go out as given, so the
// caller encodes them beforehand.
std::string render_message(const Message& m) {
  std::uint64_t n = g_message_counter.fetch_add(1);
  std::string out;
  out += "From: " + m.from + "\n";
  out += "To: " + m.to + "\n";
  out += "Subject: " + m.subject + "\n";
  if (!m.date.empty()) out += "Date: " + m.date + "\n";
  out += "Message-ID: " + (m.message_id.empty() ? "<gen" + std::to_string(n) + "@example.com>" : m.message_id) + "\n";
  for (const auto& [name, value] : m.extra_headers) out += name + ": " + value + "\n";
  out += "MIME-Version: 1.0\n";

  bool has_files = !m.attachments.empty() || m.attached_message.has_value();
  bool alternative = !m.text_body.empty() && !m.html_body.empty();

  // The body is built before its headers are written, because the same text serves as the whole
  // message or as its first part.
  std::string content;
  std::string content_type;
  if (alternative) {
    std::string b = boundary_for(n, "alt");
    content_type = "multipart/alternative; boundary=\"" + b + "\"";
    content += "--" + b + "\n" + text_part("plain", m.text_body, m);
    content += "--" + b + "\n" + text_part("html", m.html_body, m);
    content += "--" + b + "--\n";
  } else if (!m.html_body.empty()) {
    content_type = "text/html; charset=" + m.text_charset;
    content = encode_body(m.html_body, m.text_transfer_encoding);
  } else {
    content_type = "text/plain; charset=" + m.text_charset;
    content = encode_body(m.text_body, m.text_transfer_encoding);
  }

  if (!has_files) {
    out += "Content-Type: " + content_type + "\n";
    // A multipart body gets no encoding header of its own, as each text part inside states its
    // own.
    if (!alternative) out += "Content-Transfer-Encoding: " + m.text_transfer_encoding + "\n";
    out += "\n" + content;
    return out;
  }

  std::string b = boundary_for(n, "mix");
  out += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n";
  out += "This is a multi-part message in MIME format.\n";
  out += "--" + b + "\nContent-Type: " + content_type + "\n";
  if (!alternative) out += "Content-Transfer-Encoding: " + m.text_transfer_encoding + "\n";
  out += "\n" + content;
  for (const Attachment& a : m.attachments) {
    out += "--" + b + "\n";
    append_part_headers(out, a);
    // Attachments count as binary so that quoted-printable encodes their line ends and adds none
    // of its own.
    out += encode_body(a.bytes, a.transfer_encoding, true);
  }
  // The attached message is copied in without encoding, headers and all. The line end after it
  // matters, since the closing boundary must start at the beginning of a line.
  if (m.attached_message) {
    out += "--" + b + "\nContent-Type: message/rfc822";
    if (!m.attached_message_name.empty()) out += "; name=\"" + m.attached_message_name + "\"";
    out += "\nContent-Disposition: attachment";
    if (!m.attached_message_name.empty()) out += "; filename=\"" + m.attached_message_name + "\"";
    out += "\n\n" + *m.attached_message;
    if (out.back() != '\n') out += '\n';
  }
  out += "--" + b + "--\n";
  return out;
}

// Creates missing parent folders and replaces a file that is already there. A file that cannot be
// created throws, so a finished writer starts out open.
MboxWriter::MboxWriter(const std::filesystem::path& path, MboxOptions options)
    : options_(std::move(options)) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw std::runtime_error("cannot create " + path.string());
  // The 1 MiB buffer has to be set before the first write to the stream.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

MboxWriter::~MboxWriter() { close(); }

// May be called more than once: the pointer is cleared, so the destructor does nothing after an
// explicit close. The count and the byte total stay readable afterwards.
void MboxWriter::close() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

// Writes the bytes exactly as given, without separator line or quoting, and does not raise the
// message count. The writer must still be open.
void MboxWriter::add_verbatim(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), file_);
  bytes_ += bytes.size();
}

// The order of these steps matters. Quoting comes before the length is taken because it adds
// bytes, and CR LF conversion comes last so that it also covers the separator line and the new
// header.
void MboxWriter::add_raw(std::string_view raw) {
  std::string body(raw);
  // With a line end guaranteed here, the "\n" added to the block below always makes a blank line
  // between this message and the next separator.
  if (body.empty() || body.back() != '\n') body += '\n';
  if (options_.escape_from) body = mboxrd_escape(body);
  if (options_.content_length) {
    // Content-Length counts the body after the header block, as stored.
    std::size_t split = body.find("\n\n");
    std::size_t body_start = split == std::string::npos ? body.size() : split + 2;
    // Cuts at the blank line so that the new header can go before it. For "A: b\n\nhi\n" the blank
    // line is found at 4, the headers are "A: b\n" and the rest is "hi\n", which has a length of
    // 3, or 4 with CR LF. A text without a blank line counts as headers only.
    std::string headers = body.substr(0, body_start == body.size() ? body.size() : split + 1);
    std::string rest = body.substr(body_start);
    std::size_t length = options_.crlf ? to_crlf(rest).size() : rest.size();
    body = headers + "Content-Length: " + std::to_string(length) + "\n\n" + rest;
  }
  std::string block = options_.from_line + "\n" + body + "\n";
  if (options_.crlf) block = to_crlf(block);
  add_verbatim(block);
  ++count_;
}

void MboxWriter::add(const Message& message) { add_raw(render_message(message)); }

// Writes `count` simple messages of roughly `message_size` bytes and returns the bytes written.
// The size must not be 0 when there are messages, because the start of each body is taken modulo
// it.
std::uint64_t write_bulk(const std::filesystem::path& path, const BulkOptions& o) {
  MboxOptions mo;
  mo.crlf = o.crlf;
  mo.content_length = o.content_length;
  MboxWriter writer(path, mo);
  static const char* kWords[] = {"mailbox", "report",  "meeting", "quarterly", "numbers", "please",
                                 "review",  "attached", "thanks", "tomorrow",  "project", "status"};
  std::string paragraph;
  // The text is long enough for any cut made below: a start stays under `message_size`, and a body
  // is at most that long or 64 bytes. Stepping by 7 through 12 words visits each one before any
  // repeats.
  for (std::uint32_t w = 0; paragraph.size() < 2 * o.message_size + 200; ++w) {
    paragraph += kWords[(w * 7 + o.seed) % 12];
    paragraph += (w % 11 == 10) ? "\n" : " ";
  }
  for (std::size_t i = 0; i < o.count; ++i) {
    Message m;
    m.subject = "Message " + std::to_string(i + 1) + " about " + kWords[i % 12];
    m.from = "Sender " + std::to_string(i % 97) + " <sender" + std::to_string(i % 97) + "@example.com>";
    char date[64];
    std::snprintf(date, sizeof date, "Mon, %02zu Jan 2023 %02zu:%02zu:00 +0000", 1 + i % 28, i % 24, i % 60);
    m.date = date;
    std::size_t header_guess = 400;
    // Leaves room for the headers so that the whole message comes near the wanted size. Small
    // sizes still get 64 bytes of body.
    std::size_t body_size = o.message_size > header_guess ? o.message_size - header_guess : 64;
    // Moves the start by 31 characters per message, so that neighbouring messages do not share the
    // same body.
    std::size_t start = (i * 31) % o.message_size;
    m.text_body = paragraph.substr(start, body_size);
    // Every tenth message gets a body line that starts with "From ", to put the quoting to work.
    if (i % 10 == 3) m.text_body += "\n\nFrom the desk of the sender, escaped on the way in.\n";
    // Zero switches attachments off, and testing it first also keeps it from being used as a
    // divisor. Otherwise message 0 gets one and then each `attachment_every`-th.
    if (o.attachment_every && i % o.attachment_every == 0) {
      Attachment a;
      a.file_name = "data" + std::to_string(i) + ".bin";
      a.bytes = known_bytes(512, static_cast<std::uint32_t>(i) + o.seed);
      m.attachments.push_back(std::move(a));
    }
    writer.add(m);
  }
  // Closed here rather than in the destructor, so that the file is complete on disk before the
  // size is returned.
  writer.close();
  return writer.bytes_written();
}

namespace {

// One mail language. Name, subject and text must all be expressible in `charset`, because
// convert_charset() throws on characters that do not fit.
struct Language {
  const char* charset;
  const char* name;     // a sender's name
  const char* subject;  // UTF-8
  const char* text;     // a sentence of body text, UTF-8
};

const Language kLanguages[] = {
    {"UTF-8", "Jürgen Groß", "Grüße aus Köln – 東京", "Schöne Grüße aus Köln, wir sehen uns in Tōkyō. "},
    {"ISO-8859-1", "François Lefèvre", "Café à la carte", "Déjà vu: le café crème est prêt à Noël. "},
    {"ISO-8859-2", "Łukasz Żółw", "Zażółć gęślą jaźń", "Zażółć gęślą jaźń, proszę o odpowiedź. "},
    {"ISO-8859-5", "Иван Петров", "Привет из Москвы", "Съешь же ещё этих мягких французских булок. "},
    {"ISO-8859-7", "Γιώργος Παπάς", "Καλημέρα κόσμε", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. "},
    {"ISO-8859-15", "Cécile Œuvre", "Prix : 5 € l'œuvre", "L'œuvre coûte 5 €, payée à l'avance. "},
    {"windows-1250", "Jiří Novák", "Příliš žluťoučký kůň", "Příliš žluťoučký kůň úpěl ďábelské ódy. "},
    {"windows-1251", "Ольга Смирнова", "Отчёт за квартал", "Отчёт за третий квартал во вложении. "},
    {"windows-1252", "Zoë O’Brien", "Price: 5€ – “quoted”", "The price is 5€ – “quoted” as agreed… "},
    {"KOI8-R", "Сергей Козлов", "Привет мир", "Широкая электрификация южных губерний. "},
    {"Shift_JIS", "山田太郎", "日本語の件名", "会議の資料を添付しますのでご確認ください。"},
    {"ISO-2022-JP", "鈴木花子", "こんにちは", "明日の打ち合わせは十時からです。"},
    {"GB2312", "王小明", "你好世界", "这是一封测试邮件，请查收附件。"},
    {"GBK", "李华", "季度报告", "请在周五之前审阅季度报告。"},
    {"Big5", "陳大文", "會議通知", "這是一封測試郵件，請查收。"},
    {"EUC-KR", "김철수", "안녕하세요", "회의 자료를 첨부합니다. 확인 부탁드립니다. "},
};

// A UTF-8 text cut in two at a character boundary near its middle.
std::pair<std::string, std::string> halves(const std::string& utf8) {
  // Bytes of the form 10xxxxxx continue a character, so the cut moves left until it stands before
  // a first byte. "éa" has 3 bytes and would be cut at 1, inside the "é"; the cut moves to 0 and
  // the first half is empty.
  std::size_t cut = utf8.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  return {utf8.substr(0, cut), utf8.substr(cut)};
}

}  // namespace

// Writes messages that go through the languages in turn, with varying subject forms, sender forms
// and encodings, and returns the bytes written.
std::uint64_t write_languages(const std::filesystem::path& path, const BulkOptions& o) {
  MboxOptions mo;
  mo.crlf = o.crlf;
  mo.content_length = o.content_length;
  MboxWriter writer(path, mo);
  constexpr std::size_t kCount = sizeof kLanguages / sizeof kLanguages[0];
  static const char* kEncodings[] = {"quoted-printable", "base64", "8bit"};
  for (std::size_t i = 0; i < o.count; ++i) {
    // 16 languages and 4 subject forms mean that a language meets the same form in each round. A
    // different seed shifts the pairing.
    const Language& l = kLanguages[(i + o.seed) % kCount];
    const char* cs = l.charset;
    // ISO-2022-JP uses only 7-bit bytes, so it is kept away from "8bit" when the encoding is
    // chosen below.
    const bool seven_bit = std::string_view(cs) == "ISO-2022-JP";
    Message m;
    const std::string subject = std::string(l.subject) + " " + std::to_string(i + 1);
    switch (i % 4) {
      case 0: m.subject = encoded_word_b(cs, convert_charset(subject, cs)); break;
      case 1: m.subject = "Re: " + encoded_word_q(cs, convert_charset(subject, cs)); break;
      case 2: {
        // Long subjects come split into words, each on a line of its own.
        auto [a, b] = halves(subject);
        // The halves are converted separately, so each encoded word can be decoded by itself and
        // no character is spread over two. The line break with a blank continues the header, and
        // readers drop that gap between encoded words.
        m.subject = encoded_word_b(cs, convert_charset(a, cs)) + "\n " + encoded_word_b(cs, convert_charset(b, cs));
        break;
      }
      default: m.subject = "Fwd: " + encoded_word_q(cs, convert_charset(subject, cs)) + " [list]"; break;
    }
    const std::string addr = "sender" + std::to_string(i % 97) + "@example.com";
    // Two senders out of three get an encoded name and the third a plain ASCII one.
    if (i % 3 != 2) {
      const std::string name = convert_charset(l.name, cs);
      m.from = (i % 2 ? encoded_word_q(cs, name) : encoded_word_b(cs, name)) + " <" + addr + ">";
    } else {
      m.from = "Sender " + std::to_string(i % 97) + " <" + addr + ">";
    }
    char date[64];
    std::snprintf(date, sizeof date, "Tue, %02zu Feb 2023 %02zu:%02zu:00 +0100", 1 + i % 28, i % 24, i % 60);
    m.date = date;
    m.text_charset = cs;
    // The encoding changes every four messages, so it does not move in step with the subject form.
    m.text_transfer_encoding = kEncodings[(i / 4) % (seven_bit ? 2 : 3)];
    // Replaces the base64 turn, which leaves ISO-2022-JP with quoted-printable or plain "7bit".
    if (seven_bit && (i / 4) % 2 == 1) m.text_transfer_encoding = "7bit";
    std::size_t body_size = o.message_size > 600 ? o.message_size - 600 : 100;
    if (m.text_transfer_encoding != std::string("8bit") && m.text_transfer_encoding != std::string("7bit"))
      body_size = body_size * 2 / 3;  // encoded text takes more room
    std::string text;
    // The length is measured in UTF-8 before conversion, so the final size is only near the
    // target. Whole sentences are added, which keeps characters intact.
    for (std::size_t line = 0; text.size() < body_size; ++line) {
      text += l.text;
      if (line % 2 == 1) text += "\n";
    }
    text += "\n";
    const bool html = i % 4 == 1;
    if (html) {
      // Both bodies: each about half of the room.
      const std::string half = text.substr(0, halves(text).first.size());
      m.text_body = convert_charset(half, cs);
      m.html_body = convert_charset("<html><body><p>" + half + "</p></body></html>\n", cs);
    } else {
      m.text_body = convert_charset(text, cs);
    }
    if (o.attachment_every && i % o.attachment_every == 0) {
      Attachment a;
      a.file_name = "data" + std::to_string(i) + ".bin";
      a.bytes = known_bytes(512, static_cast<std::uint32_t>(i) + o.seed);
      m.attachments.push_back(std::move(a));
    }
    writer.add(m);
  }
  writer.close();
  return writer.bytes_written();
}

// Pairs of a raw subject header and the UTF-8 text that a reader should get from it, each under a
// label. The table is built on the first call and the same one is returned afterwards.
const std::vector<CharsetSubject>& charset_subjects() {
  static const std::vector<CharsetSubject> table = [] {
    std::vector<CharsetSubject> t;
    // Keeps the UTF-8 text as the expected result and encodes a converted copy of it, so the two
    // cannot drift apart.
    auto b = [&](const char* label, const char* charset, std::string utf8) {
      t.push_back({label, encoded_word_b(charset, convert_charset(utf8, charset)), utf8});
    };
    auto q = [&](const char* label, const char* charset, std::string utf8) {
      t.push_back({label, encoded_word_q(charset, convert_charset(utf8, charset)), utf8});
    };
    b("utf8_b", "UTF-8", "Grüße aus Köln – 東京");
    q("utf8_q", "UTF-8", "Crème brûlée für alle");
    q("latin1_q", "ISO-8859-1", "Café à la carte");
    b("latin1_b", "ISO-8859-1", "Niño señor");
    b("koi8r_b", "KOI8-R", "Привет мир");
    b("shiftjis_b", "Shift_JIS", "日本語の件名");
    q("cp1252_q", "windows-1252", "Price: 5€ – “quoted”");
    b("iso2022jp_b", "ISO-2022-JP", "こんにちは");
    b("gb2312_b", "GB2312", "你好世界");
    // Two adjacent encoded words: the blank between them disappears.
    t.push_back({"split_words",
                 encoded_word_b("UTF-8", "Hällo ") + " " + encoded_word_q("UTF-8", "Wörld"),
                 "Hällo Wörld"});
    // Plain text around an encoded word keeps its blanks.
    t.push_back({"mixed_plain", "Re: " + encoded_word_q("ISO-8859-1", convert_charset("Über", "ISO-8859-1")) + " plan",
                 "Re: Über plan"});
    return t;
  }();
  return table;
}

namespace {
// A count of 0 still creates the file, as an empty mailbox. The writer closes it when the function
// ends.
void write_folder_messages(const std::filesystem::path& file, const std::string& name, std::size_t count) {
  MboxWriter w(file);
  for (std::size_t i = 0; i < count; ++i) {
    Message m;
    m.subject = name + " message " + std::to_string(i + 1);
    m.text_body = "Body of " + name + " number " + std::to_string(i + 1) + "\n";
    w.add(m);
  }
}

// Lays out subfolders as Thunderbird does: the children of mailbox "Inbox" are files in a folder
// "Inbox.sbd" beside it.
void write_children(const std::filesystem::path& parent_file, const std::vector<FolderSpec>& children) {
  // A mailbox without children gets no ".sbd" folder, and this also ends the recursion.
  if (children.empty()) return;
  std::filesystem::path dir = parent_file;
  // "+=" adds to the file name itself, where "/=" would go a level down, into a file.
  dir += ".sbd";
  std::filesystem::create_directories(dir);
  for (const FolderSpec& c : children) {
    std::filesystem::path file = dir / c.name;
    write_folder_messages(file, c.name, c.count);
    // Thunderbird keeps an index beside each mailbox; readers must pass over it.
    std::FILE* msf = std::fopen((file.string() + ".msf").c_str(), "wb");
    if (msf) {
      std::fputs("// <!-- <mdb:mork:z v=\"1.4\"/> -->\n", msf);
      std::fclose(msf);
    }
    // The mailbox just written becomes the parent, so its own children go into a folder named
    // after it.
    write_children(file, c.children);
  }
}
}  // namespace

// The messages are named after the file without its ending, while the subfolder keeps the full
// name: "Mail.mbox" gives messages of "Mail" and a folder "Mail.mbox.sbd".
void write_tree(const std::filesystem::path& root, std::size_t root_count, const std::vector<FolderSpec>& children) {
  write_folder_messages(root, root.stem().string(), root_count);
  write_children(root, children);
}

}  // namespace radevodad::testdata

namespace radevodad::testdata {
namespace {

// Returns a Content-Type header together with its body, so callers put it at the end of their
// headers. Each part brings its own header block and must end in a line end, or the next boundary
// would stick to its last line.
std::string multipart(const std::string& type, const std::string& boundary, const std::vector<std::string>& parts) {
  std::string out = "Content-Type: multipart/" + type + "; boundary=\"" + boundary + "\"\n\n";
  for (const std::string& p : parts) out += "--" + boundary + "\n" + p;
  return out + "--" + boundary + "--\n";
}

}  // namespace

// Writes the classic format of up to 45 bytes per line, each line led by a character for its
// length. "Cat" becomes "#0V%T", where "#" is 32 + 3. `backquote` writes the zero digit as "`"
// instead of a blank, and `strip` removes blanks at line ends, as some mail programs do.
std::string uuencode(std::string_view name, std::string_view bytes, bool strip, bool backquote) {
  std::string out = "begin 644 " + std::string(name) + "\n";
  for (std::size_t at = 0; at < bytes.size(); at += 45) {
    const std::size_t n = std::min<std::size_t>(45, bytes.size() - at);
    std::string line(1, static_cast<char>(32 + n));
    for (std::size_t k = 0; k < n; k += 3) {
      std::uint32_t v = 0;
      for (std::size_t j = 0; j < 3; ++j)
        v = (v << 8) | (k + j < n ? static_cast<unsigned char>(bytes[at + k + j]) : 0u);
      for (int s = 18; s >= 0; s -= 6) {
        const unsigned c = (v >> s) & 63;
        line += c == 0 && backquote ? '`' : static_cast<char>(32 + c);
      }
    }
    // The search cannot come up empty, because the length character in front is never a blank.
    if (strip) line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out + (backquote ? "`\n" : " \n") + "end\n";
}

// Writes one mailbox of unusual messages for readers to cope with and returns how many messages it
// holds. Messages with an ordinary header go through `add`, those with a peculiar one through
// add_raw(), and those that need their own separator line, or none, through add_verbatim(), which
// does not count them.
std::size_t write_realworld(const std::filesystem::path& path) {
  using namespace std::string_literals;
  MboxWriter w(path);
  const std::string from_line = "From a@example.com Mon Jan  2 10:00:00 2023\n";
  const std::string head = "From: Real World <rw@example.com>\nTo: t@example.com\nDate: Tue, 03 Jan 2023 09:00:00 +0100\n";
  // The running count goes into the Message-ID, so each of these messages gets its own. `rest`
  // continues the header block, so it either starts with further headers or with the line end that
  // closes the block.
  auto add = [&](const std::string& subject, const std::string& rest) {
    w.add_raw(head + "Subject: " + subject + "\nMessage-ID: <rw" + std::to_string(w.count()) + "@example.com>\n" + rest);
  };
  // Joins the headers and content of one part and makes sure it ends in a line end, as multipart()
  // requires.
  auto text = [](const std::string& headers, const std::string& content) {
    return headers + "\n\n" + content + (content.empty() || content.back() != '\n' ? "\n" : "");
  };
  const std::string hello = text("Content-Type: text/plain; charset=utf-8", "hi there");
  const std::string file = known_bytes(700, 7);

  // A header block before the first From_ line: a message whose From_ line was lost.
  w.add_verbatim("\n\nSubject: lost From_ line\nFrom: lost@example.com\n\nbody of the lost one\n\n");
  // Junk lines that merely start with "From " inside bodies, quoted and not.
  add("From lines in the body", "\nFrom the start\n>From quoted once\n>>From quoted twice\nFrom: not a header\n");
  // Base64 without its final padding, in attachments and a body.
  int k = 0;
  // The samples differ in how the last group of four ends, in line breaks between groups, and in
  // "=" standing where more data follows. The first has 7 characters, one short of two full
  // groups.
  for (const char* encoded : {"YWJjZGU", "YWJjZA", "YWJj\nZGVm\nZw", "YQ", "YWJjZ", "YW=Jj", "YWI=Y2Q=ZQ"}) {
    ++k;
    add("unpadded base64 " + std::to_string(k),
        "MIME-Version: 1.0\n" +
            multipart("mixed", "BB", {hello, text("Content-Type: application/pdf; name=\"a" + std::to_string(k) +
                                                      ".pdf\"\nContent-Transfer-Encoding: base64",
                                                  encoded)}));
  }
  add("unpadded base64 body", "Content-Transfer-Encoding: base64\n\nSGVsbG8gd29ybGQ\n");
  // uuencoded parts.
  for (const char* enc : {"x-uuencode", "uuencode", "x-uue"}) {
    // The stripped form is written with blanks for zero, because there would be nothing to strip
    // with backquotes. Three encoding names and two forms make six messages.
    for (bool strip : {false, true}) {
      add(std::string("uuencoded ") + enc + (strip ? " stripped" : ""),
          "MIME-Version: 1.0\n" +
              multipart("mixed", "UU", {hello, text(std::string("Content-Type: application/octet-stream; name=\"data.bin\"\n"
                                                                "Content-Transfer-Encoding: ") + enc,
                                                    uuencode("data.bin", file, strip, !strip))}));
    }
  }
  // Header blocks that start with blanks, are indented or missing.
  for (const std::string& m : {std::string("   \nSubject: spaced\nFrom: a@b.example\n\nbody\n"),
                               std::string("  \t\r\nSubject: spaced crlf\r\nFrom: a@b.example\r\n\r\nbody\r\n"),
                               std::string(" From: x@y.example\nSubject: lead\n\nbody2\n"),
                               std::string("   \n\nthe text\n"), std::string("Hello there, no header\nsecond line\n"),
                               std::string("Dear all: hello\n\nmore\n"), std::string("Subject: no body at all\n"),
                               std::string("\n"), std::string("Subject : obsolete colon\nFrom : o@x.example\n\nb\n")}) {
    // Stored without the usual head, which would put a normal header block in front and hide the
    // odd one.
    w.add_raw(m);
  }
  // Encoded words: joined per charset, split characters, 8-bit bytes inside, line breaks.
  for (const std::string& s :
       {std::string("=?UTF-8?B?YWI=?= =?UTF-8?B?Y2Q=?="), std::string("=?UTF-8?B?w6k=?= =?UTF-8?B?4oI=?= =?UTF-8?B?rA==?="),
        std::string("=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9t=C3=A9?="), std::string("=?UTF-8?B?YWI=?= =?iso-8859-1?B?/A==?="),
        std::string("=?iso-8859-1?Q?M\xFC" "ller?="), std::string("Re: =?iso-8859-1?q?Gr\xFC\xDF_Gott?= again"),
        std::string("=?windows-1252?Q?\x93quoted\x94?="), std::string("=?UTF-8?Q?a=0Ab?= c"),
        std::string("=?UTF-8?Q?a=0D=0A_b?="), std::string("one\r\n two"), std::string("=?UTF-8?Q?end=0A?="),
        std::string("=?x-unknown?Q?abc?= and =?utf-8?X?bad?="), std::string("raw UTF-8 S\xC3\xBC" "bject"),
        std::string("raw Latin-1 \xE9t\xE9"), "nul\0dropped"s, std::string("a=?b and =? alone")}) {
    // Where a literal is split after a byte such as \xBC, the next letter is a valid hex digit or
    // close to one, and the split ends the escape. The `s` suffix keeps the NUL that a plain
    // literal would end at.
    add(s, "\nbody\n");
  }
  w.add_raw("From: =?iso-8859-1?Q?M\xFC" "ller?= <m@x.example>\nTo: =?UTF-8?B?YWI=?= =?UTF-8?B?Y2Q=?= <t@x.example>\n"
            "Subject: encoded names\n\nb\n");
  // Addresses without a valid mailbox, international domains.
  for (const std::string& a : {std::string("andy at example.com (Andy)"), std::string("Big Bug bb@bug.com"),
                               std::string("<Undisclosed-Recipient:@host;>"), std::string("Dot..Double@x.org"),
                               std::string("=?UTF-8?Q?J=C3=B6rg?= at example dot com"), std::string("   "),
                               std::string("a@xn--pypal-4ve.com"), std::string("Bob <b@xn--bcher-kva.example>"),
                               std::string("a@XN--PYPAL-4VE.Com"), std::string("x@a.xn--zz.example"),
                               std::string("a@b\xC3\xBC" "cher.example"), std::string("Group: a@x.org, b@y.org;")}) {
    // The same text goes into three address fields and the subject, so a reader's handling can be
    // compared from field to field.
    w.add_raw("From: " + a + "\nTo: " + a + "\nCc: " + a + "\nSubject: address " + a + "\nDate: Wed, 04 Jan 2023 08:00:00 +0000\n\nb\n");
  }
  // Content types that do not parse, charsets in every spelling.
  for (const char* ct : {"<html>", "", "text", "/plain", "text; charset=koi8-r", "text/plain; charset=ISO8859-5",
                         "text/plain; charset=koi8_r", "text/plain; charset=utf8", "text/plain; charset=cp1251",
                         "text/plain; charset=x-mac-cyrillic", "text/plain; charset=latin1",
                         "text/plain; charset=us-ascii", "text/plain; charset=no-such-charset",
                         "multipart/mixed", "multipart/mixed; boundary=\"never\""}) {
    // The three bytes before the blank are not valid UTF-8, while the last two are, so the decoded
    // text shows which charset was applied.
    add(std::string("content type ") + ct, std::string("Content-Type: ") + ct + "\n\n\xE0\xE1\xE2 hello there \xC3\xA9\n");
  }
  // Attached messages, encoded as if they were leaves, and without a subject.
  const std::string inner = "Subject: inner one\nFrom: i@j.example\n\ninner body\n";
  std::string qp;
  for (char ch : inner) qp += ch == '=' ? std::string("=3D") : std::string(1, ch);
  // The first two attached messages carry a transfer encoding, which a reader has to undo before
  // it can parse them. The third has no Subject, and the fourth has NUL bytes in its headers.
  add("attached messages",
      "MIME-Version: 1.0\n" +
          multipart("mixed", "AM",
                    {hello, text("Content-Type: message/rfc822\nContent-Transfer-Encoding: base64", base64_mime(inner)),
                     text("Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable", qp),
                     text("Content-Type: message/rfc822", "From: nosubject@x.example\n\nno subject inside\n"),
                     text("Content-Type: message/rfc822", "Subject: nul\0inside\nX-N: a\0b\n\nbody\n"s)}));
  // NUL bytes in header lines of the message and of its parts; in the body.
  add("nul in headers", "X-Nul: a\0b\nMIME-Version: 1.0\n"s +
                            multipart("mixed", "NB", {"Content-Type: text/plain\nX-P: c\0d\n\nbo\0dy\n"s,
                                                      text("Content-Type: application/octet-stream; name=\"n\0ul.bin\""s, "raw")}));
  // A header block mostly in CR LF, a body in LF.
  w.add_raw("Subject: crlf headers\r\nFrom: c@r.example\r\nDate: Thu, 05 Jan 2023 10:00:00 +0000\r\nX-Lf: one\n\r\nbody line\nsecond\r\n");
  // multipart/related with `start`: its root is the body, a cid picture beside it.
  const std::string png = base64_mime(known_bytes(64, 3));
  // The root comes last, so a reader that takes the first part, or the first text part, picks the
  // wrong body. The HTML also brings a script, a click handler, remote styles and a very wide
  // table cell.
  add("related with start",
      "MIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"RR\"; start=\"<root@x>\"; type=\"text/html\"\n\n"
      "--RR\nContent-Type: text/plain\n\nnot the body\n"
      "--RR\nContent-Type: image/png\nContent-ID: <pic@x>\nContent-Transfer-Encoding: base64\n\n" + png +
      "--RR\nContent-Type: text/html; charset=utf-8\nContent-ID: <root@x>\n\n"
      "<html><body dir=\"rtl\"><p>root <img src=\"cid:pic@x\"><script>alert(1)</script>"
      "<a href=\"javascript:x()\" onclick=\"y()\">link</a></p><table><tr><td colspan=\"5000\">wide</td></tr></table>"
      "<style>@import url(http://x/); body{background:url(http://x/y.png)}</style></body></html>\n--RR--\n");
  // Parts nested deeper than anyone writes them.
  std::string nested = hello;
  // Each pass wraps the previous result, so N39 is the outermost boundary and N0 the innermost.
  // "--N1" is also the beginning of "--N10", so a reader has to compare whole boundary lines.
  for (int depth = 0; depth < 40; ++depth)
    nested = multipart("mixed", "N" + std::to_string(depth),
                       {nested, text("Content-Type: text/plain; name=\"d" + std::to_string(depth) + ".txt\"", "leaf")});
  add("nested forty deep", "MIME-Version: 1.0\n" + nested);
  // Attachment names a file system must not take as they are; a named text part
  // before the body; a message that is nothing but an attachment.
  std::vector<std::string> hostile{text("Content-Type: text/plain; name=\"first.txt\"", "named text first"), hello};
  // The names try parent folders, absolute paths, reserved device names, pairs that differ only in
  // case, endings in dots or blanks, special characters and no name at all.
  for (const char* name : {"../../escape.txt", "/etc/passwd", "aux.txt", "CON", "Same.txt", "same.TXT", "dots...",
                           "trailing blank ", "-dash.bin", ".hidden", "a<b>c:d|e?f*g\".bin", "tab\tname.bin",
                           "=?UTF-8?B?w6kudHh0?=", ""})
    hostile.push_back(text(std::string("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"") +
                               name + "\"\nContent-Transfer-Encoding: base64",
                           base64_mime(known_bytes(40, 11))));
  hostile.push_back(text("Content-Type: application/octet-stream\nContent-Disposition: attachment;\n filename*=UTF-8''%E2%82%AC%20euro.txt",
                         "euro"));
  // At 304 characters this is longer than the 255 bytes that common file systems accept for one
  // name.
  hostile.push_back(text("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"" +
                             std::string(300, 'L') + ".bin\"",
                         "long name"));
  add("hostile names", "MIME-Version: 1.0\n" + multipart("mixed", "HN", hostile));
  add("only an attachment", "MIME-Version: 1.0\nContent-Type: application/pdf; name=\"only.pdf\"\n"
                            "Content-Disposition: attachment; filename=\"only.pdf\"\nContent-Transfer-Encoding: base64\n\n" +
                                base64_mime(file));
  // Dates outside the usual range and none at all (a date filter leaves those out).
  for (const char* date : {"Mon, 02 Jan 1969 10:00:00 +0000", "Fri, 31 Dec 9999 23:00:00 -0200", "garbage", ""}) {
    std::string m = "From: d@x.example\nSubject: date " + std::string(date) + "\n";
    // An empty string means that the Date line is left out, not that it is written without a
    // value.
    if (*date) m += "Date: " + std::string(date) + "\n";
    w.add_raw(m + "\nbody\n");
  }
  // Duplicates: a Message-ID met again with other bytes, and a copy without any.
  for (int copy = 0; copy < 2; ++copy) {
    // Both rounds share the Message-ID but differ in the body, so the ID alone makes them look
    // like copies. The message after it has no ID and is the same in both rounds, so only its
    // bytes give it away.
    w.add_raw(head + "Subject: duplicate id\nMessage-ID: <dup@example.com>\n\ncopy " + std::to_string(copy) + "\n");
    w.add_raw("From: n@x.example\nSubject: duplicate bytes\nDate: Fri, 06 Jan 2023 11:00:00 +0000\n\nsame\n");
  }
  // Fields longer than display cuts (64 KiB) and the parse limit (256 KiB).
  add(std::string(70 * 1024, 's'), "To: " + std::string(300 * 1024, 't') + "@x.example\n\nlong fields\n");
  // About 68 KB as encoded text but about 50 KB once decoded, so a 64 KiB limit gives different
  // results before and after decoding.
  add("=?UTF-8?B?" + base64(std::string(50 * 1024, 'e') + "\xC3\xA9") + "?=", "\nlong encoded subject\n");
  // Content-Length that ends where it says, then one that does not.
  add("content-length right", "Content-Length: 6\n\nbody1\n");
  // The body is 6 bytes long, so a reader that believed 9999 would take in the messages that
  // follow.
  add("content-length wrong", "Content-Length: 9999\n\nbody2\n");
  // Dateless From_ lines between messages (after a blank line, before a header field).
  w.add_verbatim(from_line + "Subject: one\n\nbody one\nFrom - \nSubject: two\n\nbody two\n"
                 "From 1234@xxx\nSubject : three\n\nbody three\n\n");
  // An html body with no text part, and the last message without a final line end.
  add("html only", "Content-Type: text/html\n\n<p>Caf&eacute; <b>bold</b></p><img src=\"data:image/png;base64," + base64(known_bytes(20, 5)) + "\">");
  // Written directly because add_raw() would supply the missing line end.
  w.add_verbatim(from_line + "Subject: unterminated\n\nno final line end");
  // Anything added through add_verbatim() has to be reflected in this sum, since the writer's own
  // count leaves it out.
  const std::size_t count = w.count() + 1 + 3 + 1;  // the lost one, the dateless three, the last
  w.close();
  return count;
}

}  // namespace radevodad::testdata
