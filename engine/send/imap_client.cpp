/*
 * Speaks the client side of IMAP over a non-blocking socket, in clear or under TLS. open connects,
 * encrypts, reads the capabilities, signs in and learns the folder separator; after that, run
 * sends a command and waits for the answer with its tag. pump writes out_ to the socket and
 * appends what arrives to in_, from which parse_one cuts complete responses. deadline_, step_ and
 * literal_limit_ are shared state that bounds an answer, so they are set before waiting for it.
 * The functions at the end quote, read and encode strings and folder names.
 */
#include "send/imap_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/ascii.h"
#include "base/text_util.h"

namespace tamlo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A past deadline gives 0, because poll takes a negative timeout as "wait forever". The cap of 1
// << 30 ms, about 12 days, makes even time_point::max() fit an int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string base64(std::string_view in) {
  std::string out;
  append_base64(out, reinterpret_cast<const unsigned char*>(in.data()), in.size());
  return out;
}

// Reports the oldest entry of this thread's OpenSSL queue and drops the others, so that they are
// not blamed on a later call. An empty queue is read as a lost connection.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Name resolution with a time limit: getaddrinfo itself has none.
bool resolve(const std::string& host, int port, milliseconds timeout, addrinfo*& result,
             std::string& error) {
  // Owned jointly by the caller and the detached thread: after a timeout the caller has returned,
  // yet the thread still writes its result here. For the same reason the lambda captures host and
  // port by value.
  struct Shared {
    addrinfo* res = nullptr;
    int rc = 0;
  };
  auto shared = std::make_shared<Shared>();
  std::packaged_task<void()> task([shared, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    shared->rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &shared->res);
  });
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(timeout) != std::future_status::ready) {
    error = "Timed out looking up " + host;
    return false;  // the thread frees its result when it ends
  }
  if (shared->rc != 0) {
    error = "Cannot find server " + host + ": " + gai_strerror(shared->rc);
    return false;
  }
  // Ownership of the list passes to the caller, who must call freeaddrinfo on it.
  result = std::exchange(shared->res, nullptr);
  return true;
}

}  // namespace

// "A3 OK done" gives "A3". A tagged line without a space is returned whole.
std::string_view ImapResponse::tag() const {
  if (untagged() || continuation()) return {};
  auto sp = text.find(' ');
  return std::string_view(text).substr(0, sp == std::string::npos ? text.size() : sp);
}

// Looks at the second word, ignoring case, and returns the spelling of the table: "* ok ready"
// gives "OK". The word must end there, so "OKAY" does not match, and "* 12 EXISTS" gives an empty
// view.
std::string_view ImapResponse::status() const {
  std::string_view t = text;
  auto sp = t.find(' ');
  if (sp == std::string_view::npos) return {};
  t.remove_prefix(sp + 1);
  for (std::string_view s : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
    if (ascii_istarts_with(t, s) && (t.size() == s.size() || t[s.size()] == ' ')) return s;
  return {};
}

// Drops the first two words: "A3 NO Mailbox missing" gives "Mailbox missing". The view points into
// text and is valid as long as the response is left unchanged.
std::string_view ImapResponse::rest() const {
  std::string_view t = text;
  auto sp = t.find(' ');
  if (sp == std::string_view::npos) return {};
  t.remove_prefix(sp + 1);
  sp = t.find(' ');
  return sp == std::string_view::npos ? std::string_view() : t.substr(sp + 1);
}

ImapClient::ImapClient() = default;
ImapClient::~ImapClient() { close(); }

// May be called repeatedly and on a client that was not opened. SSL_set_fd does not hand the
// descriptor over, so it is closed separately, after the SSL object is gone. refused_answer_ keeps
// its value here, so it can still be read after a failed connection; open resets it.
void ImapClient::close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reset_input();
  out_.clear();
  out_pos_ = 0;
  capabilities_.clear();
  write_wants_read_ = false;
}

std::string ImapClient::next_tag() { return "A" + std::to_string(++tag_counter_); }

// Equal length plus a prefix match makes this a whole-word comparison without regard to case.
bool ImapClient::has_capability(std::string_view name) const {
  for (const auto& c : capabilities_)
    if (c.size() == name.size() && ascii_istarts_with(c, name)) return true;
  return false;
}

// out_pos_ counts the bytes of the front entry that are already sent: entries of 100 and 50 bytes
// with out_pos_ 30 leave 120.
std::size_t ImapClient::queued_bytes() const {
  std::size_t n = 0;
  for (const auto& s : out_) n += s.size();
  return n - out_pos_;
}

// The deadline is taken before the lookup, so a slow lookup leaves less time to connect, and the
// addresses tried in turn share what remains. Refusals are appended to error one after the other;
// a timeout ends the attempt, as no time is left for the next address.
bool ImapClient::connect_socket(const ImapEndpoint& endpoint, std::string& error) {
  const auto deadline = Clock::now() + timeouts_.connect;
  addrinfo* list = nullptr;
  if (!resolve(endpoint.host, endpoint.port, timeouts_.connect, list, error)) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
  error = "Cannot connect to " + endpoint.host + ":" + std::to_string(endpoint.port);
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, remaining_ms(deadline));
      if (rc == 0) {
        ::close(fd);
        error += ": timed out";
        return false;
      }
      // A writable socket means that the connect has finished, not that it succeeded; SO_ERROR
      // tells which. The code goes into errno because the message below is built from it.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        errno = soerr;
        rc = -1;
      } else {
        rc = 0;
      }
    }
    if (rc == 0) {
      int one = 1;
      // Commands are small writes followed by a wait for the answer, so they should not be held
      // back to be merged with later data.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      error.clear();
      return true;
    }
    error += std::string(": ") + std::strerror(errno);
    ::close(fd);
  }
  return false;
}

// Asks the socket for the address really reached instead of judging by the host name. 127.x.x.x,
// ::1 and ::ffff:127.x.x.x count as loopback; a failed query counts as not loopback, which makes
// open refuse an unencrypted sign-in.
bool ImapClient::peer_is_loopback() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Needs a connected fd_ and host_ set. On failure ctx_ and ssl_ may stay allocated; the caller has
// to call close(), as open does.
bool ImapClient::start_tls(std::string& error) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) {
    error = "TLS setup failed: " + openssl_error();
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // The system's store, and besides it the bundle that SSL_CERT_FILE names (which the
  // OpenSSL default would take instead of the system's).
  SSL_CTX_load_verify_locations(ctx_, X509_get_default_cert_file(), X509_get_default_cert_dir());
  if (const char* extra = std::getenv(X509_get_default_cert_file_env()); extra && *extra)
    SSL_CTX_load_verify_locations(ctx_, extra, nullptr);
  ERR_clear_error();
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write return a short count, which pump adds to out_pos_. The second
  // mode lets a blocked write be repeated from another buffer address.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  in6_addr a6;
  in_addr a4;
  const bool is_ip = inet_pton(AF_INET, host_.c_str(), &a4) == 1 || inet_pton(AF_INET6, host_.c_str(), &a6) == 1;
  // An address is checked against the IP entries of the certificate and is not sent as the server
  // name, since SNI carries host names. A name is used for both.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host_.c_str());
    SSL_set1_host(ssl_, host_.c_str());
  }
  const auto deadline = Clock::now() + timeouts_.connect;
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
        error = "TLS handshake with " + host_ + " timed out";
        return false;
      }
      continue;
    }
    // The verification result is checked first because it names the reason, such as an expired
    // certificate, more precisely than the general handshake error.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      error = "Certificate check failed for " + host_ + ": " + X509_verify_cert_error_string(verify);
    else
      error = "TLS handshake with " + host_ + " failed: " + openssl_error();
    return false;
  }
  return true;
}

// Returns the bytes read, 0 with would_block set when nothing can be read now, or -1 with error.
// An orderly close by the server is an error too, so 0 does not mean end of stream. An interrupted
// recv is treated like an empty socket and pump tries again.
long ImapClient::io_read(char* buf, std::size_t size, bool& would_block, std::string& error) {
  would_block = false;
  if (ssl_) {
    int n = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0) return n;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      would_block = true;
      return 0;
    }
    error = e == SSL_ERROR_ZERO_RETURN ? "connection closed by the server" : openssl_error();
    return -1;
  }
  ssize_t n = ::recv(fd_, buf, size, 0);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    would_block = true;
    return 0;
  }
  error = n == 0 ? "connection closed by the server" : std::strerror(errno);
  return -1;
}

long ImapClient::io_write(const char* buf, std::size_t size, bool& would_block, std::string& error) {
  would_block = false;
  if (ssl_) {
    int n = SSL_write(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
    if (n > 0) return n;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // TLS may need to receive before it can go on sending. pump then leaves POLLOUT out of its
      // poll, which would otherwise return at once, again and again, on a writable socket.
      write_wants_read_ = e == SSL_ERROR_WANT_READ;
      would_block = true;
      return 0;
    }
    error = openssl_error();
    return -1;
  }
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
  // by default ends the process.
  ssize_t n = ::send(fd_, buf, size, MSG_NOSIGNAL);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    would_block = true;
    return 0;
  }
  error = std::strerror(errno);
  return -1;
}

// The three positions index into in_ and must be reset with it: in_pos_ is the end of the last
// complete response, parse_pos_ the next byte to take, scan_pos_ where the search for a line end
// resumes. Queued output is not touched.
void ImapClient::reset_input() {
  in_.clear();
  in_pos_ = parse_pos_ = scan_pos_ = literal_due_ = 0;
  literal_open_ = false;
  partial_ = ImapResponse();
  backlog_.clear();
  untagged_count_ = untagged_bytes_ = 0;
}

// Builds the timeout text in advance, while the allowed time is still known. The cast rounds down
// and a moment has passed since the caller computed the deadline, so 60 seconds come out as 59;
// the + 1 restores 60.
void ImapClient::expect_by(Clock::time_point deadline, std::string step) {
  deadline_ = deadline;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
  step_ = "The server " + host_ + " did not finish " + step + " within " +
          std::to_string(std::max<long long>(1, seconds + 1)) + " seconds";
}

// Parses on from where the last call stopped: a line, and after each "{n}" or "{n+}" at
// its end n bytes of literal and the rest of the line. Nothing is scanned twice, and no
// line, literal or run of untagged responses grows past its limit.
ImapClient::Parsed ImapClient::parse_one(ImapResponse& r, std::string& error) {
  auto refuse = [&](std::string text) {
    error = "The server " + host_ + " " + text + "; the connection was ended";
    refused_answer_ = true;
    return Parsed::refused;
  };
  // For "* 1 FETCH (BODY[] {5}", CRLF, "hello)", CRLF the first round stores the line and sets
  // literal_due_ to 5, the second moves "hello" to literals, and the third appends ")" and leaves
  // the loop. The marker "{5}" stays in the text. When bytes are lacking, partial_ and the
  // positions keep the state for the next call.
  for (;;) {
    if (literal_open_) {
      if (in_.size() - parse_pos_ < literal_due_) return Parsed::none;
      partial_.literals.emplace_back(in_.data() + parse_pos_, literal_due_);
      parse_pos_ += literal_due_;
      scan_pos_ = parse_pos_;
      literal_open_ = false;
      literal_due_ = 0;
      continue;
    }
    const std::size_t nl = in_.find("\r\n", std::max(scan_pos_, parse_pos_));
    if (nl == std::string::npos) {
      // The unfinished line is measured as well; otherwise a server that sends no line end could
      // make in_ grow without bound.
      if (partial_.text.size() + (in_.size() - parse_pos_) > ImapLimits::kLine)
        return refuse("sent a line longer than " + std::to_string(ImapLimits::kLine >> 20) + " MiB");
      // A CR at the end may start the line end.
      scan_pos_ = in_.empty() ? 0 : in_.size() - 1;
      return Parsed::none;
    }
    std::string_view line(in_.data() + parse_pos_, nl - parse_pos_);
    if (partial_.text.size() + line.size() > ImapLimits::kLine)
      return refuse("sent a line longer than " + std::to_string(ImapLimits::kLine >> 20) + " MiB");
    partial_.text.append(line);
    parse_pos_ = scan_pos_ = nl + 2;
    if (!line.empty() && line.back() == '}') {
      const auto open = line.rfind('{');
      if (open != std::string_view::npos) {
        std::string_view digits = line.substr(open + 1, line.size() - open - 2);
        if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          // The limit covers all literals of one response together: with a limit of 1000 and 600
          // bytes held, "{500}" is refused because 400 are left.
          std::size_t held = 0;
          for (const auto& l : partial_.literals) held += l.size();
          const std::size_t room = literal_limit_ > held ? literal_limit_ - held : 0;
          // Refusing on the announced size means no buffer space is spent on the literal. The
          // digit count is tested first, as stoull throws on a number too large for it.
          if (digits.size() > 12 || std::stoull(std::string(digits)) > room)
            return refuse("announced a literal of " + std::string(digits) + " bytes where at most " +
                          std::to_string(room) + " are expected");
          literal_due_ = std::stoull(std::string(digits));
          literal_open_ = true;
          continue;
        }
      }
    }
    break;
  }
  r = std::exchange(partial_, ImapResponse());
  in_pos_ = parse_pos_;
  // Consumed bytes are dropped once they exceed 1 MiB and make up more than half of the buffer.
  // Each erase thus moves fewer bytes than it frees, instead of shifting the rest after every
  // response.
  if (in_pos_ > (1 << 20) && in_pos_ * 2 > in_.size()) {
    in_.erase(0, in_pos_);
    in_pos_ = parse_pos_ = scan_pos_ = 0;
  }
  // An answer with a tag starts the count anew. Continuations have an empty tag and are counted
  // with the untagged lines.
  if (!r.tag().empty()) {
    untagged_count_ = untagged_bytes_ = 0;
  } else {
    untagged_bytes_ += r.text.size();
    for (const auto& l : r.literals) untagged_bytes_ += l.size();
    if (++untagged_count_ > ImapLimits::kUntagged || untagged_bytes_ > ImapLimits::kUntaggedBytes)
      return refuse("sent more than " + std::to_string(untagged_count_ - 1) + " lines (" +
                    std::to_string(untagged_bytes_ >> 10) + " KiB) without answering the command");
  }
  return Parsed::one;
}

// Responses parsed before a refusal stay in the vector, although the result is false.
bool ImapClient::parse_all(std::vector<ImapResponse>& responses, std::string& error) {
  for (;;) {
    ImapResponse r;
    switch (parse_one(r, error)) {
      case Parsed::none:
        return true;
      case Parsed::refused:
        return false;
      case Parsed::one:
        responses.push_back(std::move(r));
    }
  }
}

// Returns true as soon as at least one response was added, and also when wait has passed with
// none, so the caller must look at the vector. False means the connection is no longer usable.
// Bytes already in in_ are parsed first, since poll would not report them; queued output is still
// written before such responses are returned. A wait of 0 makes one pass without sleeping.
bool ImapClient::pump(milliseconds wait, bool expect_answer, std::vector<ImapResponse>& responses,
                      std::string& error) {
  if (fd_ < 0) {
    error = "not connected";
    return false;
  }
  const auto deadline = Clock::now() + wait;
  const std::size_t before = responses.size();
  if (!parse_all(responses, error)) return false;
  // Answers that come line by line, each in time, still meet the whole answer's deadline.
  if (expect_answer && Clock::now() >= deadline_) {
    error = step_;
    return false;
  }
  for (;;) {
    // Write what the socket takes.
    while (!out_.empty()) {
      bool blocked = false;
      const std::string& front = out_.front();
      long n = io_write(front.data() + out_pos_, front.size() - out_pos_, blocked, error);
      if (n < 0) return false;
      if (blocked) break;
      out_pos_ += static_cast<std::size_t>(n);
      if (out_pos_ == front.size()) {
        out_.pop_front();
        out_pos_ = 0;
      }
    }
    // Read what has come, parsing as it comes, until a response is complete: a server
    // that sends without pause is held to the limits chunk by chunk.
    char buf[65536];
    while (responses.size() == before) {
      bool blocked = false;
      long n = io_read(buf, sizeof buf, blocked, error);
      if (n < 0) return false;
      if (blocked) break;
      in_.append(buf, static_cast<std::size_t>(n));
      last_read_ = Clock::now();
      if (!parse_all(responses, error)) return false;
    }
    // An untagged BYE turns the whole call into a failure, even when other responses arrived along
    // with it.
    for (std::size_t i = before; i < responses.size(); ++i) {
      const auto& x = responses[i];
      if (x.untagged() && x.status() == "BYE") {
        error = "the server closed the connection: " + std::string(x.rest());
        return false;
      }
    }
    if (responses.size() > before) return true;
    const auto now = Clock::now();
    // Two separate clocks: last_read_ restarts with each chunk received, while deadline_ does not
    // move, so a server that trickles bytes is stopped by the second.
    if (expect_answer && now - last_read_ > timeouts_.silence) {
      error = "no answer from " + host_ + " for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeouts_.silence).count()) +
              " seconds";
      return false;
    }
    if (expect_answer && now >= deadline_) {
      error = step_;
      return false;
    }
    int left = remaining_ms(deadline);
    if (left == 0) return true;
    if (expect_answer) {
      // Sleep no longer than the nearer of the two limits. The minimum of 1 ms matters when less
      // than a millisecond is left: it would round to 0 and the loop would spin until the limit is
      // reached.
      left = std::min(left, std::max(1, remaining_ms(last_read_ + timeouts_.silence)));
      left = std::min(left, std::max(1, remaining_ms(deadline_)));
    }
    short events = POLLIN;
    // POLLOUT is requested just while output waits, because an idle socket is nearly always
    // writable and poll would return immediately.
    if (!out_.empty() && !write_wants_read_) events |= POLLOUT;
    write_wants_read_ = false;
    pollfd p{fd_, events, 0};
    // Bytes that OpenSSL has already decrypted are invisible to poll, which could sleep although
    // data is at hand.
    if (ssl_ && SSL_pending(ssl_) > 0) continue;
    int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno != EINTR) {
      error = std::strerror(errno);
      return false;
    }
  }
}

// One pump can deliver several responses; the surplus waits in backlog_ and is handed out in order
// before the socket is read again. Restarting last_read_ keeps idle time before the command from
// counting as silence.
bool ImapClient::wait_response(ImapResponse& response, std::string& error) {
  last_read_ = Clock::now();
  while (backlog_.empty()) {
    if (!pump(timeouts_.silence, true, backlog_, error)) return false;
  }
  response = std::move(backlog_.front());
  backlog_.erase(backlog_.begin());
  return true;
}

// True means that the tagged answer came, not that the command succeeded: the caller checks
// answer.status() for NO or BAD. All other responses before it, continuations included, go to
// untagged in order of arrival. literal_limit applies to this command, and the default returns
// once it is answered.
bool ImapClient::run(const std::string& command, ImapResponse& answer,
                     std::vector<ImapResponse>& untagged, std::string& error, std::size_t literal_limit) {
  const std::string tag = next_tag();
  // Error texts get the verb alone, which keeps arguments such as the password of LOGIN out of
  // them.
  const std::string verb = command.substr(0, command.find(' '));
  expect_by(Clock::now() + timeouts_.answer, "its answer to " + verb);
  literal_limit_ = literal_limit;
  queue(tag + " " + command + "\r\n");
  for (;;) {
    ImapResponse r;
    if (!wait_response(r, error)) return false;
    if (r.tag() == tag) {
      answer = std::move(r);
      literal_limit_ = ImapLimits::kLiteral;
      return true;
    }
    // Stray tagged answers count here, which the untagged limit does not see.
    if (untagged.size() >= ImapLimits::kUntagged) {
      error = "The server " + host_ + " sent more than " + std::to_string(ImapLimits::kUntagged) +
              " lines without answering " + verb + "; the connection was ended";
      refused_answer_ = true;
      return false;
    }
    untagged.push_back(std::move(r));
  }
}

// Replaces the previous list, so capabilities announced before TLS or sign-in do not linger.
// Several CAPABILITY lines add up; for "* CAPABILITY IMAP4rev1 IDLE" the 13 characters of the
// prefix are cut and the rest is split at spaces.
bool ImapClient::read_capabilities(std::string& error) {
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  if (!run("CAPABILITY", answer, untagged, error)) return false;
  capabilities_.clear();
  for (const auto& u : untagged) {
    if (!ascii_istarts_with(u.text, "* CAPABILITY ")) continue;
    std::string_view rest = std::string_view(u.text).substr(13);
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      capabilities_.emplace_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  return true;
}

// An OAuth login uses XOAUTH2 whether or not the server lists it. A password goes by PLAIN when
// offered, else by LOGIN, provided that the server permits it and both strings can be quoted.
bool ImapClient::authenticate(const ImapLogin& login, std::string& error) {
  std::string mechanism, initial;
  if (login.oauth) {
    mechanism = "XOAUTH2";
    // The literal is split after "\x01" because a hex escape takes all hex digits that follow, and
    // the "a" of "auth" is one.
    initial = base64("user=" + login.user + "\x01" + "auth=Bearer " + login.token + "\x01\x01");
  } else if (has_capability("AUTH=PLAIN")) {
    mechanism = "PLAIN";
    // The length argument is needed: std::string("\0") would be empty. The message is NUL, user,
    // NUL, password, with the leading identity field left empty.
    initial = base64(std::string("\0", 1) + login.user + std::string("\0", 1) + login.password);
  }
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  if (mechanism.empty()) {
    std::string user, pass;
    if (has_capability("LOGINDISABLED") || !imap_quote(login.user, user) ||
        !imap_quote(login.password, pass)) {
      error = "The server " + host_ + " offers no sign-in that this account can use";
      return false;
    }
    if (!run("LOGIN " + user + " " + pass, answer, untagged, error, 0)) return false;
  } else {
    const std::string tag = next_tag();
    expect_by(Clock::now() + timeouts_.answer, "its answer to AUTHENTICATE");
    literal_limit_ = 0;
    // With SASL-IR the credentials travel in the command itself; without it they wait for the
    // server's "+" line, and sent_initial records which case applies.
    if (has_capability("SASL-IR")) {
      queue(tag + " AUTHENTICATE " + mechanism + " " + initial + "\r\n");
    } else {
      queue(tag + " AUTHENTICATE " + mechanism + "\r\n");
    }
    bool sent_initial = has_capability("SASL-IR");
    for (;;) {
      ImapResponse r;
      if (!wait_response(r, error)) return false;
      if (r.continuation()) {
        // A challenge after the initial response is an error report (XOAUTH2): an
        // empty answer ends the exchange with the server's NO.
        queue(sent_initial ? std::string("\r\n") : initial + "\r\n");
        sent_initial = true;
        continue;
      }
      if (r.tag() == tag) {
        answer = std::move(r);
        break;
      }
    }
    literal_limit_ = ImapLimits::kLiteral;
  }
  if (answer.status() != "OK") {
    error = "Authentication failed: " + std::string(answer.rest());
    return false;
  }
  // Capabilities may change after sign-in.
  return read_capabilities(error);
}

// LIST with an empty pattern asks for the separator alone. After the closing parenthesis comes a
// space and the quoted character, so it sits at index 2, or at 3 behind a backslash escape. NIL
// has no quote there and leaves separator_ as it was.
bool ImapClient::load_separator(std::string& error) {
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  if (!run("LIST \"\" \"\"", answer, untagged, error)) return false;
  for (const auto& u : untagged) {
    // * LIST (\Noselect) "/" ""
    if (!ascii_istarts_with(u.text, "* LIST ")) continue;
    auto close = u.text.find(')');
    if (close == std::string::npos) continue;
    std::string_view after = std::string_view(u.text).substr(close + 1);
    if (after.size() >= 4 && after[0] == ' ' && after[1] == '"') {
      if (after[2] == '\\' && after.size() >= 5)
        separator_ = after[3];
      else
        separator_ = after[2];
    }
  }
  return true;
}

// * NAMESPACE (("INBOX." ".")) NIL NIL: the first personal namespace gives the prefix and
// its separator.
bool ImapClient::load_namespace(std::string& error) {
  // Cleared before the capability test, so that a reopened client does not keep the prefix of its
  // previous server.
  personal_prefix_.clear();
  if (!has_capability("NAMESPACE")) return true;
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  if (!run("NAMESPACE", answer, untagged, error)) return false;
  for (const auto& u : untagged) {
    if (!ascii_istarts_with(u.text, "* NAMESPACE ")) continue;
    std::string_view t = u.text;
    std::size_t pos = std::string("* NAMESPACE ").size();
    while (pos < t.size() && t[pos] == ' ') ++pos;
    if (t.substr(pos, 2) != "((") break;
    pos += 2;
    std::string prefix, sep;
    bool nil = false, sep_nil = false;
    if (!imap_read_string(t, pos, prefix, nil) || !imap_read_string(t, pos, sep, sep_nil)) break;
    personal_prefix_ = nil ? "" : prefix;
    // Overrides what load_separator found, which is why open calls that one first.
    if (!sep_nil && sep.size() == 1) separator_ = sep[0];
    break;
  }
  return true;
}

// Leaves either a signed-in connection or, after any failure, a closed one with error set. The
// order carries the protection of the password: encryption or a loopback peer is established
// before authenticate runs. A client that is already open is closed first and can be reused.
bool ImapClient::open(const ImapEndpoint& endpoint, const ImapLogin& login,
                      const ImapTimeouts& timeouts, std::string& error) {
  close();
  timeouts_ = timeouts;
  host_ = endpoint.host;
  refused_answer_ = false;
  literal_limit_ = ImapLimits::kLiteral;
  // No limit for a whole answer applies until expect_by sets one.
  deadline_ = Clock::time_point::max();
  if (!connect_socket(endpoint, error)) return false;
  last_read_ = Clock::now();
  if (endpoint.implicit_tls && !start_tls(error)) {
    close();
    return false;
  }
  ImapResponse greeting;
  {
    // The greeting is due within the connect time, and holds no literal.
    const auto saved = timeouts_.silence;
    // pump measures silence against timeouts_, so the connect time is put there for the greeting
    // and taken out again before the result is examined.
    timeouts_.silence = timeouts.connect;
    expect_by(Clock::now() + timeouts.connect, "its greeting");
    literal_limit_ = 0;
    const bool got = wait_response(greeting, error);
    literal_limit_ = ImapLimits::kLiteral;
    timeouts_.silence = saved;
    if (!got) {
      error = "No greeting from " + host_ + ": " + error;
      close();
      return false;
    }
  }
  if (!greeting.untagged() || greeting.status() == "BYE") {
    error = "The server " + host_ + " refused the connection: " + greeting.text;
    close();
    return false;
  }
  if (!read_capabilities(error)) {
    close();
    return false;
  }
  bool secured = endpoint.implicit_tls;
  // STARTTLS is used whenever the server offers it; require_starttls decides just whether its
  // absence is an error.
  if (!secured && (endpoint.require_starttls || has_capability("STARTTLS"))) {
    if (!has_capability("STARTTLS")) {
      error = "The server " + host_ + " does not offer STARTTLS";
      close();
      return false;
    }
    ImapResponse answer;
    std::vector<ImapResponse> untagged;
    if (!run("STARTTLS", answer, untagged, error) || answer.status() != "OK") {
      if (error.empty()) error = "STARTTLS refused by " + host_ + ": " + std::string(answer.rest());
      close();
      return false;
    }
    // Nothing read before the handshake may be trusted afterwards.
    reset_input();
    if (!start_tls(error) || !read_capabilities(error)) {
      close();
      return false;
    }
    secured = true;
  }
  if (!secured && !peer_is_loopback()) {
    error = "The server " + host_ + " offers no encryption; the password is not sent in clear";
    close();
    return false;
  }
  // A PREAUTH greeting says that the session is already signed in, so no credentials are sent.
  if (greeting.status() != "PREAUTH" && !authenticate(login, error)) {
    close();
    return false;
  }
  if (!load_separator(error) || !load_namespace(error)) {
    close();
    return false;
  }
  return true;
}

// Fails on NUL, CR, LF and bytes from 0x80 up, which a quoted string cannot carry; out then holds
// an unfinished string. Quotes and backslashes are escaped: a"b becomes "a\"b".
bool imap_quote(std::string_view text, std::string& out) {
  out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0 || u == '\r' || u == '\n' || u >= 0x80) return false;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

// Escapes without checking, so text must not contain CR or LF, which would end the command line
// early. imap_mailbox_name meets this because imap_mailbox_utf7 yields printable ASCII.
std::string imap_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Reads a quoted string or a bare word from pos, skipping leading spaces, and on success leaves
// pos just behind it for the next call. False means the text ended, a quote was not closed, or a
// parenthesis stood where a value was due.
bool imap_read_string(std::string_view text, std::size_t& pos, std::string& out, bool& nil) {
  out.clear();
  nil = false;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos >= text.size()) return false;
  if (text[pos] == '"') {
    for (++pos; pos < text.size(); ++pos) {
      if (text[pos] == '\\' && pos + 1 < text.size()) {
        out += text[++pos];
      } else if (text[pos] == '"') {
        ++pos;
        return true;
      } else {
        out += text[pos];
      }
    }
    return false;
  }
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] != ' ' && text[pos] != ')' && text[pos] != '(') ++pos;
  out = std::string(text.substr(start, pos - start));
  if (out.empty()) return false;
  // Just the bare word counts as NIL; a quoted "NIL" returned earlier as an ordinary string.
  nil = ascii_istarts_with(out, "NIL") && out.size() == 3;
  if (nil) out.clear();
  return true;
}

std::string imap_mailbox_name(std::string_view utf8) { return imap_quoted(imap_mailbox_utf7(utf8)); }

std::string imap_mailbox_utf7(std::string_view utf8) {
  // Modified UTF-7: printable ASCII as is ('&' as "&-"), everything else as UTF-16 in
  // modified Base64 between '&' and '-'.
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::vector<char16_t> pending;
  // Neighbouring non-ASCII characters gather in pending and share one encoded run. For U+00E9 the
  // 16 bits split into 000000, 001110 and 1001, the last padded to 100100, which gives "&AOk-".
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    unsigned bits = 0, acc = 0;
    for (char16_t u : pending) {
      // At most 4 bits are left over from the previous unit, so acc needs 20 bits; older bits
      // shifted out at the top have already been written.
      acc = (acc << 16) | u;
      bits += 16;
      while (bits >= 6) {
        bits -= 6;
        out += k[(acc >> bits) & 63];
      }
    }
    if (bits > 0) out += k[(acc << (6 - bits)) & 63];
    out += '-';
    pending.clear();
  };
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
      cp = (c & 0x1F) << 6 | (utf8[i + 1] & 0x3F), len = 2;
    } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
      cp = (c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F), len = 3;
    } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
      cp = (c & 0x07) << 18 | (utf8[i + 1] & 0x3F) << 12 | (utf8[i + 2] & 0x3F) << 6 | (utf8[i + 3] & 0x3F);
      len = 4;
    } else {
      // A stray byte or a sequence cut off by the end becomes U+FFFD. len stays 1, so the loop
      // moves on and looks at the following byte afresh.
      cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x20 && cp < 0x7F) {
      flush();
      if (cp == '&')
        out += "&-";
      else
        out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      flush();
      out += '_';  // control characters have no place in a folder name
    } else if (cp >= 0x10000) {
      // Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D
      // and 0xDE00.
      cp -= 0x10000;
      pending.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      pending.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      pending.push_back(static_cast<char16_t>(cp));
    }
  }
  // A name that ends in non-ASCII characters still has its last run pending here.
  flush();
  return out;
}

}  // namespace tamlo
