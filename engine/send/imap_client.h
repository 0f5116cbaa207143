// A small IMAP client over OpenSSL: connect with time-outs, TLS or STARTTLS with the
// certificate always checked, sign-in (LOGIN, AUTHENTICATE PLAIN, XOAUTH2), plain
// commands, and a pipelined output queue for APPENDs.
//
// Error texts never hold a password or token: they name the server, the step and the
// server's own answer, which never echoes what the client sent.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamlo {

struct ImapEndpoint {
  std::string host;
  int port = 993;
  bool implicit_tls = true;     // TLS from the first byte
  bool require_starttls = false;  // plain start that must be upgraded
};

struct ImapLogin {
  std::string user;
  std::string password;  // LOGIN / AUTHENTICATE PLAIN
  std::string token;     // XOAUTH2 bearer token
  bool oauth = false;
};

struct ImapTimeouts {
  std::chrono::milliseconds connect{10000};  // each of: connect, TLS handshake, greeting
  std::chrono::milliseconds silence{30000};  // no byte from the server while an answer is due
  std::chrono::milliseconds answer{60000};   // a command's whole answer, however it trickles
  std::uint64_t upload_rate = 32 * 1024;     // bytes per second an APPEND is granted beyond `answer`
  std::chrono::milliseconds retry{1000};     // first wait before a reconnect, doubled after each

  // The time an APPEND of `bytes` may take from its start to its answer.
  std::chrono::milliseconds append_answer(std::uint64_t bytes) const {
    return answer + std::chrono::milliseconds(upload_rate ? bytes * 1000 / upload_rate : 0);
  }
};

// What one command's answer may hold; more ends the connection.
struct ImapLimits {
  static constexpr std::size_t kLine = 1u << 20;             // bytes of a line outside literals
  static constexpr std::size_t kLiteral = 64u << 10;         // literal bytes of one response, by default
  static constexpr std::size_t kUntagged = 10000;            // untagged responses before a tagged one
  static constexpr std::size_t kUntaggedBytes = 32u << 20;   // and their bytes
};

// One server response: its text with the bytes of every literal in `literals` (the
// "{n}" markers stay in `text`).
struct ImapResponse {
  std::string text;
  std::vector<std::string> literals;

  bool continuation() const { return text.size() >= 1 && text[0] == '+'; }
  bool untagged() const { return text.size() >= 2 && text[0] == '*' && text[1] == ' '; }
  // The tag of a tagged response; empty otherwise.
  std::string_view tag() const;
  // "OK", "NO" or "BAD" after the tag ("" for other responses).
  std::string_view status() const;
  // The text after the tag and status.
  std::string_view rest() const;
};

class ImapClient {
 public:
  ImapClient();
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  // Connects, reads the greeting, secures the line and signs in. False with `error`.
  bool open(const ImapEndpoint& endpoint, const ImapLogin& login, const ImapTimeouts& timeouts,
            std::string& error);
  void close();
  bool is_open() const { return fd_ >= 0; }

  bool has_capability(std::string_view name) const;
  // The hierarchy separator of the personal namespace ('/' when the server names none).
  char separator() const { return separator_; }
  // Where the personal namespace starts ("INBOX." on many servers; "" when the server
  // names none), from NAMESPACE (RFC 2342), in the server's own (modified UTF-7) form.
  const std::string& personal_prefix() const { return personal_prefix_; }

  std::string next_tag();

  // Runs one command (without tag and line end) and waits for its tagged answer, at
  // most the answer time-out. False when the line fails; `answer` holds the tagged
  // response and `untagged` what came before it. `literal_limit` bounds the literal
  // bytes of each response.
  bool run(const std::string& command, ImapResponse& answer, std::vector<ImapResponse>& untagged,
           std::string& error, std::size_t literal_limit = ImapLimits::kLiteral);

  // The answer pump() waits for is due by `deadline`; `step` names it in the error.
  void expect_by(std::chrono::steady_clock::time_point deadline, std::string step);
  // Literal bytes one response may hold from now on.
  void set_literal_limit(std::size_t bytes) { literal_limit_ = bytes; }
  // The line failed because the server broke a limit, not because it went away: a
  // reconnect would meet the same.
  bool refused_answer() const { return refused_answer_; }

  // Responses that run() read past its own answer; a pipelining caller takes them first.
  std::vector<ImapResponse> take_backlog() { return std::exchange(backlog_, {}); }

  // Pipelining: bytes queued for the server, written as the socket takes them.
  void queue(std::string bytes) { out_.push_back(std::move(bytes)); }
  std::size_t queued_bytes() const;
  // Writes what it can and reads what has come, for at most `wait`; complete responses
  // are appended to `responses`. With `expect_answer`, a silence longer than the
  // silence time-out, or no answer by the time expect_by() named, fails the line.
  // False when the line failed.
  bool pump(std::chrono::milliseconds wait, bool expect_answer, std::vector<ImapResponse>& responses,
            std::string& error);

  const std::string& host() const { return host_; }

 private:
  bool connect_socket(const ImapEndpoint& endpoint, std::string& error);
  bool start_tls(std::string& error);
  bool read_capabilities(std::string& error);
  bool authenticate(const ImapLogin& login, std::string& error);
  bool load_separator(std::string& error);
  bool load_namespace(std::string& error);
  bool wait_response(ImapResponse& response, std::string& error);
  enum class Parsed { none, one, refused };
  Parsed parse_one(ImapResponse& response, std::string& error);
  bool parse_all(std::vector<ImapResponse>& responses, std::string& error);
  void reset_input();
  long io_read(char* buf, std::size_t size, bool& would_block, std::string& error);
  long io_write(const char* buf, std::size_t size, bool& would_block, std::string& error);
  bool peer_is_loopback() const;

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool write_wants_read_ = false;
  std::string host_;
  ImapTimeouts timeouts_;
  std::vector<std::string> capabilities_;
  char separator_ = '/';
  std::string personal_prefix_;
  unsigned tag_counter_ = 0;
  std::string in_;          // bytes read, not yet parsed
  std::size_t in_pos_ = 0;  // start of the response being parsed in in_
  // The response being parsed: its text and literals so far, where it goes on in in_,
  // where to look for the next line end, and the literal bytes it still awaits.
  ImapResponse partial_;
  std::size_t parse_pos_ = 0, scan_pos_ = 0, literal_due_ = 0;
  bool literal_open_ = false;
  std::size_t literal_limit_ = ImapLimits::kLiteral;
  std::size_t untagged_count_ = 0, untagged_bytes_ = 0;  // since the last tagged response
  bool refused_answer_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::string step_;
  std::vector<ImapResponse> backlog_;  // parsed, not yet taken by run / wait_response
  std::deque<std::string> out_;
  std::size_t out_pos_ = 0;  // written part of out_.front()
  std::chrono::steady_clock::time_point last_read_;
};

// IMAP quoted string of ASCII text; literal-worthy text (CR, LF, NUL, 8-bit) gives false.
bool imap_quote(std::string_view text, std::string& out);
// Mailbox name in modified UTF-7 (RFC 3501), as a quoted string.
std::string imap_mailbox_name(std::string_view utf8);
// The same name in modified UTF-7, unquoted.
std::string imap_mailbox_utf7(std::string_view utf8);
// A quoted string for text of the server's own (a mailbox name it gave).
std::string imap_quoted(std::string_view text);
// Reads an IMAP string at `pos` (after blanks): quoted, atom, or NIL (`nil` true).
// False when there is none.
bool imap_read_string(std::string_view text, std::size_t& pos, std::string& out, bool& nil);

}  // namespace tamlo
