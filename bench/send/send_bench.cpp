// Uploads a generated 10,000-message mailbox to a local Dovecot, Cyrus IMAP and Courier
// IMAP in one run: on each, once with a plain Python imaplib APPEND loop, once with
// tamloEngine.exe's send, and prints messages per second for both and their ratio (goal
// on Dovecot: the engine at least 3x); then the send again into the full folder.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mail_server.h"
#include "mbox_gen.h"

namespace fs = std::filesystem;
namespace td = radevodad::testdata;

namespace {

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}


double engine_send(const fs::path& dir, const std::string& port, const std::string& user, const fs::path& box,
                   std::string& reply) {
  const std::string request = "{\"command\":\"send\",\"email_service\":\"imap\",\"server\":\"localhost\",\"port\":\"" +
                              port + "\",\"use_ssl\":true,\"username\":\"" + user + "\",\"password\":\"pw-" + user +
                              "\",\"destination_folder\":\"Engine\",\"pst_file_path\":\"" + box.string() + "\"}";
  const fs::path request_file = dir / "request.json";
  if (FILE* f = std::fopen(request_file.c_str(), "w")) {
    std::fputs(request.c_str(), f);
    std::fclose(f);
  }
  const auto start = std::chrono::steady_clock::now();
  reply = run_capture(std::string(RADEVODAD_BIN_DIR "/tamloEngine.exe --json - < ") + request_file.string() +
                      " 2>/dev/null");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One server: the imaplib loop, the engine's send into an empty folder, and the same send
// again, when the folder holds every message (the cost of reading what it holds).
void bench(mailtest::ImapServer& server, const fs::path& dir, const fs::path& box, size_t count) {
  if (!server.running()) {
    std::printf("%s: not run here: %s\n\n", server.name().c_str(), server.failure().c_str());
    return;
  }
  const std::string port = std::to_string(server.imaps_port());
  const std::string cert = server.certificate().string();
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  const std::string py = run_capture("python3 " RADEVODAD_SOURCE_DIR "/bench/send/imaplib_append.py " + port + " " +
                                     cert + " user1 pw-user1 " + server.folder("Baseline") + " " + box.string());
  double py_seconds = 0;
  std::sscanf(py.c_str(), "%lf", &py_seconds);
  std::string reply, again_reply;
  const double engine_seconds = engine_send(dir, port, "user2", box, reply);
  const double again_seconds = engine_send(dir, port, "user2", box, again_reply);

  const double py_rate = py_seconds > 0 ? count / py_seconds : 0;
  const double engine_rate = count / engine_seconds;
  std::printf("%s, %zu messages\n", server.name().c_str(), count);
  std::printf("  imaplib APPEND loop: %.2f s, %.0f messages/s\n", py_seconds, py_rate);
  std::printf("  engine send:         %.2f s, %.0f messages/s (whole run: reading, TLS, sign-in)\n",
              engine_seconds, engine_rate);
  std::printf("  ratio: %.2fx\n", py_rate > 0 ? engine_rate / py_rate : 0.0);
  std::printf("  sent again, all in the folder: %.2f s (%.0f%% of the upload)\n", again_seconds,
              100.0 * again_seconds / engine_seconds);
  std::printf("  engine reply: %s", reply.substr(0, 160).c_str());
  std::printf("  again: %s\n", again_reply.substr(0, 160).c_str());
}


fs::path mailbox(const fs::path& dir, size_t count) {
  const fs::path box = dir / ("bench-" + std::to_string(count) + ".mbox");
  td::BulkOptions options;
  options.count = count;
  options.message_size = 4096;
  options.attachment_every = 20;
  td::write_bulk(box, options);
  return box;
}

}  // namespace

// send_bench [messages for Dovecot, 10000] [messages for Cyrus and Courier, 2000]: the
// last two store each message with fsync and take far longer.
int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const size_t packaged = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const fs::path dir = mailtest::make_temp_dir("send-bench");
  std::printf("messages about 4 KiB, every 20th with an attachment\n\n");
  {
    mailtest::Dovecot dovecot;
    bench(dovecot, dir, mailbox(dir, count), count);
  }
  const fs::path box = mailbox(dir, packaged);
  for (const char* kind : {"cyrus", "courier"}) {
    if (packaged == 0) break;
    mailtest::PackagedServer server(kind);
    bench(server, dir, box, packaged);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
