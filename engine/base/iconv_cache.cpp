// Converters kept per thread: iconv_open() and iconv_close() stand in for the C
// library's, for every caller in the process (GMime decodes each encoded word
// through a converter of its own). The library's open and close each take one
// process-wide lock and look the module up again, so threads that decode mail
// side by side mostly waited on each other; a converter closed here is reset
// and kept for the next open of the same pair on the same thread.
#include <dlfcn.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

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

// Closed converters kept at most per thread.
constexpr std::size_t kKept = 64;

struct ThreadConverters {
  struct Idle {
    std::string key;  // "<to>\0<from>"
    iconv_t cd;
  };
  std::unordered_map<iconv_t, std::string> open;  // opened here and not closed: cd -> key
  std::vector<Idle> idle;                         // closed, ready again
  bool gone = false;                              // the thread is ending
  ~ThreadConverters() {
    gone = true;
    for (Idle& i : idle) real_close()(i.cd);
  }
};

thread_local ThreadConverters t_converters;

std::string pair_key(const char* to, const char* from) {
  std::string key(to);
  key += '\0';
  key += from;
  return key;
}

}  // namespace

extern "C" iconv_t iconv_open(const char* to, const char* from) {
  OpenFn open = real_open();
  if (!open) return reinterpret_cast<iconv_t>(-1);
  ThreadConverters& t = t_converters;
  if (t.gone || !to || !from) return open(to, from);
  std::string key = pair_key(to, from);
  for (std::size_t i = t.idle.size(); i-- > 0;) {
    if (t.idle[i].key != key) continue;
    iconv_t cd = t.idle[i].cd;
    t.idle.erase(t.idle.begin() + static_cast<std::ptrdiff_t>(i));
    t.open.emplace(cd, std::move(key));
    return cd;
  }
  iconv_t cd = open(to, from);
  if (cd != reinterpret_cast<iconv_t>(-1)) t.open.emplace(cd, std::move(key));
  return cd;
}

extern "C" int iconv_close(iconv_t cd) {
  CloseFn close = real_close();
  if (!close) return -1;
  ThreadConverters& t = t_converters;
  if (t.gone) return close(cd);
  auto it = t.open.find(cd);
  if (it == t.open.end()) return close(cd);  // opened on another thread
  if (t.idle.size() >= kKept) {
    t.open.erase(it);
    return close(cd);
  }
  // Back to the initial shift state, as a fresh converter starts.
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  t.idle.push_back({std::move(it->second), cd});
  t.open.erase(it);
  return 0;
}
