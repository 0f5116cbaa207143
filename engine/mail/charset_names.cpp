#include "mail/charset_names.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include <iconv.h>
#include <string_view>

namespace tamlo {
namespace {

// ASCII labels: read as windows-1252 where the text is no UTF-8 (mail programs put
// UTF-8 under this label as often as windows-1252).
constexpr char kAsciiName[] = "WINDOWS-1252";

struct Label {
  const char* key;  // lower case letters and digits only
  const char* name;
};

// Labels with their separators left out, so that every spelling of one finds it.
// Decoders follow the Encoding Standard, except where the system has the charset the
// label names itself: ISO-2022-KR and -CN (the standard reads them as one replacement
// character), Big5, Shift_JIS and UTF-16 with its byte-order mark; and a few aliases
// mail programs write (utf-7, Mac Central European and Icelandic, cp936, cp932, tis620).
constexpr Label kLabels[] = {
    // UTF-8
    {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf8", "UTF-8"}, {"xunicode20utf8", "UTF-8"},
    // IBM866
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    // ISO-8859-2
    {"csisolatin2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"isoir101", "ISO-8859-2"},
    {"iso885921987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    // ISO-8859-3
    {"csisolatin3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"isoir109", "ISO-8859-3"},
    {"iso885931988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    // ISO-8859-4
    {"csisolatin4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"isoir110", "ISO-8859-4"},
    {"iso885941988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    // ISO-8859-5
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"isoir144", "ISO-8859-5"}, {"iso885951988", "ISO-8859-5"},
    // ISO-8859-6
    {"arabic", "ISO-8859-6"}, {"asmo708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma114", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"}, {"iso88596e", "ISO-8859-6"}, {"iso88596i", "ISO-8859-6"},
    {"isoir127", "ISO-8859-6"}, {"iso885961987", "ISO-8859-6"},
    // ISO-8859-7
    {"csisolatingreek", "ISO-8859-7"}, {"ecma118", "ISO-8859-7"}, {"elot928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"isoir126", "ISO-8859-7"},
    {"iso885971987", "ISO-8859-7"}, {"suneugreek", "ISO-8859-7"},
    // ISO-8859-8 and ISO-8859-8-I (the same characters; the order of display is no matter here)
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"}, {"iso88598e", "ISO-8859-8"}, {"isoir138", "ISO-8859-8"},
    {"iso885981988", "ISO-8859-8"}, {"visual", "ISO-8859-8"}, {"csiso88598i", "ISO-8859-8"},
    {"iso88598i", "ISO-8859-8"}, {"logical", "ISO-8859-8"},
    // ISO-8859-10, -13, -14, -15, -16
    {"csisolatin6", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"isoir157", "ISO-8859-10"},
    {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"}, {"iso885913", "ISO-8859-13"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso885915", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso885916", "ISO-8859-16"},
    // KOI8
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8r", "KOI8-R"}, {"koi8ru", "KOI8-U"},
    {"koi8u", "KOI8-U"},
    // Macintosh
    {"csmacintosh", "MACINTOSH"}, {"mac", "MACINTOSH"}, {"macintosh", "MACINTOSH"}, {"xmacroman", "MACINTOSH"},
    {"xmaccyrillic", "MAC-CYRILLIC"}, {"xmacukrainian", "MAC-CYRILLIC"}, {"xmacce", "MAC-CENTRALEUROPE"},
    {"xmaccentraleurroman", "MAC-CENTRALEUROPE"}, {"xmacicelandic", "MAC-IS"},
    // windows-874
    {"dos874", "WINDOWS-874"}, {"iso885911", "WINDOWS-874"}, {"tis620", "WINDOWS-874"},
    {"windows874", "WINDOWS-874"},
    // windows-1250 ... 1258
    {"cp1250", "WINDOWS-1250"}, {"windows1250", "WINDOWS-1250"}, {"xcp1250", "WINDOWS-1250"},
    {"cp1251", "WINDOWS-1251"}, {"windows1251", "WINDOWS-1251"}, {"xcp1251", "WINDOWS-1251"},
    {"ansix341968", kAsciiName}, {"ascii", kAsciiName}, {"usascii", kAsciiName}, {"cp1252", "WINDOWS-1252"},
    {"cp819", "WINDOWS-1252"}, {"csisolatin1", "WINDOWS-1252"}, {"ibm819", "WINDOWS-1252"},
    {"iso88591", "WINDOWS-1252"}, {"isoir100", "WINDOWS-1252"}, {"iso885911987", "WINDOWS-1252"},
    {"l1", "WINDOWS-1252"}, {"latin1", "WINDOWS-1252"},
    {"windows1252", "WINDOWS-1252"}, {"xcp1252", "WINDOWS-1252"},
    {"cp1253", "WINDOWS-1253"}, {"windows1253", "WINDOWS-1253"}, {"xcp1253", "WINDOWS-1253"},
    {"cp1254", "WINDOWS-1254"}, {"csisolatin5", "WINDOWS-1254"}, {"iso88599", "WINDOWS-1254"},
    {"isoir148", "WINDOWS-1254"}, {"iso885991989", "WINDOWS-1254"}, {"l5", "WINDOWS-1254"},
    {"latin5", "WINDOWS-1254"}, {"windows1254", "WINDOWS-1254"}, {"xcp1254", "WINDOWS-1254"},
    {"cp1255", "WINDOWS-1255"}, {"windows1255", "WINDOWS-1255"}, {"xcp1255", "WINDOWS-1255"},
    {"cp1256", "WINDOWS-1256"}, {"windows1256", "WINDOWS-1256"}, {"xcp1256", "WINDOWS-1256"},
    {"cp1257", "WINDOWS-1257"}, {"windows1257", "WINDOWS-1257"}, {"xcp1257", "WINDOWS-1257"},
    {"cp1258", "WINDOWS-1258"}, {"windows1258", "WINDOWS-1258"}, {"xcp1258", "WINDOWS-1258"},
    // Chinese: GBK labels read by the gb18030 decoder, its superset
    {"chinese", "GB18030"}, {"csgb2312", "GB18030"}, {"csiso58gb231280", "GB18030"}, {"gb2312", "GB18030"},
    {"gb231280", "GB18030"}, {"gbk", "GB18030"}, {"isoir58", "GB18030"}, {"xgbk", "GB18030"},
    {"cp936", "GB18030"}, {"gb18030", "GB18030"},
    {"big5", "BIG5"}, {"cnbig5", "BIG5"}, {"csbig5", "BIG5"}, {"xxbig5", "BIG5"}, {"big5hkscs", "BIG5-HKSCS"},
    // Japanese
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"eucjp", "EUC-JP"}, {"xeucjp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso2022jp", "ISO-2022-JP"},
    {"csshiftjis", "SHIFT_JIS"}, {"mskanji", "SHIFT_JIS"}, {"shiftjis", "SHIFT_JIS"}, {"sjis", "SHIFT_JIS"},
    {"xsjis", "SHIFT_JIS"}, {"ms932", "CP932"}, {"windows31j", "CP932"}, {"cp932", "CP932"},
    // Korean: the EUC-KR labels read as its superset, windows-949
    {"cseuckr", "CP949"}, {"csksc56011987", "CP949"}, {"euckr", "CP949"}, {"isoir149", "CP949"},
    {"korean", "CP949"}, {"ksc56011987", "CP949"}, {"ksc56011989", "CP949"}, {"ksc5601", "CP949"},
    {"windows949", "CP949"}, {"cp949", "CP949"},
    {"csiso2022kr", "ISO-2022-KR"}, {"iso2022kr", "ISO-2022-KR"}, {"iso2022cn", "ISO-2022-CN"},
    {"iso2022cnext", "ISO-2022-CN-EXT"},
    // UTF-16 and UTF-7
    {"unicodefffe", "UTF-16BE"}, {"utf16be", "UTF-16BE"}, {"csunicode", "UTF-16LE"},
    {"iso10646ucs2", "UTF-16LE"}, {"ucs2", "UTF-16LE"}, {"unicode", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"},
    {"utf16le", "UTF-16LE"}, {"utf16", "UTF-16"}, {"utf7", "UTF-7"}, {"unicode11utf7", "UTF-7"},
};

constexpr std::size_t kLongestKey = 24;

// The table sorted by key, made once.
const std::array<Label, std::size(kLabels)>& sorted_labels() {
  static const auto sorted = [] {
    std::array<Label, std::size(kLabels)> t{};
    std::copy(std::begin(kLabels), std::end(kLabels), t.begin());
    std::sort(t.begin(), t.end(), [](const Label& a, const Label& b) { return std::strcmp(a.key, b.key) < 0; });
    return t;
  }();
  return sorted;
}

}  // namespace

const char* charset_converter_name(std::string_view label) {
  char key[kLongestKey + 1];
  std::size_t n = 0;
  for (char c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (n == kLongestKey) return nullptr;
      key[n++] = c;
    } else if (c != '-' && c != '_' && c != '.' && c != ':' && c != ' ' && c != '\t') {
      return nullptr;
    }
  }
  if (n == 0) return nullptr;
  key[n] = '\0';
  const auto& t = sorted_labels();
  const auto it = std::lower_bound(t.begin(), t.end(), key,
                                   [](const Label& a, const char* k) { return std::strcmp(a.key, k) < 0; });
  return it != t.end() && std::strcmp(it->key, key) == 0 ? it->name : nullptr;
}

std::string charset_for_converter(std::string_view label) {
  const char* name = charset_converter_name(label);
  return name ? std::string(name) : std::string(label);
}

bool charset_is_ascii(std::string_view label) { return charset_converter_name(label) == kAsciiName; }

bool charset_is_utf8(std::string_view label) {
  const char* name = charset_converter_name(label);
  return name && std::strcmp(name, "UTF-8") == 0;
}

void keep_converters_loaded() {
  // Never closed; held where the process can still reach them.
  static const std::vector<iconv_t>* const open = [] {
    auto* held = new std::vector<iconv_t>;
    std::set<std::string_view> names;
    // The label's own charset too (GMime opens "iso-8859-1" or "gbk" as it reads
    // headers): one converter keeps its module loaded, whatever name reaches it.
    for (const Label& l : kLabels)
      for (const char* name : {l.name, l.key})
        if (names.insert(name).second)
          if (iconv_t cd = ::iconv_open("UTF-8", name); cd != reinterpret_cast<iconv_t>(-1)) held->push_back(cd);
    return held;
  }();
  (void)open;
}

}  // namespace tamlo
