/*
 * Runs RunStdio on a background thread, writing newline-delimited requests into one pipe and
 * reading response lines from another. The tests cover line limits, recovery from garbage,
 * concurrent calls, cancellation and shutdown. The wait tool blocks until its token fires or
 * release_ is set, and counts itself in running_ so tests can wait for it to start. The big tool
 * answers with a long run of one character taken from its arguments. Start must come before Send
 * or Line.
 */
#include "mcp/stdio.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace tw::mcp {
namespace {

namespace json = boost::json;

// Runs RunStdio over two pipes with a server whose tools the tests control.
class StdioTest : public ::testing::Test {
 protected:
  StdioTest() : server_({"s", "1"}, "") {
    // With SIGPIPE ignored, writing to a pipe nobody reads returns an error instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    // "wait" runs until its token fires or the test releases it.
    server_.AddTool(Tool{"wait", "", "{}", {}, [this](const CancelToken& t, std::string_view) {
                           running_++;
                           // The 5 ms waits let the loop notice release_, which does not fire the
                           // token.
                           while (!t.Cancelled() && !release_.load())
                             t.WaitFor(std::chrono::milliseconds(5));
                           running_--;
                           // The cancelled text lets tests tell a cancelled call from a released
                           // one.
                           std::string text = t.Cancelled() ? t.Err().message() : "released";
                           return ToolReply(ToolResult{{text}, "", false});
                         }});
    // "big" answers with a large text, to check that concurrent lines never interleave.
    server_.AddTool(
        Tool{"big", "", "{}", {}, [](const CancelToken&, std::string_view raw) {
               // With arguments of the form {"c":"d"}, the third byte from the end is the letter,
               // so the text is 300000 copies of d.
               return ToolReply(ToolResult{{std::string(300000, raw[raw.size() - 3])}, "", false});
             }});
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(out_), 0);
  }
  ~StdioTest() override {
    // Closing the write end gives RunStdio end of input, so the wait can return. The other pipe
    // ends are closed only after the run has stopped.
    if (in_[1] >= 0) close(in_[1]);
    if (run_.valid()) run_.wait();
    close(in_[0]);
    close(out_[0]);
    close(out_[1]);
  }

  // A fresh source per run lets source_.cancel() stop only this run. The lambda copies the
  // options.
  void Start(StdioOptions o = {}) {
    source_ = WithCancel(CancelToken());
    run_ = std::async(std::launch::async,
                      [this, o] { return RunStdio(server_, in_[0], out_[1], source_.token, o); });
  }
  void Send(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      // write may take only part of the text when the pipe is full, so the loop resumes where it
      // stopped.
      ssize_t n = write(in_[1], text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    close(in_[1]);
    // Setting -1 keeps the destructor from closing the descriptor again.
    in_[1] = -1;
  }
  // The next response line, parsed; null after 10 s without one.
  json::value Line() {
    for (;;) {
      // Bytes after the first newline stay buffered for the next call, since one read may hold
      // several responses or part of one.
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{out_[0], POLLIN, 0};
      // A timeout or poll failure returns null, so a missing reply fails an assertion instead of
      // hanging.
      if (poll(&p, 1, 10000) <= 0) return nullptr;
      char buf[65536];
      ssize_t n = read(out_[0], buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  static std::string Call(int id, std::string_view tool, std::string_view args = "{}") {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + std::string(tool) +
           "\",\"arguments\":" + std::string(args) + "}}\n";
  }
  static std::string Ping(int id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}\n";
  }
  static std::string Text(const json::value& v) {
    return std::string(v.at("result").at("content").at(0).at("text").as_string());
  }

  Server server_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  CancelSource source_;
  std::future<Status> run_;
  std::string buffered_;
  std::atomic<int> running_{0};
  std::atomic<bool> release_{false};
};

TEST_F(StdioTest, OverlongLineIsAnsweredAndSkipped) {
  StdioOptions o;
  o.maxLine = 100;
  Start(o);
  // Sent in pieces, so the limit is hit before the line ends.
  Send(std::string(80, 'x'));
  Send(std::string(80, 'y'));
  // The error comes once the limit is crossed, before the newline arrives, and its id is null
  // because no id could be read.
  json::value e = Line();
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e.at("error").at("code").as_int64(), -32600);
  EXPECT_TRUE(e.at("id").is_null());
  // The rest of the overlong line is dropped up to its newline, so the ping after it is the next
  // message answered.
  Send(std::string(500, 'z') + "\n" + Ping(2));
  json::value p = Line();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.at("id").as_int64(), 2);
  // A line of exactly the limit is read.
  std::string ping = Ping(3);
  // ping.size() - 1 leaves out the newline. For a 40-byte ping, 60 spaces make the line exactly
  // 100 bytes.
  ping.insert(0, 100 - (ping.size() - 1), ' ');
  Send(ping);
  EXPECT_EQ(Line().at("id").as_int64(), 3);
  CloseInput();
  EXPECT_TRUE(run_.get().ok());
}

TEST_F(StdioTest, GarbageInputGetsErrorsNotACrash) {
  Start();
  // The explicit length of 5 keeps the embedded NUL byte, which a C string would stop at.
  Send(std::string("\x00\xff{\"\n", 5));
  EXPECT_EQ(Line().at("error").at("code").as_int64(), -32700);
  Send("\n  \r\n");  // blank lines are skipped
  Send("[]\n");
  EXPECT_EQ(Line().at("error").at("code").as_int64(), -32600);
  Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n");
  EXPECT_EQ(Line().at("error").at("message").as_string(), "unknown tool \"nope\"");
  Send(Ping(9));
  EXPECT_EQ(Line().at("id").as_int64(), 9);
  CloseInput();
  EXPECT_TRUE(run_.get().ok());
}

TEST_F(StdioTest, ToolCallsRunBesideOtherRequestsAndCanBeCancelled) {
  Start();
  Send(Call(1, "wait"));
  Send(Ping(2));
  json::value ping = Line();
  EXPECT_EQ(ping.at("id").as_int64(), 2);  // answered while the call runs
  // requestId 1 names the running call, so its token fires and it ends with the token's error
  // text.
  Send(
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"reason\":\"x\","
      "\"requestId\":1}}\n");
  json::value call = Line();
  ASSERT_TRUE(call.is_object());
  EXPECT_EQ(call.at("id").as_int64(), 1);
  EXPECT_EQ(Text(call), "context canceled");
  CloseInput();
  EXPECT_TRUE(run_.get().ok());
}

TEST_F(StdioTest, EndOfInputLetsRunningCallsFinish) {
  Start();
  Send(Call(1, "wait"));
  while (running_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CloseInput();
  EXPECT_EQ(run_.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release_ = true;
  json::value call = Line();
  ASSERT_TRUE(call.is_object());
  EXPECT_EQ(Text(call), "released");
  EXPECT_TRUE(run_.get().ok());
}

TEST_F(StdioTest, TokenEndsTheRunAndCancelsCalls) {
  Start();
  Send(Call(1, "wait"));
  while (running_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancelling the run's token also cancels the call, so running_ is zero and the call's answer is
  // already in the pipe when get returns.
  source_.cancel();
  Status st = run_.get();
  EXPECT_EQ(st.message(), "context canceled");
  EXPECT_EQ(running_.load(), 0);
  EXPECT_EQ(Text(Line()), "context canceled");
}

TEST_F(StdioTest, ConcurrentResponsesAreWholeLines) {
  Start();
  std::string batch;
  for (int i = 0; i < 12; i++)
    batch += Call(i, "big", "{\"c\":\"" + std::string(1, 'a' + i) + "\"}");
  Send(batch);
  std::set<int64_t> ids;
  for (int i = 0; i < 12; i++) {
    json::value v = Line();
    ASSERT_TRUE(v.is_object());
    int64_t id = v.at("id").as_int64();
    ids.insert(id);
    // Each text must consist only of its own id's letter, which would fail if two large responses
    // were interleaved.
    EXPECT_TRUE(Text(v) == std::string(300000, static_cast<char>('a' + id))) << id;
  }
  EXPECT_EQ(ids.size(), 12u);
  CloseInput();
  EXPECT_TRUE(run_.get().ok());
}

TEST_F(StdioTest, TokenEndsTheRunWhileTheClientReadsNothing) {
  Start();
  // Answers far beyond what the pipe holds, and a ping answered by the reader itself.
  std::string batch;
  // Twenty answers of 300000 bytes are far more than the pipe holds, so writers block because the
  // test never reads.
  for (int i = 0; i < 20; i++) batch += Call(i, "big", "{\"c\":\"x\"}");
  Send(batch);
  Send(Ping(99));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writers are stuck
  source_.cancel();
  // Before the fix the run stayed in write() for as long as nobody read.
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The run reports the token's error, not a write failure.
  EXPECT_EQ(run_.get().message(), "context canceled");
}

}  // namespace
}  // namespace tw::mcp
