// Real mail peers for send tests: a Dovecot IMAP server on loopback with a throwaway
// configuration (TLS with a certificate made here, STARTTLS, PLAIN users, XOAUTH2 through
// its oauth2 passdb and a token-introspection endpoint of our own), and sockets that
// never answer.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mailtest {

namespace fs = std::filesystem;

// Answers Dovecot's token introspection: the token "good-token" is active for "oauthuser".
class IntrospectionEndpoint {
 public:
  IntrospectionEndpoint();
  ~IntrospectionEndpoint();
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A listening socket that accepts (through its backlog) and never says a word.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct StoredMessage {
  std::string message_id;
  std::string internal_date;
  std::vector<std::string> flags;
  std::string bytes;
};

class Dovecot {
 public:
  // Users "user1".."user9" with the password "pw-<name>", and "oauthuser" by token.
  Dovecot();
  ~Dovecot();
  bool running() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }

  int imaps_port() const { return imaps_port_; }  // TLS from the first byte
  int imap_port() const { return imap_port_; }    // plain start, STARTTLS offered
  const fs::path& certificate() const { return cert_; }  // for "localhost" only
  std::string log() const;

  // Read back through Python's imaplib, an independent client.
  std::vector<StoredMessage> messages(const std::string& user, const std::string& folder) const;
  std::vector<std::string> folders(const std::string& user) const;

 private:
  fs::path dir_, cert_;
  int imaps_port_ = 0, imap_port_ = 0;
  int pid_ = -1;
  std::string failure_;
  IntrospectionEndpoint introspection_;
};

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon after).
int free_port();
// A fresh folder under the system's temporary folder, removed by the caller.
fs::path make_temp_dir(const std::string& prefix);

}  // namespace mailtest
