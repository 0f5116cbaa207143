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

// An IMAP server of the tests on loopback: users "user1".."user9" with the password
// "pw-<name>".
class ImapServer {
 public:
  virtual ~ImapServer() = default;
  virtual std::string name() const = 0;
  bool running() const { return pid_ > 0; }
  // Why the server does not run; with `skipped` the machine cannot run it at all.
  const std::string& failure() const { return failure_; }
  bool skipped() const { return skipped_; }

  int imaps_port() const { return imaps_port_; }  // TLS from the first byte
  int imap_port() const { return imap_port_; }    // plain start, STARTTLS offered
  const fs::path& certificate() const { return cert_; }  // for "localhost" only

  // Read back through Python's imaplib, an independent client. Folder names as the
  // server gives them.
  std::vector<StoredMessage> messages(const std::string& user, const std::string& folder) const;
  std::vector<std::string> folders(const std::string& user) const;
  // The folder name a destination lands in on this server ("Sent" -> "INBOX.Sent" ...),
  // with `sep` between subfolders.
  virtual std::string folder(const std::string& destination) const { return destination; }
  virtual char separator() const { return '/'; }

 protected:
  // Ends the server this object started and removes its folder.
  void stop();
  fs::path dir_, cert_;
  int imaps_port_ = 0, imap_port_ = 0;
  int pid_ = -1;
  std::string failure_;
  bool skipped_ = false;
};

class Dovecot : public ImapServer {
 public:
  // Also "oauthuser" by token. The folder "Sent Messages" is marked \Sent.
  Dovecot();
  ~Dovecot() override;
  std::string name() const override { return "Dovecot"; }
  std::string folder(const std::string& destination) const override {
    return destination == "Sent" ? "Sent Messages" : destination;
  }
  std::string log() const;

 private:
  IntrospectionEndpoint introspection_;
};

// Cyrus IMAP or Courier IMAP from their Debian packages, unpacked by
// tests/send/imap_servers.py into a cache folder beside the build; their personal
// namespace is "INBOX." with the separator '.'.
class PackagedServer : public ImapServer {
 public:
  explicit PackagedServer(std::string kind);  // "cyrus" or "courier"
  ~PackagedServer() override;
  std::string name() const override { return kind_ == "cyrus" ? "Cyrus" : "Courier"; }
  std::string folder(const std::string& destination) const override {
    return destination == "INBOX" ? destination : "INBOX." + destination;
  }
  char separator() const override { return '.'; }

 private:
  std::string kind_;
  int stdin_fd_ = -1;
};

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon after).
int free_port();
// A fresh folder under the system's temporary folder, removed by the caller.
fs::path make_temp_dir(const std::string& prefix);

}  // namespace mailtest
