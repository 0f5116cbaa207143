/*
 * Prepares one stored mbox message for an IMAP APPEND. The mboxrd quoting is undone first, and
 * that text is parsed once; body, Message-ID, date and flags all derive from it. The date and the
 * flags each have a first source and a fallback: the Date header before the From line, and
 * Mozilla's status bits before the mbox letters. The parser is reused within a thread, so it must
 * let go of the text before the call ends.
 */
#include "send/outgoing_message.h"

#include <gmime/gmime.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "mail/message.h"

namespace tamlo {
namespace {

// Only a line feed without a carriage return before it gains one, so mixed input comes out even:
// "a\nb\r\n" becomes "a\r\nb\r\n".
std::string to_crlf(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 40 + 2);
  for (std::size_t i = 0; i < lf.size(); ++i) {
    if (lf[i] == '\n' && (i == 0 || lf[i - 1] != '\r')) out += '\r';
    out += lf[i];
  }
  return out;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string imap_date(GDateTime* dt) {
  const long offset_min = static_cast<long>(g_date_time_get_utc_offset(dt) / G_TIME_SPAN_MINUTE);
  // The sign is printed separately, so hours and minutes are taken from the absolute value: -330
  // minutes gives 5 and 30, written -0530.
  const long a = offset_min < 0 ? -offset_min : offset_min;
  const int year = g_date_time_get_year(dt);
  // An IMAP date has exactly four year digits. The empty result lets prepare_message fall back to
  // the From line.
  if (year < 1 || year > 9999) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", g_date_time_get_day_of_month(dt),
                kMonths[g_date_time_get_month(dt) - 1], year, g_date_time_get_hour(dt),
                g_date_time_get_minute(dt), g_date_time_get_second(dt), offset_min < 0 ? '-' : '+', a / 60,
                a % 60);
  return buf;
}

// "From sender Mon Jan  2 10:00:00 2023": the asctime date after the sender, as UTC.
std::string from_line_date(std::string_view line) {
  if (line.substr(0, 5) == "From ") line.remove_prefix(5);
  for (int m = 0; m < 12; ++m) {
    // A sender can contain a month name, so each occurrence is tried until a day, time and year
    // follow it. In "Jane@host Fri Mar  3 10:00:00 2023" the "Jan" fails to parse and the search
    // reaches "Mar".
    for (std::size_t pos = line.find(kMonths[m]); pos != std::string_view::npos;
         pos = line.find(kMonths[m], pos + 1)) {
      int day, h, min, s, year;
      std::string rest(line.substr(pos + 3));
      // The second pattern takes a time without seconds, such as 10:00, and sets them to 0.
      if (std::sscanf(rest.c_str(), " %d %d:%d:%d %d", &day, &h, &min, &s, &year) == 5 ||
          (std::sscanf(rest.c_str(), " %d %d:%d %d", &day, &h, &min, &year) == 4 && (s = 0, true))) {
        GDateTime* dt = g_date_time_new_utc(year, m + 1, day, h, min, s);
        // GLib returns null for impossible values such as day 32.
        if (!dt) return "";
        std::string out = imap_date(dt);
        g_date_time_unref(dt);
        return out;
      }
    }
  }
  return "";
}

}  // namespace

void prepare_message(std::string_view stored, std::string_view from_line, bool strip_attachments,
                     OutgoingMessage& out) {
  out = OutgoingMessage();
  std::string lf;
  thread_local Message message;
  unescape_mboxrd(stored, lf);
  message.open_exact(lf, from_line);
  // The parts the explorer and conversion list as attachments, by the one rule.
  if (strip_attachments) out.bytes = message.without_attachments(true);
  // This covers both an unstripped send and an empty result from without_attachments: the whole
  // message is sent.
  if (out.bytes.empty()) out.bytes = to_crlf(lf);

  out.message_id = message.whole_header("Message-ID");
  const std::string date = message.whole_header("Date");
  if (!date.empty()) {
    // GMime answers an unparsable date with none; 1970-01-01 00:00:00 +0000 is a date.
    if (GDateTime* dt = g_mime_utils_header_decode_date(date.c_str())) {
      out.imap_date = imap_date(dt);
      g_date_time_unref(dt);
    }
  }
  if (out.imap_date.empty()) out.imap_date = from_line_date(ascii_trim(from_line));

  // Thunderbird's X-Mozilla-Status (hex bits), else the mbox Status / X-Status letters.
  const std::string mozilla = message.whole_header("X-Mozilla-Status");
  // The header's presence decides, not its value: with 0000 no flag is set and the Status letters
  // are ignored. A value of 0005 means seen and flagged.
  if (!mozilla.empty()) {
    const unsigned long bits = std::strtoul(mozilla.c_str(), nullptr, 16);
    out.seen = bits & 0x0001;
    out.answered = bits & 0x0002;
    out.flagged = bits & 0x0004;
  } else {
    const std::string status = message.whole_header("Status");
    const std::string x_status = message.whole_header("X-Status");
    out.seen = status.find('R') != std::string::npos;
    out.answered = x_status.find('A') != std::string::npos;
    out.flagged = x_status.find('F') != std::string::npos;
    out.draft = x_status.find('T') != std::string::npos;
  }
  std::vector<const char*> flags;
  if (out.seen) flags.push_back("\\Seen");
  if (out.answered) flags.push_back("\\Answered");
  if (out.flagged) flags.push_back("\\Flagged");
  if (out.draft) flags.push_back("\\Draft");
  // The names are joined by single spaces, as in "\Seen \Flagged"; with none set the string stays
  // empty.
  for (const char* f : flags) {
    if (!out.imap_flags.empty()) out.imap_flags += ' ';
    out.imap_flags += f;
  }
  message.open({}, {});  // the parse is over `lf`, which goes now
}

}  // namespace tamlo
