/*
 * Runs an IMAP server on loopback that answers normally until a session reaches the scripted step,
 * then plays the scripted fault. accept_loop() gives each connection a thread of its own, where
 * serve() reads commands through a Line and sends its scriptable replies through the `answer`
 * lambda, the one place that picks between a normal reply and the fault. A false result from a
 * Line call means an error, a closed peer or a set stop flag, and it unwinds the session to the
 * point where its socket is closed. The acceptor and the sessions share stop_; the destructor sets
 * it and joins them before it closes the listening socket.
 */
#include "fake_imap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace mailtest {
namespace {

// One connection's socket with a stop flag: every wait is short, so a session ends soon
// after the server is told to stop or the peer goes.
class Line {
 public:
  Line(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (!wait(POLLOUT)) return false;
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the whole test process. A short write is normal, so the loop goes on from `done`.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // A line without its CR LF.
  bool read_line(std::string& line) {
    for (;;) {
      auto nl = in_.find("\r\n");
      if (nl != std::string::npos) {
        line = in_.substr(0, nl);
        // Bytes after the CR LF stay in in_, because one recv can bring a command together with
        // the literal that follows it. After "a5 APPEND Target {3+}" the buffer may already hold
        // "abc" for read_bytes(3).
        in_.erase(0, nl + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Collects n bytes in in_, then drops exactly those; whatever came after them is left for the
  // next read_line().
  bool read_bytes(std::size_t n) {
    while (in_.size() < n)
      if (!fill()) return false;
    in_.erase(0, n);
    return true;
  }

  // Waits until the peer closes (or the server stops).
  void hold() {
    while (fill()) in_.clear();
  }

  // Sleeps for d in slices of at most 10 ms, so that a stop or a closed peer ends it early with
  // false. Input that arrives meanwhile is kept in in_, not lost.
  bool pause(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (stop_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

 private:
  bool wait(short events) {
    for (;;) {
      if (stop_) return false;
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, 100);
      // A hang-up still counts as readable, so that recv can fetch the last bytes and then report
      // the end with 0. For writing it is a failure.
      if (rc > 0) return !(p.revents & (POLLERR | POLLNVAL)) && (!(p.revents & POLLHUP) || (events & POLLIN));
      if (rc < 0 && errno != EINTR) return false;
    }
  }
  bool fill() {
    if (!wait(POLLIN)) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  const std::atomic<bool>& stop_;
  std::string in_;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The misbehaviour itself; returns when the peer has gone.
void misbehave(Line& line, ImapFault fault) {
  switch (fault) {
    case ImapFault::none:
      return;
    case ImapFault::trickle:
      // A line that keeps coming, one byte at a time, and never ends.
      if (!line.send("* OK ")) return;
      // pause() watches for the peer's close between the bytes, so the loop ends when the client
      // gives up.
      while (line.pause(std::chrono::milliseconds(50)) && line.send("x")) {
      }
      return;
    case ImapFault::stall:
      line.hold();
      return;
    case ImapFault::endless_line: {
      const std::string block(64 << 10, 'x');
      if (!line.send("* OK ")) return;
      while (line.send(block)) {
      }
      return;
    }
    case ImapFault::huge_literal: {
      const std::string block(64 << 10, 'x');
      // Only the announcement matters: the blocks that follow never add up to a finished answer,
      // they test whether the client keeps reading.
      if (!line.send("* OK {99999999999}\r\n")) return;
      while (line.send(block)) {
      }
      return;
    }
    case ImapFault::endless_untagged: {
      // Filled with whole 12-byte lines until it reaches 64 KiB: 5462 lines, 65544 bytes. Repeated
      // sends therefore never split a line at a block's edge.
      std::string block;
      while (block.size() < (64 << 10)) block += "* 1 EXISTS\r\n";
      while (line.send(block)) {
      }
      return;
    }
    case ImapFault::drop:
      return;  // the caller closes the socket
  }
}

}  // namespace

const char* step_name(ImapStep step) {
  switch (step) {
    case ImapStep::greeting: return "greeting";
    case ImapStep::capability: return "capability";
    case ImapStep::login: return "login";
    case ImapStep::list: return "list";
    case ImapStep::create: return "create";
    case ImapStep::examine: return "examine";
    case ImapStep::append: return "append";
  }
  return "?";
}

const char* fault_name(ImapFault fault) {
  switch (fault) {
    case ImapFault::none: return "none";
    case ImapFault::trickle: return "trickle";
    case ImapFault::stall: return "stall";
    case ImapFault::endless_line: return "endless line";
    case ImapFault::huge_literal: return "huge literal";
    case ImapFault::endless_untagged: return "endless untagged";
    case ImapFault::drop: return "drop";
  }
  return "?";
}

FakeImap::FakeImap(ImapStep at, ImapFault fault) : at_(at), fault_(fault) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error(std::string("fake IMAP server: ") + std::strerror(errno));
  // The bind used port 0, so the kernel chose the port and getsockname() is the way to learn it.
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket listens and port_ is set. A client may connect as soon as the
  // constructor returns; the backlog holds it until the thread accepts.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeImap::~FakeImap() {
  stop_ = true;
  // The acceptor goes first: once it has ended, sessions_ can no longer grow while its threads are
  // joined.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& t : sessions_) t.join();
  ::close(fd_);
}

void FakeImap::accept_loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    sessions_.emplace_back([this, c] {
      serve(c);
      ::close(c);
    });
  }
}

void FakeImap::serve(int fd) {
  Line line(fd, stop_);
  // Answers `step` normally with `normal`, or misbehaves when it is the scripted one.
  auto answer = [&](ImapStep step, const std::string& normal) {
    // The false result ends serve() after the fault, which is how `drop` closes the connection
    // without a reply.
    if (step == at_ && fault_ != ImapFault::none) {
      misbehave(line, fault_);
      return false;
    }
    return line.send(normal);
  };
  if (!answer(ImapStep::greeting, "* OK fake server ready\r\n")) return;
  std::string text;
  while (line.read_line(text)) {
    const auto sp = text.find(' ');
    // For "a2 examine Target" the tag is "a2" and the verb "EXAMINE". A line without a space is
    // all tag, with an empty verb, and gets the plain OK at the end.
    const std::string tag = text.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : text.substr(sp + 1);
    const std::string verb = upper(rest.substr(0, rest.find(' ')));
    bool ok = true;
    if (verb == "CAPABILITY") {
      ok = answer(ImapStep::capability, "* CAPABILITY IMAP4rev1 LITERAL+\r\n" + tag + " OK done\r\n");
    } else if (verb == "LOGIN") {
      ok = answer(ImapStep::login, tag + " OK signed in\r\n");
    } else if (verb == "LIST") {
      ok = answer(ImapStep::list, "* LIST (\\Noselect) \"/\" \"\"\r\n" + tag + " OK done\r\n");
    } else if (verb == "CREATE") {
      ok = answer(ImapStep::create, tag + " OK created\r\n");
    } else if (verb == "EXAMINE" || verb == "SELECT") {
      ok = answer(ImapStep::examine, "* 0 EXISTS\r\n" + tag + " OK [READ-ONLY] done\r\n");
    } else if (verb == "APPEND") {
      // ... {n+} or {n}: the literal, then the rest of the line.
      const auto open = text.rfind('{');
      std::string digits = open == std::string::npos ? "" : text.substr(open + 1);
      // "{310+}" means the client sends its 310 bytes at once; "{310}" means it waits for the "+"
      // line first. strtoull stops at the '+' or the '}', so both give 310.
      const bool sync = digits.find('+') == std::string::npos;
      const std::size_t n = std::strtoull(digits.c_str(), nullptr, 10);
      if (sync && !line.send("+ go ahead\r\n")) return;
      std::string tail;
      if (!line.read_bytes(n) || !line.read_line(tail)) return;
      // Counted before the answer, so a fault at the append step strikes after the message was
      // read in full, and appends() includes that message.
      ++appends_;
      ok = answer(ImapStep::append, tag + " OK [APPENDUID 1 " + std::to_string(appends_) + "] stored\r\n");
    } else if (verb == "LOGOUT") {
      line.send("* BYE fake server done\r\n" + tag + " OK bye\r\n");
      return;
    } else {
      ok = line.send(tag + " OK nothing to say\r\n");
    }
    if (!ok) return;
  }
}

}  // namespace mailtest
