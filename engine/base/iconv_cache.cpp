// Converters kept for reuse: iconv_open() and iconv_close() stand in for the C
// library's, for every caller in the process (GMime decodes each encoded word
// through a converter of its own). The library's open and close each take one
// process-wide lock and look the module up again, so threads that decode mail
// side by side mostly waited on each other; a converter closed here is reset
// and kept for the next open of the same pair, behind a lock held only for a
// lookup.
#include <dlfcn.h>
#include <iconv.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

using OpenFn = iconv_t (*)(const char*, const char*);
using CloseFn = int (*)(iconv_t);

OpenFn real_open() {
  static const OpenFn f = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "iconv_open"));
  return f;
}
CloseFn real_close() {
  static const CloseFn f = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "iconv_close"));
  return f;
}

// Closed converters kept at most.
constexpr std::size_t kKept = 256;

struct Converters {
  std::mutex mutex;
  // Keys are "<to>\0<from>".
  std::unordered_map<iconv_t, std::string> open;       // opened here and not closed: cd -> key
  std::unordered_multimap<std::string, iconv_t> idle;  // closed, ready again
};

// Never destroyed: converters may still be closed while the process exits.
Converters& converters() {
  static Converters* const c = new Converters;
  return *c;
}

}  // namespace

extern "C" iconv_t iconv_open(const char* to, const char* from) {
  OpenFn open = real_open();
  if (!open) return reinterpret_cast<iconv_t>(-1);
  if (!to || !from) return open(to, from);
  std::string key(to);
  key += '\0';
  key += from;
  Converters& c = converters();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (auto it = c.idle.find(key); it != c.idle.end()) {
      iconv_t cd = it->second;
      c.idle.erase(it);
      c.open[cd] = std::move(key);
      return cd;
    }
  }
  iconv_t cd = open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
  std::lock_guard<std::mutex> lock(c.mutex);
  c.open[cd] = std::move(key);
  return cd;
}

extern "C" int iconv_close(iconv_t cd) {
  CloseFn close = real_close();
  if (!close) return -1;
  Converters& c = converters();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.open.find(cd);
    if (it != c.open.end()) {
      std::string key = std::move(it->second);
      c.open.erase(it);
      if (c.idle.size() < kKept) {
        // Back to the initial shift state, as a fresh converter starts.
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        c.idle.emplace(std::move(key), cd);
        return 0;
      }
    }
  }
  return close(cd);
}
