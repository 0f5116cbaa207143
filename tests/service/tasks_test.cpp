// The service's I/O tasks on plain pipes, and the pure steps they take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "engine/service_tasks.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "service/support.h"

namespace {

using namespace std::chrono_literals;
using engine::MadeRequest;
using engine::QueuedRequest;
using platform::UniqueFd;
using service_test::eventually;
using service_test::run;
using service_test::StderrCapture;

// Runs during static initialisation, ahead of the test bodies. Some tests close a pipe's read end
// and expect the write to fail with "Broken pipe"; under the default action of SIGPIPE that write
// would end the whole test process instead. The comma expression gives the call a value, so that
// it can stand as an initialiser.
[[maybe_unused]] const bool kNoSigpipe = (platform::ignore_sigpipe(), true);

// Owns both ends of a pipe. Close-on-exec keeps a child process from inheriting a copy of the
// write end, which would hold back the end of file. The constructor uses EXPECT because gtest's
// ASSERT macros return from the function, which a constructor does not allow.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Keeps the queued half and drops the response receiver, so it suits requests whose answer no test
// reads.
QueuedRequest req(const std::string& id, uint8_t priority, const std::string& command = "work") {
  return engine::make_request({id, command, engine::json::object(), priority}, {}).queued;
}

std::vector<std::string> ids(const std::vector<QueuedRequest>& batch) {
  std::vector<std::string> out;
  for (const auto& q : batch) out.push_back(q.request.id);
  return out;
}

TEST(WriterBatch, TwentyFiveQueuedGoOutAsTenTenFive) {
  std::deque<QueuedRequest> queue;
  for (int i = 0; i < 25; ++i) queue.push_back(req("r" + std::to_string(i), 10));
  std::vector<std::string> order;
  std::vector<size_t> sizes;
  // Ends only because take_batch removes from the queue what it returns.
  while (!queue.empty()) {
    auto batch = engine::take_batch(queue);
    sizes.push_back(batch.size());
    for (auto& id : ids(batch)) order.push_back(id);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  for (int i = 0; i < 25; ++i) EXPECT_EQ(order[i], "r" + std::to_string(i));  // arrival order kept
}

TEST(WriterBatch, HigherPriorityFirstAndLeftoversAheadOfNewcomers) {
  std::deque<QueuedRequest> queue;
  for (int i = 0; i < 12; ++i) queue.push_back(req("ping_" + std::to_string(i), 10, "ping"));
  queue.push_back(req("exit", 255, "exit"));
  queue.push_back(req("low", 0));
  // Fourteen requests wait here. The batch of ten takes exit (255) and then ping_0 to ping_8,
  // although exit arrived after all twelve pings.
  auto first = engine::take_batch(queue);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0].request.id, "exit");
  EXPECT_EQ(first[1].request.id, "ping_0");
  EXPECT_EQ(first[9].request.id, "ping_8");
  // Left: ping_9..ping_11, low; a newer ping of the same priority comes after them.
  queue.push_back(req("ping_new", 10, "ping"));
  // "low" has waited longer than ping_new but has priority 0 against 10, so arrival order decides
  // only between equal priorities.
  EXPECT_EQ(ids(engine::take_batch(queue)),
            (std::vector<std::string>{"ping_9", "ping_10", "ping_11", "ping_new", "low"}));
}

TEST(Heartbeat, ThresholdAndElapsedText) {
  EXPECT_TRUE(engine::healthy_after(0s));
  EXPECT_TRUE(engine::healthy_after(29999ms));
  // The limit itself is already unhealthy: one nanosecond less than 30 s passes, exactly 30 s does
  // not.
  EXPECT_TRUE(engine::healthy_after(30s - 1ns));
  EXPECT_FALSE(engine::healthy_after(30s));
  EXPECT_FALSE(engine::healthy_after(31s));
  // The fraction loses its trailing zeros and goes down to nanoseconds: 31002300 us is 31 s and
  // 2300 us, hence "31.0023s". With no fraction left the point goes too.
  const std::pair<std::chrono::nanoseconds, const char*> texts[] = {
      {30s, "30s"}, {31002300us, "31.0023s"}, {30s + 1ns, "30.000000001s"},
      {45s + 500ms, "45.5s"}, {0s, "0s"}, {123456789012345ns, "123456.789012345s"}};
  for (auto [d, t] : texts) EXPECT_EQ(engine::format_elapsed(d), t);
}

TEST(Ping, IdIsNanosecondsSinceTheEpoch) {
  platform::ManualClock clock;
  // The id comes from the wall clock, while enqueued_at comes from the monotonic one, so the two
  // are checked against different readings of the same ManualClock.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789)));
  MadeRequest ping = engine::make_ping(clock);
  EXPECT_EQ(ping.queued.request.id, "ping_1700000000123456789");
  EXPECT_EQ(ping.queued.request.command, "ping");
  EXPECT_EQ(ping.queued.priority, 10);
  EXPECT_EQ(*engine::serialize_service_request(ping.queued.request),
            R"({"id":"ping_1700000000123456789","command":"ping","params":{},"priority":10})");
  EXPECT_EQ(ping.queued.enqueued_at, clock.monotonic_now());

  // Five seconds before the epoch would be a negative count; the id falls back to 0 instead of
  // carrying a minus sign.
  clock.set_wall(std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(engine::make_ping(clock).queued.request.id, "ping_0");

  MadeRequest exit = engine::make_exit({});
  EXPECT_EQ(*engine::serialize_service_request(exit.queued.request),
            R"({"id":"exit","command":"exit","params":{},"priority":255})");
  EXPECT_EQ(exit.queued.priority, 255);
}

// The writer on a pipe of the test's own.
struct Writer {
  Pipe pipe;
  engine::RequestChannel::Sender tx;
  // Shared with the coroutine, so that a test can look into the table of waiters while the writer
  // runs. Take its mutex first.
  std::shared_ptr<engine::PendingResponses> pending = std::make_shared<engine::PendingResponses>();
  std::shared_ptr<engine::StopSignal> stop = std::make_shared<engine::StopSignal>();
  std::future<void> done;

  // One call of make() yields both channel ends, and they belong in two members; delegating gives
  // the pair a name from which each half can be moved.
  Writer() : Writer(engine::RequestChannel::make()) {}
  explicit Writer(std::pair<engine::RequestChannel::Sender, engine::RequestChannel::Receiver> ch)
      : tx(std::move(ch.first)), rx_(std::move(ch.second)) {}
  // Call it at most once: the write end and the receiver are moved into the coroutine. What a test
  // sends before this call waits in the channel, so the writer finds it all together.
  void start(std::chrono::nanoseconds tick = 10ms) {
    done = asio::co_spawn(asio::make_strand(core::runtime()),
                          engine::write_service_requests(std::move(pipe.write), std::move(rx_),
                                                         pending, stop, tick),
                          asio::use_future);
  }
  // Waits for the coroutine to end, so that it does not run on into the next test. The future is
  // not valid if start() was never called, or if the test has already called get() itself.
  ~Writer() {
    stop->stop();
    if (done.valid()) done.get();
  }

 private:
  engine::RequestChannel::Receiver rx_;
};

// Reads through a duplicate, because the LineReader owns the descriptor it is given and the pipe's
// own end must stay open. A read error or the end of the stream stops it early, so the result can
// be shorter than `n` and callers compare its size.
std::vector<std::string> read_lines(int fd, size_t n) {
  platform::LineReader reader{UniqueFd(dup(fd))};
  std::vector<std::string> out;
  while (out.size() < n) {
    auto line = reader.next_line();
    if (!line.ok() || !*line) break;
    out.push_back(**line);
  }
  return out;
}

TEST(RequestWriter, ExitQueuedBehindTwelvePingsIsWrittenFirst) {
  Writer w;
  // All thirteen requests are sent before start(); otherwise the first pings could be written
  // before exit was even queued.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.tx.send(req("ping_" + std::to_string(i), 10, "ping")));
  MadeRequest exit = engine::make_exit({});
  ASSERT_TRUE(w.tx.send(std::move(exit.queued)));
  w.start();
  auto lines = read_lines(w.pipe.read.get(), 13);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], R"({"id":"exit","command":"exit","params":{},"priority":255})");
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(lines[i + 1], "{\"id\":\"ping_" + std::to_string(i) + "\",\"command\":\"ping\",\"params\":{},\"priority\":10}");
  // The exit request waits for its answer; pings are never registered.
  auto guard = run(w.pending->mutex.lock());
  // The writer is still running on the runtime, so the table is read under its mutex, held by
  // `guard` to the end of the test.
  ASSERT_EQ(w.pending->waiters.size(), 1u);
  EXPECT_EQ(w.pending->waiters.count("exit"), 1u);
}

TEST(RequestWriter, ASecondRequestWithTheSameIdTakesOverTheWaitingPlace) {
  Writer w;
  MadeRequest first = engine::make_request({"same", "work", engine::json::object(), 1}, {});
  MadeRequest second = engine::make_request({"same", "work", engine::json{{"n", 2}}, 1}, {});
  ASSERT_TRUE(w.tx.send(std::move(first.queued)));
  ASSERT_TRUE(w.tx.send(std::move(second.queued)));
  w.start();
  // Two lines on the pipe show that the writer has got as far as the second request, so the table
  // can be examined now.
  EXPECT_EQ(read_lines(w.pipe.read.get(), 2).size(), 2u);
  // The second request replaced the first one's sender in the table. With its sender gone the
  // first channel ends, and receive() gives nullopt instead of waiting for ever.
  EXPECT_EQ(run(first.response.receive()), std::nullopt);  // no answer will come
  {
    auto guard = run(w.pending->mutex.lock());
    auto it = w.pending->waiters.find("same");
    ASSERT_NE(it, w.pending->waiters.end());
    // Plays the stdout reader's part: answers through the stored sender and removes the entry. The
    // text must come out of the second receiver, which shows whose sender is in the table.
    it->second.send(engine::json("for the second"));
    w.pending->waiters.erase(it);
  }
  auto got = run(second.response.receive());
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), "for the second");
}

TEST(RequestWriter, AClosedReaderGivesWriteErrorsAndTheWaiterItsText) {
  // Declared before the Writer and so destroyed after it: the coroutine has ended by the time
  // standard error is put back.
  StderrCapture err;
  Writer w;
  w.pipe.read.reset();
  MadeRequest work = engine::make_request({"job", "work", engine::json::object(), 1}, {});
  auto answer = asio::co_spawn(core::runtime(), work.response.receive(), asio::use_future);
  ASSERT_TRUE(w.tx.send(req("ping_1", 10, "ping")));
  ASSERT_TRUE(w.tx.send(std::move(work.queued)));
  w.start();
  auto got = answer.get();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), "Failed to send request: Broken pipe");
  ASSERT_TRUE(err.wait_for("Failed to write request: Broken pipe\n"));
  // One message for the ping and one for the job. wait_for returns at the first, so the second has
  // to be polled for.
  EXPECT_TRUE(eventually([&] { return err.count("Failed to write request: Broken pipe\n") == 2; }));
  // The writer goes on taking requests after failures.
  ASSERT_TRUE(w.tx.send(req("ping_2", 10, "ping")));
  EXPECT_TRUE(eventually([&] { return err.count("Failed to write request: Broken pipe\n") == 3; }));
  // After a failed body the line feed is not attempted, so a broken pipe gives one message per
  // request and not two.
  EXPECT_EQ(err.count("Failed to write newline"), 0u);
}

TEST(RequestWriter, ARequestThatCannotBeWrittenAsJsonIsReportedToItsWaiter) {
  StderrCapture err;
  Writer w;
  // The byte 0xff cannot occur in UTF-8, so the request cannot be turned into JSON text. Its
  // priority 1 puts it ahead of "after" with 0.
  MadeRequest bad = engine::make_request({"bad\xff", "work", engine::json::object(), 1}, {});
  auto answer = asio::co_spawn(core::runtime(), bad.response.receive(), asio::use_future);
  ASSERT_TRUE(w.tx.send(std::move(bad.queued)));
  ASSERT_TRUE(w.tx.send(req("after", 0)));
  w.start();
  auto got = answer.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().rfind("Failed to serialize request: ", 0), 0u) << got->error();
  EXPECT_TRUE(err.wait_for("Failed to serialize request: "));
  // "after" is the first line on the pipe: nothing of the failed request was written, not even an
  // empty line.
  EXPECT_EQ(read_lines(w.pipe.read.get(), 1),
            (std::vector<std::string>{R"({"id":"after","command":"work","params":{},"priority":0})"}));
}

TEST(RequestWriter, NothingIsWrittenOnceStopped) {
  StderrCapture err;
  Writer w;
  // With no reader, an attempt to write leaves a message on standard error, so silence there later
  // shows that nothing was attempted.
  w.pipe.read.reset();
  w.start(1ms);
  ASSERT_TRUE(w.tx.send(req("ping_1", 10, "ping")));
  ASSERT_TRUE(err.wait_for("Failed to write request"));
  w.stop->stop();
  // Waits until the coroutine has really ended; without it a last message could still arrive after
  // `before` is taken. It also leaves the future invalid, so the destructor does not call get()
  // again.
  w.done.get();
  const std::string before = err.text();
  EXPECT_FALSE(w.tx.send(req("ping_2", 10, "ping")));  // the writer took its receiver along
  // Thirty ticks of 1 ms, enough for a writer that was still running to show itself.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(err.text(), before);
}

// The stdout reader on a pipe of the test's own.
struct Reader {
  Pipe pipe;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<engine::PendingResponses> pending = std::make_shared<engine::PendingResponses>();
  std::shared_ptr<engine::LastHeartbeat> hb = std::make_shared<engine::LastHeartbeat>(clock);
  std::future<void> done;
  // The coroutine starts at once, so it must come after the members it uses. No destructor waits
  // for it: a test that needs its end resets pipe.write and calls done.get().
  Reader() {
    done = asio::co_spawn(asio::make_strand(core::runtime()),
                          engine::read_service_stdout(std::move(pipe.read), pending, hb), asio::use_future);
  }
  void write(const std::string& text) { ASSERT_TRUE(platform::write_all(pipe.write.get(), text).ok()); }
  engine::MonoTime heartbeat() {
    auto g = run(hb->mutex.lock());
    return hb->at;
  }
  // Registers a waiter as the writer would for a sent request; call it before writing the answer's
  // line. `rx` is a structured binding, which is not moved from implicitly on return, hence the
  // std::move.
  engine::ResponseChannel::Receiver wait_for(const std::string& id) {
    auto [tx, rx] = engine::ResponseChannel::make();
    auto g = run(pending->mutex.lock());
    pending->waiters.insert_or_assign(id, std::move(tx));
    return std::move(rx);
  }
};

TEST(StdoutReader, AnswersReachTheirWaitersAndSignsOfLifeMoveTheHeartbeat) {
  StderrCapture err;
  Reader r;
  const auto start = r.heartbeat();
  auto ok = r.wait_for("a");
  auto failed = r.wait_for("b");
  auto unknown = r.wait_for("c");
  auto first = r.wait_for("first");
  r.clock->advance(1s);
  // The first line is the banner even when it is an answer.
  r.write(R"({"id":"first","success":true,"data":1})" "\n");
  // Ends in CR LF, and the carriage return must not spoil the parsing.
  r.write(R"({"id":"a","success":true,"data":{"n":[1,2]}})" "\r\n");
  auto got = run(ok.receive());
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), (engine::json{{"n", {1, 2}}}));
  EXPECT_EQ(r.heartbeat(), start + 1s);

  r.write(R"({"id":"b","success":false,"data":null,"error":"it broke"})" "\n");
  // The array form gives the fields by position: id, success, data, error. A failure with a null
  // error becomes "Unknown error".
  r.write(R"(["c",false,null,null])" "\n");
  EXPECT_EQ(run(failed.receive())->error(), "it broke");
  EXPECT_EQ(run(unknown.receive())->error(), "Unknown error");

  // Not answers: the banner's twin, progress, a sign of life, and a stray byte.
  r.clock->advance(1s);
  r.write("PROGRESS:1:2:x\n");
  r.write("bad \xff byte\n");
  // The invalid byte is logged as U+FFFD (EF BF BD). Lines are handled in order, so once this text
  // is there the progress line before it is done too.
  ASSERT_TRUE(err.wait_for("Backend response: bad \xEF\xBF\xBD byte\n"));
  EXPECT_EQ(r.heartbeat(), start + 1s);  // neither moves it
  r.write(R"(status {"Status":"OK"} here)" "\n");
  ASSERT_TRUE(err.wait_for("Ping response received, service is healthy\n"));
  EXPECT_EQ(r.heartbeat(), start + 2s);
  // An answer that holds the marker is handled once, as an answer.
  r.clock->advance(1s);
  // Nobody waits for ping_9, yet its answer still moves the heartbeat, to start + 3s.
  r.write(R"({"id":"ping_9","success":true,"data":{"Status":"OK"}})" "\n");
  r.pipe.write.reset();
  r.done.get();
  EXPECT_EQ(r.heartbeat(), start + 3s);

  const std::string text = err.text();
  EXPECT_NE(text.find("Backend service started: {\"id\":\"first\",\"success\":true,\"data\":1}\n"), std::string::npos);
  EXPECT_EQ(text.find("Backend response: {\"id\":\"first\""), std::string::npos);
  EXPECT_NE(text.find("Backend response: PROGRESS:1:2:x\nProgress: PROGRESS:1:2:x\n"), std::string::npos);
  // The one message comes from the "status" line; the ping_9 answer holds the same marker but adds
  // none.
  EXPECT_EQ(err.count("Ping response received"), 1u);
  EXPECT_TRUE(text.ends_with("Backend service stdout reader ended\n")) << text;
  // The banner reached nobody: its waiter is still there, and learns nothing more.
  auto g = run(r.pending->mutex.lock());
  EXPECT_EQ(r.pending->waiters.count("first"), 1u);
}

TEST(StdoutReader, EmptyStreamWritesOnlyTheEnd) {
  StderrCapture err;
  Reader r;
  r.pipe.write.reset();
  r.done.get();
  EXPECT_EQ(err.text(), "Backend service stdout reader ended\n");
}

TEST(StdoutReader, LinesLongerThanTheBufferStayWhole) {
  StderrCapture err;
  Reader r;
  auto waiter = r.wait_for("long");
  // Longer than three buffers and not a multiple of one, so the line has to be put together from
  // several reads and ends inside a buffer.
  const std::string big(3 * engine::kLineBufferSize + 17, 'x');
  r.write("banner\n{\"id\":\"long\",\"success\":true,\"data\":\"" + big + "\"}");  // no final line feed
  // The last line has no line feed, so it is complete only at the end of the stream; waiting for
  // the answer before closing this end would hang.
  r.pipe.write.reset();
  auto got = run(waiter.receive());
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), big);
  r.done.get();
}

}  // namespace
