// tamloEngine.exe: reads MBOX mailboxes for the program.
//
//   tamloEngine.exe explore <mailbox>
//   tamloEngine.exe extract <mailbox> <folderId>
//   tamloEngine.exe extract-attachment <mailbox> <messageId> <index>
//   tamloEngine.exe extract-message <mailbox> <messageId>
//   tamloEngine.exe convert <mailbox> <format> <outDir> <messageId> --pause-file <p> [--flag value]...
//   tamloEngine.exe merge <out> <in>...
//   tamloEngine.exe --json <request> | --json -
//   tamloEngine.exe --service
//   tamloEngine.exe --layout-helper   (started by the engine itself, see html_layout.h)
//
// One-shot runs print one compact JSON value alone on the last line of
// stdout and exit non-zero only after an object that holds "error".
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "render/html_layout.h"
#include "json_out.h"
#include "service.h"
#include "verbs/verbs.h"

namespace {

constexpr const char* kUsage =
    "usage: tamloEngine.exe explore <mailbox> | extract <mailbox> <folderId> | "
    "extract-attachment <mailbox> <messageId> <index> | extract-message <mailbox> <messageId> | convert <mailbox> <format> <outDir> <messageId> "
    "--pause-file <path> [--flag value]... | merge <out> <in>... | --json <request>|- | --service";

int unknown(const std::string& what) {
  std::cerr << kUsage << '\n';
  std::string out;
  tamlo::JsonBuilder j(out);
  j.begin_object().key("error").value(what).key("Usage").value(kUsage).end_object();
  tamlo::stdout_sink().write_line(out);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A layout helper started by a conversion of this engine, not by the program.
  if (argc == 2 && std::string_view(argv[1]) == tamlo::kLayoutHelperVerb) return tamlo::run_layout_helper();
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit fails the write that passes it instead of ending the engine.
  std::signal(SIGXFSZ, SIG_IGN);
  // GLib's slice allocator contends between the parsing threads; plain malloc
  // does not, and buffers of a few MiB are reused instead of mapped anew.
  ::setenv("G_SLICE", "always-malloc", 0);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return unknown("No command given");
  const std::string verb = args[0];
  tamlo::Args rest(args.begin() + 1, args.end());
  int status;
  if (verb == "explore") {
    status = tamlo::run_explore(rest);
  } else if (verb == "extract") {
    status = tamlo::run_extract(rest);
  } else if (verb == "extract-attachment") {
    status = tamlo::run_extract_attachment(rest);
  } else if (verb == "extract-message") {
    status = tamlo::run_extract_message(rest);
  } else if (verb == "convert") {
    status = tamlo::run_convert(rest);
  } else if (verb == "merge") {
    status = tamlo::run_merge(rest);
  } else if (verb == "--json") {
    if (rest.size() != 1) return unknown("Usage: --json <request> or --json - (request on stdin)");
    std::string text = rest[0];
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    status = tamlo::run_json_request(text);
  } else if (verb == "--service") {
    status = tamlo::run_service();
  } else {
    return unknown("Unknown command: " + verb);
  }
  tamlo::stdout_sink().flush();
  return status;
}
