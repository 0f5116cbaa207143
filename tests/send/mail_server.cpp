/*
 * Starts real IMAP servers as child processes for the tests, reads back what they stored, and
 * provides two small peers: a token introspection endpoint and a socket that never answers.
 * Dovecot writes its own configuration, spawns the server and polls its ports; PackagedServer
 * leaves that to a Python script and learns the ports from one line of JSON. The set-up problems
 * they check for are put in failure_ instead of being thrown, so a test looks there first.
 * messages() and folders() run another script that logs in over TLS with cert_. Each derived
 * destructor calls stop(), which ends the child before the folder is removed.
 */
#include "mail_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mbox_gen.h"

extern char** environ;

namespace mailtest {
namespace {

// Port 0 lets the kernel choose. `bound` is written only on success, so a caller's initial value
// survives a failure, which is marked by -1.
int listen_on(int port, int& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

// Runs a program to its end; its exit status (-1 when it could not start).
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except for the copy that adddup2 places on
  // its stdout.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp looks the program up on PATH. argv points into `args`, which outlives the call.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return -1;
  }
  // The output is read to its end before waitpid(), even when the caller does not want it: a child
  // that filled the pipe would otherwise block and never exit. The end is seen only because the
  // parent closed its own write end above.
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = std::move(text);
  // A child ended by a signal gives -1 as well, the same as one that did not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Proves only that something listens on the port: it connects and closes without a word of IMAP.
bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binds port 0, notes the number and lets it go. The result is 0 when no socket could be bound.
int free_port() {
  int port = 0;
  int fd = listen_on(0, port);
  if (fd >= 0) ::close(fd);
  return port;
}

fs::path make_temp_dir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside templ itself, so templ holds the real path afterwards. An
  // empty path means failure.
  if (!mkdtemp(templ.data())) return {};
  return templ;
}

IntrospectionEndpoint::IntrospectionEndpoint() {
  fd_ = listen_on(0, port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      // The 100 ms limit is what lets the thread notice stop_ while no one connects. Requests are
      // handled one after another on this thread.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Headers, then a body of Content-Length bytes.
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // A client that sends nothing for two seconds is answered from what has arrived so far, so
        // it cannot hold the thread for good.
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length = 0;
        auto cl = req.find("Content-Length:");
        if (cl == std::string::npos) cl = req.find("content-length:");
        // 15 is the length of "Content-Length:", and strtoul skips the space after it. With a
        // length of 16 and the body "token=good-token", reading ends once 16 bytes follow the
        // blank line. Without the header, the length stays 0 and the headers alone complete the
        // request.
        if (cl != std::string::npos) length = std::strtoul(req.c_str() + cl + 15, nullptr, 10);
        if (req.size() >= end + 4 + length) break;
      }
      ++requests_;
      const bool good = req.find("token=good-token") != std::string::npos;
      // The user name stands under "username", the attribute that the Dovecot constructor names in
      // oauth2.conf. A refused token also gets status 200; only "active" tells them apart.
      const std::string body = good ? R"({"active":true,"username":"oauthuser"})" : R"({"active":false})";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  });
}

IntrospectionEndpoint::~IntrospectionEndpoint() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

// Nothing here calls accept: the kernel completes the handshake for connections in the backlog, so
// a client connects and then waits for bytes that never come.
SilentServer::SilentServer() { fd_ = listen_on(0, port_); }
SilentServer::~SilentServer() { ::close(fd_); }

Dovecot::Dovecot() {
  // mkdtemp makes the folder for its owner alone (mode 0700), which is why the permissions are
  // widened next.
  dir_ = make_temp_dir("dovecot-test");
  // Dovecot's own processes (when run as root: its unprivileged users) must reach the files.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"base", "state", "mail", "home"}) fs::create_directories(dir_ / sub);
  cert_ = dir_ / "cert.pem";
  const fs::path key = dir_ / "key.pem";
  if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
           cert_.string(), "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"}) != 0) {
    failure_ = "openssl could not make the test certificate";
    return;
  }
  std::string users;
  // Gives lines such as "user1:{PLAIN}pw-user1". messages() and folders() build the same "pw-"
  // password from the user name. "oauthuser" is left out, so it can sign in by token only.
  for (int i = 1; i <= 9; ++i) users += "user" + std::to_string(i) + ":{PLAIN}pw-user" + std::to_string(i) + "\n";
  write_file(dir_ / "passwd", users);
  // introspection_ is a member, so it already listens when this body runs and its port can go into
  // the file.
  write_file(dir_ / "oauth2.conf", "introspection_mode = post\nintrospection_url = http://127.0.0.1:" +
                                       std::to_string(introspection_.port()) +
                                       "/introspect\nusername_attribute = username\n"
                                       "active_attribute = active\nactive_value = true\n");

  const bool root = ::geteuid() == 0;
  std::string mail_user, identity;
  if (root) {
    // Dovecot keeps root away from mail; its package's own user holds the mail files.
    mail_user = "dovecot";
    const passwd* pw = getpwnam("dovecot");
    if (!pw) {
      failure_ = "no dovecot user";
      return;
    }
    for (const char* sub : {"mail", "home"}) (void)!::chown((dir_ / sub).c_str(), pw->pw_uid, pw->pw_gid);
  } else {
    // Without root, Dovecot cannot switch to other users, so its internal and login users both
    // become the current account. The numeric id stands in when the account has no passwd entry.
    const passwd* pw = getpwuid(::getuid());
    mail_user = pw ? pw->pw_name : std::to_string(::getuid());
    identity = "default_internal_user = " + mail_user + "\ndefault_login_user = " + mail_user + "\n";
  }
  // The ports go into the configuration as numbers, so they must be known before Dovecot starts
  // and binds them itself.
  imaps_port_ = free_port();
  imap_port_ = free_port();
  const std::string d = dir_.string();
  std::ostringstream conf;
  // Each passdb is limited to its mechanisms: tokens go to the introspection endpoint, passwords
  // to the passwd file. The empty chroot settings let the services start without root, since
  // chroot needs it. "Sent Messages" must match the name that Dovecot::folder() returns for
  // "Sent".
  conf << "base_dir = " << d << "/base\n"
       << "state_dir = " << d << "/state\n"
       << "log_path = " << d << "/dovecot.log\n"
       << identity << "protocols = imap\nlisten = 127.0.0.1\nssl = yes\n"
       << "ssl_cert = <" << cert_.string() << "\nssl_key = <" << key.string() << "\n"
       << "auth_mechanisms = plain login xoauth2\ndisable_plaintext_auth = no\n"
       << "auth_failure_delay = 0\nlogin_trusted_networks = 127.0.0.0/8\n"
       << "mail_location = sdbox:" << d << "/mail/%u\nmail_fsync = never\nfirst_valid_uid = 0\n"
       << "namespace inbox {\n  inbox = yes\n  separator = /\n"
       << "  mailbox \"Sent Messages\" {\n    auto = create\n    special_use = \\Sent\n  }\n}\n"
       << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = " << d << "/oauth2.conf\n}\n"
       << "passdb {\n  driver = passwd-file\n  mechanisms = plain login\n  args = scheme=PLAIN " << d
       << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << mail_user << " gid=" << mail_user << " home=" << d
       << "/home/%u\n}\n"
       << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = " << imap_port_
       << "\n  }\n  inet_listener imaps {\n    port = " << imaps_port_ << "\n    ssl = yes\n  }\n}\n"
       << "service anvil {\n  chroot =\n}\n";
  write_file(dir_ / "dovecot.conf", conf.str());

  const std::string program = fs::exists("/usr/sbin/dovecot") ? "/usr/sbin/dovecot" : "dovecot";
  // -F keeps Dovecot in the foreground, so the spawned pid is the server itself; stop() relies on
  // this to signal it and wait for it.
  std::vector<std::string> args = {program, "-F", "-c", (dir_ / "dovecot.conf").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    failure_ = "dovecot could not be started";
    return;
  }
  // Set only after a successful spawn, so stop() has no process to signal when the constructor
  // returned earlier.
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both listeners must answer before the constructor returns. Each round also asks whether the
  // child has exited, which reports a rejected configuration at once and not after the 20 seconds.
  while (!(port_answers(imaps_port_) && port_answers(imap_port_))) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has already collected the child, so its number may be reused; stop() must not
      // signal it.
      pid_ = -1;
      failure_ = "dovecot ended at start: " + log();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Here pid_ stays set, because the process still runs and stop() has to end it.
      failure_ = "dovecot did not listen: " + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ImapServer::stop() {
  // The test matters because kill() with -1 would signal every process this user may signal.
  // Waiting for the exit before the removal keeps the server from writing into a folder that is
  // being deleted.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // The error_code form does not throw on a file system error, which matters because destructors
  // call this.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The body runs before the members are destroyed, so the introspection endpoint is still up while
// Dovecot shuts down.
Dovecot::~Dovecot() { stop(); }

// Reads the file afresh on each call and gives an empty string when it does not exist. stop()
// deletes it, so the text has to be fetched while the object lives.
std::string Dovecot::log() const {
  std::ifstream in(dir_ / "dovecot.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<StoredMessage> ImapServer::messages(const std::string& user, const std::string& folder) const {
  std::string out;
  run({"python3", RADEVODAD_SOURCE_DIR "/tests/send/read_back.py", std::to_string(imaps_port_), cert_.string(),
       user, "pw-" + user, "folder", folder},
      &out);
  std::vector<StoredMessage> messages;
  // With exceptions turned off, text that is not JSON becomes a discarded value, which is no
  // array; the result is then an empty list.
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (!doc.is_array()) return messages;
  // The message itself travels as base64, since raw mail bytes need not be valid UTF-8 and JSON
  // strings must be.
  for (const auto& m : doc)
    messages.push_back({m["id"], m["date"], m["flags"].get<std::vector<std::string>>(),
                        radevodad::testdata::base64_decode(m["bytes"].get<std::string>())});
  return messages;
}

std::vector<std::string> ImapServer::folders(const std::string& user) const {
  std::string out;
  run({"python3", RADEVODAD_SOURCE_DIR "/tests/send/read_back.py", std::to_string(imaps_port_), cert_.string(),
       user, "pw-" + user, "list"},
      &out);
  auto doc = nlohmann::json::parse(out, nullptr, false);
  return doc.is_array() ? doc.get<std::vector<std::string>>() : std::vector<std::string>{};
}

PackagedServer::PackagedServer(std::string kind) : kind_(std::move(kind)) {
  dir_ = make_temp_dir(kind_ + "-test");
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Lies outside dir_, so stop() leaves it alone and the unpacked packages serve later runs.
  const std::string cache = RADEVODAD_BIN_DIR "/../imap-test-servers";
  int in[2], out[2];
  // `in` feeds the script's stdin and `out` carries its stdout. O_CLOEXEC matters for in[1]: if
  // another child inherited it, the script's input would stay open after the destructor closed
  // this copy.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "no pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "script.log").c_str(), O_WRONLY | O_CREAT, 0644);
  std::vector<std::string> args = {"python3", RADEVODAD_SOURCE_DIR "/tests/send/imap_servers.py", kind_,
                                   (dir_ / "server").string(), cache};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the result is checked, so the destructor closes it even when the spawn failed.
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    failure_ = "python3 could not be started";
    return;
  }
  pid_ = pid;
  // One JSON line when the server answers (the first run also fetches its packages).
  std::string line;
  // Read byte by byte up to the newline, because the script goes on running and its output need
  // not end. The pipe is closed afterwards, so the script has no reader for anything it prints
  // later.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto doc = nlohmann::json::parse(line, nullptr, false);
  // A reply such as {"skip": "reason"} sets skipped_ and puts the reason in failure_. Any other
  // answer without "imaps", an empty line included, is a plain failure that quotes the line.
  if (!doc.is_object() || doc.contains("skip") || !doc.contains("imaps")) {
    skipped_ = doc.is_object() && doc.contains("skip");
    failure_ = name() + " cannot run here: " + (skipped_ ? doc["skip"].get<std::string>() : line);
    int status;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
    // The script has been ended and collected, so running() is false and stop() only removes the
    // folder.
    pid_ = -1;
    return;
  }
  imaps_port_ = doc["imaps"];
  imap_port_ = doc["imap"];
  cert_ = doc["cert"].get<std::string>();
}

PackagedServer::~PackagedServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the script ends its server when its input closes
  // Sends SIGTERM as well, waits for the script to exit and only then removes dir_, with
  // script.log in it.
  stop();
}

}  // namespace mailtest
