// A scriptable IMAP server on loopback that misbehaves on purpose at one step of the
// conversation: it trickles, stalls, sends an endless line, announces a huge literal,
// floods untagged lines or drops the connection. Plain text (the engine allows that on
// loopback only); every connection follows the same script.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mailtest {

enum class ImapStep { greeting, capability, login, list, create, examine, append };
enum class ImapFault { none, trickle, stall, endless_line, huge_literal, endless_untagged, drop };

const char* step_name(ImapStep step);
const char* fault_name(ImapFault fault);

class FakeImap {
 public:
  FakeImap(ImapStep at, ImapFault fault);
  ~FakeImap();
  FakeImap(const FakeImap&) = delete;
  FakeImap& operator=(const FakeImap&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  int appends() const { return appends_; }  // APPEND literals read in full

 private:
  void accept_loop();
  void serve(int fd);

  ImapStep at_;
  ImapFault fault_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, appends_{0};
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

}  // namespace mailtest
