#include "render/layout_helper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "render/html_layout.h"

namespace tamlo::layout {
namespace {

// Address space the layout helper may take beyond what it has once started: a
// crafted page must not make it allocate without bound.
constexpr std::uint64_t kHelperMemory = 1ull << 30;
// What the engine accepts back from the helper at most.
constexpr std::size_t kMaxReply = 768u << 20;
// The descriptor of the helper's end of its socket, and its first frame.
constexpr int kLayoutHelperFd = 3;
constexpr std::string_view kReady = "ready";

// The address space this process takes now, in bytes.
std::uint64_t address_space() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0;
  if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Frames on the socket to the helper: a length, then the bytes.
bool send_frame(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
  std::string framed;
  const std::uint64_t n = bytes.size();
  framed.append(reinterpret_cast<const char*>(&n), sizeof n);
  framed += bytes;
  std::size_t done = 0;
  while (done < framed.size()) {
    const ssize_t w = ::send(fd, framed.data() + done, framed.size() - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

// Reads exactly `n` bytes; without a deadline it blocks.
bool receive_exactly(int fd, char* out, std::size_t n, const std::chrono::steady_clock::time_point* deadline) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return false;  // the other side is gone
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!deadline) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool receive_frame(int fd, std::string& bytes, std::size_t max, const std::chrono::steady_clock::time_point* deadline) {
  std::uint64_t n = 0;
  if (!receive_exactly(fd, reinterpret_cast<char*>(&n), sizeof n, deadline) || n > max) return false;
  bytes.resize(static_cast<std::size_t>(n));
  return receive_exactly(fd, bytes.data(), bytes.size(), deadline);
}

// The helper process that lays out pages for this thread. It is started on
// first use and keeps its caches (fonts, shaping) from one page to the next;
// a page that takes too long gets it killed, and the next one starts anew.
//
// The helper is this program run afresh (exec), never a bare fork: other
// threads use pango, fontconfig and GLib meanwhile, and a forked copy would
// inherit their locks held, hanging on its first page until the limit.
class Helper {
 public:
  static Helper& get() {
    static thread_local Helper helper;
    return helper;
  }
  ~Helper() { stop(); }

  // False when the helper could not answer within `limit`, counted once it is
  // ready; it is gone then.
  bool ask(const std::string& request, std::chrono::milliseconds limit, std::string& reply) {
    if (pid_ > 0 && served_ >= kPagesPerHelper) stop();  // its memory does not grow for ever
    if (pid_ <= 0 && !start()) return false;
    ++served_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (send_frame(fd_, request, deadline) && receive_frame(fd_, reply, kMaxReply, &deadline)) return true;
    stop();
    return false;
  }

 private:
  static constexpr int kPagesPerHelper = 2000;
  // A helper that is not ready by then cannot start (a page's own time starts after).
  static constexpr std::chrono::minutes kStartLimit{2};

  bool start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    // Everything the child needs is made before the fork: between fork and exec
    // it makes system calls only.
    char program[] = "/proc/self/exe";
    char verb[64];
    std::snprintf(verb, sizeof verb, "%s", kLayoutHelperVerb);
    char* argv[] = {program, verb, nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (pid == 0) {
      // Gone with the engine; its input and output are not the helper's.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0)
        for (int k = 0; k < 3; ++k) ::dup2(null_fd, k);
      if (fds[1] == kLayoutHelperFd) {
        ::fcntl(fds[1], F_SETFD, 0);
      } else if (::dup2(fds[1], kLayoutHelperFd) < 0) {
        ::_exit(1);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(program, argv);
      ::_exit(127);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    fd_ = fds[0];
    served_ = 0;
    // The helper says it is ready once its fonts are set up.
    std::string ready;
    const auto by = std::chrono::steady_clock::now() + kStartLimit;
    if (!receive_frame(fd_, ready, 16, &by) || ready != kReady) {
      stop();
      return false;
    }
    return true;
  }

  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int served_ = 0;
};


}  // namespace

bool lay_out_in_helper(const Request& request, Reply& reply) {
  std::string bytes;
  // A reply that does not read back leaves the helper as it is: it answered.
  return Helper::get().ask(encode(request), std::chrono::milliseconds(request.limit_ms), bytes) &&
         decode(bytes, reply);
}

int serve(const std::function<void()>& start, const std::function<Reply(const Request&)>& lay_out) {
  const int fd = kLayoutHelperFd;
  for (int sig : {SIGALRM, SIGTERM, SIGINT, SIGPIPE}) ::signal(sig, SIG_DFL);
  start();
  // Fonts are set up: from here on, the cap bounds what pages take.
  if (const std::uint64_t memory = address_space()) {
    rlimit cap{memory + kHelperMemory, memory + kHelperMemory};
    ::setrlimit(RLIMIT_AS, &cap);
  }
  if (!send_frame(fd, std::string(kReady), std::chrono::steady_clock::now() + std::chrono::hours(1))) return 1;
  std::string bytes;
  while (receive_frame(fd, bytes, kMaxReply, nullptr)) {
    Request request;
    if (!decode(bytes, request)) ::_exit(1);
    // The engine kills a helper that overruns; this only makes sure.
    ::alarm(static_cast<unsigned>(std::max<std::int64_t>(request.limit_ms, 0) / 1000 + 2));
    std::string reply;
    try {
      reply = encode(lay_out(request));
    } catch (...) {
      ::_exit(2);  // out of memory, or litehtml gave up
    }
    ::alarm(0);
    if (!send_frame(fd, reply, std::chrono::steady_clock::now() + std::chrono::hours(1))) return 1;
  }
  return 0;
}

}  // namespace tamlo::layout
