/*
 * Builds raw mail messages by index arithmetic, with no random source here, so message i makes the
 * same choices whatever count is asked for. The entry function at the end writes the address,
 * subject and date headers through pick, which reads mostly from a short usual list and at fixed
 * intervals from a full one. It then takes a Content-Type header and content from layout, which
 * joins parts made by text_part and attachment. List positions decide which message gets which
 * value, so inserting an entry shifts the choices of many messages.
 */
#include "varied_mail.h"

#include <cstdint>
#include <string_view>

#include "mbox_gen.h"

namespace td = radevodad::testdata;

namespace engine_test {
namespace {

// Some literals are cut in two because a hex escape takes in each hex digit that follows it:
// written in one piece, \xBC would swallow the b of "bject".
const std::vector<std::string> kSubjects = {
    "Plain subject",
    "  leading and trailing  ",
    "multiple   spaces\tand a tab",
    "Folded\n subject line",
    "Folded\n\tby a tab",
    "Folded twice\n  with\n spaces",
    "",
    " ",
    "=?UTF-8?B?w4lsw6hvbm9yZQ==?=",
    "Re: =?ISO-8859-1?Q?caf=E9?= and more",
    "S\xC3\xBC" "bject in raw UTF-8",
    "Latin-1 raw \xE9t\xE9",
    "Re: [list] (comment) <angle> \"quoted\" back\\slash",
    "a=?b and =? alone",
    "Tabs\t\tinside",
    "Fwd: Re: Fwd: long subject long subject long subject long subject long subject long subject long "
    "subject long subject",
    "Control\x01" "char",
    "Ends with tab\t",
    "Unicode escape \\u0041 & <b>html</b>",
    "Semi; colon, comma: and @ at",
};

// A value fills a whole From or To field, so one entry may hold several addresses, a group or
// nothing.
const std::vector<std::string> kAddresses = {
    "alice@example.com",
    "Alice Example <alice@example.com>",
    "\"Doe, John\" <john@example.com>",
    "<bare@example.com>",
    "A <a@x.org>, B <b@y.org>",
    "a@x.org,b@y.org",
    "  Spaced  <s@x.org>  ",
    "Name With   Spaces <n@x.org>",
    "O'Brien <ob@x.ie>",
    "J. Doe <j@x.org>",
    "Group: a@x.org, b@y.org;",
    "(comment) a@x.org",
    "\"quote\\\"d\" <q@x.org>",
    "undisclosed-recipients:;",
    "Mixed.Case@Example.COM",
    "no-at-sign",
    "a@b@c",
    "",
    "Folded\n <fold@x.org>",
    "\"\" <empty@x.org>",
    "\"Trailing \" <t@x.org>",
    "=?UTF-8?Q?J=C3=B6rg?= <joerg@example.de>",
    "J\xC3\xB6rg Raw <raw@example.de>",
    "Bob<bob@x.org>",
    "a@x.org, , b@y.org",
    "a@x.org,",
    "\"Quoted\" Mixed <qm@x.org>",
    "user+tag@sub.example.co.uk",
    "x_y-z@[192.168.0.1]",
    "Name <a@x.org> (trailing comment)",
    "\"Semi;colon\" <sc@x.org>",
    "a.b.c@d-e.f",
    "Dot..Double@x.org",
    "<a@x.org>, Carol <c@x.org>, \"D, E\" <de@x.org>",
    "Tab\tName <tab@x.org>",
    "Curly{Brace} <c@x.org>",
    "slash/name@x.org",
    "q?uestion@x.org",
    "Amp & Co <amp@x.org>",
};

// Two entries leave the four-digit years only once moved to UTC: 31 Dec 9999 23:00 -0200 becomes
// 01:00 on 1 Jan 10000, and 1 Jan 0001 00:30 +0100 falls back into year 0.
const std::vector<std::string> kDates = {
    "Mon, 02 Jan 2023 10:00:00 +0000",
    "2 Jan 2023 10:00:00 -0500",
    "Tue, 31 Dec 2024 23:59:59 -1200",
    "Wed, 1 Mar 2023 00:00 +0130",
    "Thu, 29 Feb 2024 12:00:00 +1400",
    "Fri, 30 Feb 2023 12:00:00 +0000",
    "Sat, 01 Jan 2000 00:00:00 GMT",
    "Sun, 1 Jan 23 10:00:00 +0000",
    "garbage",
    "",
    "Mon, 02 Jan 2023 10:00:00 +0000 (UTC)",
    "Mon,  2 Jan 2023 10:00:00 +0000",
    "Mon, 02 jan 2023 10:00:00 +0000",
    "Mon, 02 Jan 2023 24:00:00 +0000",
    "Mon, 02 Jan 2023 10:00:60 +0000",
    "Mon, 02 Jan 1969 10:00:00 +0000",
    "Fri, 31 Dec 9999 23:00:00 -0200",
    "Mon, 02 Jan 2023 10:00:00 +2500",
    "Mon, 02 Jan 2023 10:00:00 +0099",
    "Sat, 01 Jan 0001 00:30:00 +0100",
    "Fri, 13 Oct 2023 07:08:09 +0545",
    "Fri, 13 Oct 2023 7:08:09 +0545",
    "Wednesday, 04 Jan 2023 10:00:00 +0000",
    "Mon, 02 Jan 2023 10:00:00 EST",
    "Mon 02 Jan 2023 10:00:00 +0000",
    "Mon, 02 Jan 2023 10:00:00",
    "02 Jan 2023 10:00:00 +0000 extra",
    "Mon, 02 Jan 2023 10:00:00 -0000",
    "Mon, 32 Jan 2023 10:00:00 +0000",
    "Mon, 02 Foo 2023 10:00:00 +0000",
    "Mon, 02\n Jan 2023 10:00:00 +0000",
    "Mon, 2 Jan 2023 10:00:00 +0000",
    "Sun, 31 Mar 2024 01:59:59 +0200",
};

// Some lines only resemble mail structure, such as "From " at a line start or a leading "--".
// Three entries lack a final newline, which encode adds for some indexes.
const std::vector<std::string> kBodies = {
    "Hello there.\nSecond line.\n",
    "",
    "No trailing newline",
    "UTF-8 text: caf\xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x98\x80.\n",
    "Invalid UTF-8: \xC3\x28 \xFF\xFE\n",
    "Lines with <html> & \"quotes\" 'apos'\n\n\nafter blanks\n   indented\n",
    "From the start of a line\n>From escaped\nFrom again\n",
    "--not a boundary\n-- \nsignature\n",
    "A long line that goes on and on and on and on and on and on and on and on and on and on and on and "
    "on and on and on and on and on and on and on and on and on and on and on and on\n",
    "Tabs\tand  double  spaces\n\n\n\n",
    "   \n\t\n",
    "x",
};

const std::vector<std::string> kHtml = {
    "<html><head><style>p{}</style></head><body><p>Hello <b>HTML</b> &amp; friends&nbsp;!</p></body></html>\n",
    "<p>Short</p>",
    "<div>caf\xC3\xA9 &#233; &eacute;</div>\n<script>var x;</script>\n",
    "",
};

// Each value is pasted after "charset=" as it stands, so quotes and a further parameter such as
// format=flowed belong to the entry.
const std::vector<std::string> kCharsets = {"", "utf-8", "\"UTF-8\"", "us-ascii", "iso-8859-1", "windows-1252",
                                            "UTF8", "utf-8; format=flowed", "unknown-8bit"};
const std::vector<std::string> kEncodings = {"", "7bit", "8bit", "quoted-printable", "base64", "BASE64",
                                             "binary", "x-uuencode", "Quoted-Printable"};
// The usual charsets leave out iso-8859-1, windows-1252 and unknown-8bit; the usual encodings
// leave out x-uuencode and the capitalised Quoted-Printable.
const std::vector<std::string> kUsualCharsets = {"", "utf-8", "\"UTF-8\"", "us-ascii", "UTF8", "utf-8; format=flowed"};
const std::vector<std::string> kUsualEncodings = {"", "7bit", "8bit", "quoted-printable", "base64", "BASE64", "binary"};

// Mostly a usual value; every `every`-th message one of all the forms.
const std::string& pick(const std::vector<std::string>& usual, const std::vector<std::string>& all, std::size_t i,
                        std::size_t every, std::size_t salt) {
  // With every 5 and salt 0, messages 0, 5 and 10 take entries 0, 1 and 2 of the full list. The
  // salt moves both the turn and the starting entry; every must not be zero and neither list may
  // be empty.
  if (i % every == salt % every) return all[(i / every + salt) % all.size()];
  // The last term moves the choice on by one after each pass. In a list of seven, i * 7 adds
  // nothing to the remainder, so without that term the same entry would come back each time.
  return usual[(i * 7 + salt + i / usual.size()) % usual.size()];
}

// Halving i gives messages 2k and 2k + 1 the same encoding. Since the result depends on i alone, a
// header and its body agree as long as both ask with the same i.
const std::string& encoding_for(std::size_t i) { return pick(kUsualEncodings, kEncodings, i / 2, 6, 5); }

// Values of the usual forms, so that most messages vary in one field at a time.
const std::vector<std::string> kUsualSubjects = {
    "Plain subject", "Folded\n subject line", "multiple   spaces\tand a tab", "  leading and trailing  ",
    "Re: [list] (comment) <angle> \"quoted\" back\\slash", "Semi; colon, comma: and @ at", "Tabs\t\tinside",
    "Unicode escape \\u0041 & <b>html</b>", "Ends with tab\t", ""};
// Not a subset of kAddresses: a few forms, such as the bounce address with an equals sign, occur
// only here.
const std::vector<std::string> kUsualAddresses = {
    "alice@example.com", "Alice Example <alice@example.com>", "\"Doe, John\" <john@example.com>",
    "<bare@example.com>", "A <a@x.org>, B <b@y.org>", "a@x.org,b@y.org", "  Spaced  <s@x.org>  ",
    "O'Brien <ob@x.ie>", "Mixed.Case@Example.COM", "Folded\n <fold@x.org>", "user+tag@sub.example.co.uk",
    "\"Semi;colon\" <sc@x.org>", "a.b.c@d-e.f", "bounce-a=b@lists.example.org", "Mary-Jane O'Neil <mj_o@x.org>",
    "A_B <x@y.z>, c@d.e", "<a@x.org>, Carol <c@x.org>, \"D, E\" <de@x.org>", ""};
const std::vector<std::string> kUsualDates = {
    "Mon, 02 Jan 2023 10:00:00 +0000", "2 Jan 2023 10:00:00 -0500", "Tue, 31 Dec 2024 23:59:59 -1200",
    "Wed, 1 Mar 2023 00:00 +0130", "Thu, 29 Feb 2024 12:00:00 +1400", "Fri, 13 Oct 2023 07:08:09 +0545",
    "Mon, 02 Jan 1969 10:00:00 +0000", "Sun, 31 Mar 2024 01:59:59 +0200", "Mon, 02 Jan 2023 10:00:00 -0000",
    "Mon, 2 Jan 2023 10:00:00 +0000", "Sat, 01 Jan 1900 00:00:00 +0100", "Fri, 31 Dec 9998 23:00:00 -0200", ""};


// A line break inside value must be followed by a blank or tab. That makes a folded header;
// anything else would start a new header line.
std::string header(const std::string& name, const std::string& value) { return name + ": " + value + "\n"; }

// Encodes a body for a transfer encoding; odd forms now and then.
std::string encode(const std::string& body, const std::string& enc, std::size_t i) {
  // The name is compared in lower case, so BASE64 and Quoted-Printable are really encoded and not
  // passed through raw.
  std::string lower;
  for (char c : enc) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "base64") {
    std::string b = td::base64_mime(body);
    if (i % 23 == 1 && !b.empty()) b = " " + b;      // stray blank
    if (i % 7 == 2) b += "\n\n";                    // trailing blank lines
    return b;
  }
  if (lower == "quoted-printable") {
    // Newlines stay as hard line breaks, while an equals sign, bytes from 0x80 up and control
    // characters other than tab become three-character escapes.
    std::string q;
    std::size_t column = 0;
    for (std::size_t k = 0; k < body.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(body[k]);
      if (c == '\n') {
        q += '\n';
        column = 0;
        continue;
      }
      // Holds the equals sign, two hex digits and the terminating NUL that snprintf writes.
      char hex[4];
      if (c == '=' || c >= 0x80 || (c < 0x20 && c != '\t')) {
        std::snprintf(hex, sizeof hex, i % 13 == 3 ? "=%02x" : "=%02X", c);
        q += hex;
        column += 3;
      } else {
        q += static_cast<char>(c);
        ++column;
      }
      // Checked after a whole character or escape, so no escape is split. From column 70 an escape
      // reaches 73, and the soft break's equals sign makes 74, within the 76 that MIME allows.
      if (column > 70) {
        q += "=\n";
        column = 0;
      }
    }
    if (i % 17 == 5) q += "trailing space   \n";
    // Malformed on purpose: an equals sign before a blank, one before a non-hex letter, and one at
    // the line end that joins the next line.
    if (i % 19 == 4) q += "bad = escape =G1 end=\n";
    // The next boundary delimiter must start on a line of its own, so even an empty body yields
    // one newline.
    if (q.empty() || q.back() != '\n') q += '\n';
    return q;
  }
  // Unencoded names end here: none, 7bit, 8bit, binary and also x-uuencode, whose body is not
  // uuencoded.
  std::string out = body;
  // For an index divisible by 3 the body keeps its own ending, so an HTML body such as
  // "<p>Short</p>" can stay without a final newline.
  if (i % 3 != 0 && (out.empty() || out.back() != '\n')) out += '\n';
  return out;
}

std::string text_headers(const std::string& subtype, std::size_t i) {
  // The charset is only a label. No body is converted to it, so us-ascii may stand above UTF-8
  // bytes.
  std::string charset = pick(kUsualCharsets, kCharsets, i, 5, 4);
  std::string enc = encoding_for(i);
  std::string h = "Content-Type: text/" + subtype;
  // An empty charset drops the parameter altogether; an empty encoding below likewise drops its
  // header.
  if (!charset.empty()) h += (i % 7 == 3 ? "; Charset=" : "; charset=") + charset;
  h += "\n";
  if (!enc.empty()) h += header(i % 8 == 1 ? "content-transfer-encoding" : "Content-Transfer-Encoding", enc);
  // The added newline is the blank line that ends a part's headers. Callers that use these as
  // message headers must remove it again.
  return h + "\n";
}

std::string text_part(const std::string& subtype, const std::string& body, std::size_t i) {
  // Uses the same i as text_headers, so the bytes match the encoding declared above them.
  std::string enc = encoding_for(i);
  return text_headers(subtype, i) + encode(body, enc, i);
}

// The content is already transfer-encoded, so a caller writes the two fields one after the other
// behind a delimiter.
struct AttachmentShape {
  std::string headers;  // part headers, blank line included
  std::string content;
};

AttachmentShape attachment(std::size_t i) {
  static const std::vector<std::string> kNames = {
      "data.bin", "my file.txt", "", "r\xC3\xA9sum\xC3\xA9.pdf", "=?UTF-8?B?w6kudHh0?=", "semi;colon.bin",
      "a  b.dat", "UPPER.PNG"};
  static const std::vector<std::string> kTypes = {"application/octet-stream", "image/png", "text/plain",
                                                  "text/html", "application/pdf", "TEXT/PLAIN"};
  static const std::vector<std::string> kDispositions = {"attachment", "inline", "", "ATTACHMENT",
                                                         "attachment; size=12"};
  // Dividing i by a different number for each choice makes them change at different rates. For i =
  // 7: UPPER.PNG, text/html, no disposition, one byte, name form 1, base64.
  const std::string name = kNames[i % kNames.size()];
  const std::string type = kTypes[(i / 2) % kTypes.size()];
  const std::string disposition = kDispositions[(i / 3) % kDispositions.size()];
  // Lengths 1, 2 and 3 cover the base64 padding cases; 57 bytes give 76 characters, one full MIME
  // line, and 58 go past it.
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 57, 58, 512, 1000};
  std::string bytes = td::known_bytes(sizes[(i / 5) % 10], static_cast<std::uint32_t>(i));
  // Form 0 writes filename, 1 name, 2 filename*, 3 both name and filename, 4 name without quotes.
  // Without a disposition, forms 0 and 2 leave the part unnamed.
  const std::size_t name_form = (i / 7) % 5;
  std::string h = "Content-Type: " + type;
  if (!name.empty() && (name_form == 1 || name_form == 3)) h += "; name=\"" + name + "\"";
  // Without quotes, a name such as semi;colon.bin breaks at the semicolon, which starts a new
  // parameter.
  if (!name.empty() && name_form == 4) h += "; name=" + name;
  h += "\n";
  if (!disposition.empty()) {
    h += "Content-Disposition: " + disposition;
    if (!name.empty() && (name_form == 0 || name_form == 3)) h += "; filename=\"" + name + "\"";
    // The percent-encoded name is fixed; the chosen name only decides whether the parameter
    // appears at all.
    if (!name.empty() && name_form == 2) h += ";\n filename*=UTF-8''" + std::string("f%C3%A9.bin");
    h += "\n";
  }
  std::string enc = (i / 11) % 4 == 1 ? "quoted-printable" : (i / 11) % 4 == 2 ? "7bit" : "base64";
  // 7bit goes out unencoded, so fixed ASCII text replaces the generated bytes and their size no
  // longer counts.
  if (enc == "7bit") bytes = "plain attached text\nline two\n";
  h += "Content-Transfer-Encoding: " + enc + "\n\n";
  return {h, encode(bytes, enc, i)};
}

// For 9 and "alt" this gives =_alt9_b. The kind keeps nested boundaries of one message apart, and
// "=_" cannot occur in base64 or in a valid quoted-printable escape.
std::string boundary(std::size_t i, const char* kind) { return std::string("=_") + kind + std::to_string(i) + "_b"; }

// Body layouts: the Content-Type header (or none) and the content.
std::pair<std::string, std::string> layout(std::size_t i) {
  // Layouts repeat after 14 messages and bodies after 12, so pairs repeat after 84, and a given
  // layout meets only the six bodies whose index has its parity.
  const std::string body = kBodies[i % kBodies.size()];
  const std::string html = kHtml[(i / 4) % kHtml.size()];
  switch (i % 14) {
    case 0: {  // no Content-Type at all
      return {"", body};
    }
    case 1:
    case 2: {
      std::string h = text_headers("plain", i);
      h.pop_back();  // the blank line comes after the whole header block
      return {h, encode(body, encoding_for(i), i)};
    }
    case 3: {
      std::string h = text_headers("html", i);
      h.pop_back();
      return {h, encode(html, encoding_for(i), i)};
    }
    case 4:
    case 5: {
      std::string b = boundary(i, "alt");
      // The boundary contains an equals sign, which MIME allows only inside quotes, so the
      // unquoted form in messages 4 and 5 is irregular.
      std::string quote = (i / 14) % 3 ? "\"" : "";
      std::string c = i % 3 ? "" : "Preamble text.\n";
      c += "--" + b + "\n" + text_part("plain", body, i);
      // With i + 1 the HTML part can differ from the plain one: for i = 5 the encoding index goes
      // from 2 to 3, while for i = 4 both stay at 2.
      c += "--" + b + "\n" + text_part("html", html, i + 1);
      c += "--" + b + "--\n";
      // Only odd i can match, so the epilogue occurs in case 5 but not in case 4.
      if (i % 4 == 1) c += "Epilogue text.\n";
      return {"Content-Type: multipart/alternative; boundary=" + quote + b + quote + "\n", c};
    }
    case 6:
    case 7:
    case 8: {
      std::string b = boundary(i, "mix");
      std::string c = "This is a multi-part message in MIME format.\n";
      c += "--" + b + "\n" + text_part("plain", body, i);
      // Message 7 gets two attachments, numbers 21 and 22; message 8 gets three, 24 to 26. Since k
      // stays below 3, no two messages use the same number.
      for (std::size_t k = 0; k < 1 + i % 3; ++k) {
        AttachmentShape a = attachment(i * 3 + k);
        c += "--" + b + "\n" + a.headers + a.content;
      }
      c += "--" + b + "--\n";
      // Parameter names in any case.
      const std::string name = i % 5 == 2 ? "Boundary" : i % 5 == 4 ? "BOUNDARY" : "boundary";
      return {"Content-Type: multipart/mixed;\n " + name + "=\"" + b + "\"\n", c};
    }
    case 9: {  // nested: mixed(alternative(plain, html), attachment)
      std::string outer = boundary(i, "mix"), inner = boundary(i, "alt");
      std::string c = "--" + outer + "\nContent-Type: multipart/alternative; boundary=\"" + inner + "\"\n\n";
      c += "--" + inner + "\n" + text_part("plain", body, i);
      c += "--" + inner + "\n" + text_part("html", html, i);
      // The inner multipart has to close before the outer delimiter below, or the attachment would
      // interrupt it.
      c += "--" + inner + "--\n";
      AttachmentShape a = attachment(i);
      c += "--" + outer + "\n" + a.headers + a.content;
      c += "--" + outer + "--\n";
      return {"Content-Type: multipart/mixed; boundary=\"" + outer + "\"\n", c};
    }
    case 10: {  // an attached message
      std::string b = boundary(i, "mix");
      std::string c = "--" + b + "\n" + text_part("plain", body, i);
      // The blank line here ends the part's own headers; the Subject line that follows already
      // belongs to the attached message.
      c += "--" + b + "\nContent-Type: message/rfc822\nContent-Disposition: attachment\n\n";
      c += "Subject: Inner\nFrom: inner@example.com\n\nInner body\n";
      c += "--" + b + "--\n";
      return {"Content-Type: multipart/mixed; boundary=\"" + b + "\"\n", c};
    }
    case 11: {  // boundary oddities
      std::string b = boundary(i, "odd");
      std::string c;
      // The variants come at messages 11, 25, 39, 53, 67 and 81, so fewer than 82 messages leave
      // some out.
      switch ((i / 14) % 6) {
        case 0: c = "--" + b + "  \n" + text_part("plain", body, i) + "--" + b + "--\n"; break;  // trailing blanks
        case 1: c = "--" + b + "\n" + text_part("plain", body, i); break;                     // never closed
        case 2: c = "--" + b + "\n\nno headers at all\n--" + b + "--\n"; break;
        // The body line begins with the full delimiter but runs on with an x. Message 53 uses
        // 7bit, so that line appears unaltered.
        case 3: c = "--" + b + "\n" + text_part("plain", "--" + b + "x inside\n", i) + "--" + b + "--\n"; break;
        case 4: c = "no boundary lines at all\n"; break;
        default: c = "--" + b + "\n" + text_part("plain", body, i) + "--" + b + "--  \nafter\n"; break;
      }
      return {"Content-Type: multipart/mixed; boundary=\"" + b + "\"\n", c};
    }
    case 12: {  // content types spelled in other ways
      static const std::vector<std::string> kTypes = {
          "TEXT/PLAIN", "text/plain ; charset = utf-8", "text/plain; charset=utf-8; charset=iso-8859-1",
          "text/plain;", "text", "multipart/mixed", "text/enriched", "application/octet-stream",
          "text/plain; name=\"note.txt\"", "text/html; charset=utf-8 (comment)", "multipart/digest; boundary=d"};
      // The body goes out raw and without a transfer encoding, even under a multipart type that
      // has no boundary. All eleven spellings need 153 messages.
      return {"Content-Type: " + kTypes[(i / 14) % kTypes.size()] + "\n", body};
    }
    default: {  // header block shapes
      return {"X-Empty:\nX-Spaces:   \nX-Long: " + std::string(300, 'x') + "\n", body};
    }
  }
}

}  // namespace

// The rare features below use a different prime each, so they meet each other and the 14 layouts
// in changing combinations.
std::vector<std::string> varied_messages(std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string m;
    const std::string subject_name = i % 17 == 3 ? "SUBJECT" : i % 19 == 4 ? "subject" : "Subject";
    const std::string& subject = pick(kUsualSubjects, kSubjects, i, 5, 0);
    m += header("From", pick(kUsualAddresses, kAddresses, i, 6, 1));
    // The salt is one higher than for From, so when both draw from the usual list, To takes the
    // following entry and the two differ.
    m += header("To", pick(kUsualAddresses, kAddresses, i, 7, 2));
    if (i % 23 == 5) m += "Subject:" + subject + "\n";
    else m += header(subject_name, subject);
    if (i % 29 == 6) m += header("Subject", "second subject");
    // This one comes before the regular Date. Message 7 gets "garbage" here and then a valid 29
    // Feb 2024.
    if (i % 31 == 7) m += header("Date", kDates[(i + 1) % kDates.size()]);
    const std::string& date = pick(kUsualDates, kDates, i, 4, 3);
    // An empty date means no header, whereas an empty subject above still writes its field name.
    if (!date.empty()) m += header("Date", date);
    if (i % 37 == 8) m += header("Cc", "cc@example.com");
    m += header("Message-ID", "<v" + std::to_string(i) + "@example.com>");
    // Stands before Content-Type, so a reader that ends the headers at this line would take the
    // type for body text.
    if (i % 41 == 9) m += "Not a header line\n";
    // The length of 11 is needed because a plain C string would end at the NUL.
    if (i % 43 == 10) m += std::string("X-Nul: a\0b\n", 11);
    auto [content_type, content] = layout(i);
    if (i % 2 == 0) m += "MIME-Version: 1.0\n";
    m += content_type;
    // Follows the type from layout, if there is one: message 11 declares multipart/mixed first and
    // text/html second.
    if (i % 47 == 11) m += header("Content-Type", "text/html");
    // The single blank line between headers and content, and the reason layout returns its header
    // without one.
    m += "\n";
    m += content;
    // Runs last, so the middle is that of the finished message and the NUL may land in a header, a
    // delimiter or the body.
    if (i % 53 == 12) m.insert(m.size() / 2, std::string("\0", 1));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace engine_test
