// The call pool's lanes: a stuck device never holds up the way out or other sessions.
#include "app/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::app {
namespace {

namespace json = boost::json;

// "Send" blocks (a device that takes nothing) until released; everything else answers at
// once with its method name and arguments.
class StuckDevice : public Dispatcher {
 public:
  std::vector<std::string> Methods() const override { return {}; }
  CallResult Call(std::string_view method, const json::array& args) override {
    // The counter goes up before any branch, so the withdrawal test can show the dispatcher was
    // never entered.
    ++calls_;
    if (method == "Throw") throw std::runtime_error("kaboom");
    // Send stands for a session-lane call and ScanBLE for a general-lane call. Both hold their
    // thread until Release.
    if (method == "Send" || method == "ScanBLE") {
      std::unique_lock lock(mu_);
      // blocked_ is raised and announced before waiting, so WaitBlocked returns only once each
      // blocking call is really inside the device.
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --blocked_;
    }
    // The reply is a JSON string made of the method name, a space and the serialized arguments.
    // For example, Ports with [] gives "\"Ports []\"".
    CallResult r;
    r.json = "\"";
    r.json += method;
    r.json += " ";
    r.json += json::serialize(args);
    r.json += "\"";
    return r;
  }
  void WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_ >= n; });
  }
  int blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  void Release() {
    // released_ never goes back to false, so after a Release every later Send or ScanBLE returns
    // at once.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<int> calls_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

// Submits and returns a future of the reply.
std::future<CallResult> Submit(CallPool& pool, std::string method, json::array args,
                               CancelToken withdrawn = CancelToken()) {
  // std::promise is move-only, so holding it through a shared_ptr keeps the reply lambda copyable.
  auto promise = std::make_shared<std::promise<CallResult>>();
  std::future<CallResult> f = promise->get_future();
  pool.Submit(
      std::move(method), std::move(args), [promise](CallResult r) { promise->set_value(r); },
      withdrawn);
  return f;
}

CallResult Get(std::future<CallResult>& f) {
  // The wait is bounded to 5 seconds, so a reply that never comes is recorded as a failure.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  return f.get();
}

TEST(CallPool, Lanes) {
  // Prompt methods are the ways out (snapshots, Disconnect, RemoveSession, StopJob). Send and
  // Connect are not among them.
  EXPECT_TRUE(CallPool::IsPromptMethod("Snapshot"));
  EXPECT_TRUE(CallPool::IsPromptMethod("SnapshotSince"));
  EXPECT_TRUE(CallPool::IsPromptMethod("Disconnect"));
  EXPECT_TRUE(CallPool::IsPromptMethod("RemoveSession"));
  EXPECT_TRUE(CallPool::IsPromptMethod("StopJob"));
  EXPECT_FALSE(CallPool::IsPromptMethod("Send"));
  EXPECT_FALSE(CallPool::IsPromptMethod("Connect"));

  json::array id{"session-1"};
  // The key comes from a string first argument or an object's sessionID member. Prompt methods,
  // CreateDemo, CreateSession and Ports get "" whatever their arguments.
  EXPECT_EQ(CallPool::SessionKey("Send", id), "session-1");
  EXPECT_EQ(CallPool::SessionKey("Connect", id), "session-1");
  EXPECT_EQ(CallPool::SessionKey("Disconnect", id), "");  // prompt
  EXPECT_EQ(CallPool::SessionKey("CreateDemo", json::array{"at"}), "");
  EXPECT_EQ(CallPool::SessionKey("CreateSession", json::array{json::object{{"kind", "x"}}}), "");
  EXPECT_EQ(CallPool::SessionKey("SendProtocolCommand",
                                 json::array{json::object{{"sessionID", "session-2"}}}),
            "session-2");
  EXPECT_EQ(CallPool::SessionKey("Ports", json::array{}), "");
}

TEST(CallPool, StuckSessionLeavesTheWayOutAndOtherSessionsFree) {
  StuckDevice device;
  CallPoolOptions options;
  options.per_session = 4;
  CallPool pool(device, options);
  std::vector<std::future<CallResult>> stuck;
  // There are 70 Sends to one session with per_session 4. Four enter the device and block, and the
  // other 70 - 4 = 66 are refused.
  for (int i = 0; i < 70; ++i) stuck.push_back(Submit(pool, "Send", {"session-1", i}));
  device.WaitBlocked(4);

  // Beyond the limit: refused at once, with the reason.
  int refused = 0;
  for (auto& f : stuck) {
    // Only refused calls are ready at once. get() leaves those futures invalid, which is why the
    // later loop checks valid().
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    CallResult r = f.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, CallPool::BusyText("session-1", 4));
    ++refused;
  }
  EXPECT_EQ(refused, 66);
  EXPECT_EQ(device.blocked(), 4);

  // The way out and other sessions still answer.
  for (const char* m : {"Snapshot", "SnapshotSince", "Disconnect", "RemoveSession", "StopJob"}) {
    auto f = Submit(pool, m, {"session-1"});
    CallResult r = Get(f);
    EXPECT_TRUE(r.ok) << m;
  }
  // A different session has its own slots, and Ports, with no session key, goes to the general
  // lane.
  auto other = Submit(pool, "Clear", {"session-2"});
  EXPECT_TRUE(Get(other).ok);
  auto general = Submit(pool, "Ports", {});
  EXPECT_EQ(Get(general).json, "\"Ports []\"");

  device.Release();
  int answered = 0;
  for (auto& f : stuck)
    if (f.valid() && Get(f).ok) ++answered;
  EXPECT_EQ(answered, 4);
  // The session's slots are free again.
  auto again = Submit(pool, "Send", {"session-1", "again"});
  EXPECT_TRUE(Get(again).ok);
}

TEST(CallPool, WaitingGeneralCallsRunInOrderAsThreadsFree) {
  StuckDevice device;
  CallPoolOptions options;
  options.general_threads = 2;
  CallPool pool(device, options);
  auto a = Submit(pool, "ScanBLE", {1});
  auto b = Submit(pool, "ScanBLE", {2});
  device.WaitBlocked(2);
  auto c = Submit(pool, "Ports", {});
  // Both general threads are held by ScanBLE, so Ports waits. InFlight counts the two running
  // calls plus the one waiting, making 3.
  EXPECT_EQ(c.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(pool.InFlight(), 3u);
  // Prompt calls have their own threads.
  auto snap = Submit(pool, "Snapshot", {});
  EXPECT_TRUE(Get(snap).ok);
  device.Release();
  EXPECT_TRUE(Get(a).ok);
  EXPECT_TRUE(Get(b).ok);
  EXPECT_EQ(Get(c).json, "\"Ports []\"");
}

TEST(CallPool, QueueLimit) {
  StuckDevice device;
  CallPoolOptions options;
  options.general_threads = 1;
  options.max_waiting = 2;
  CallPool pool(device, options);
  auto a = Submit(pool, "ScanBLE", {});
  device.WaitBlocked(1);
  // One thread is held and max_waiting is 2, so b and c queue. d is refused before Submit returns.
  auto b = Submit(pool, "Ports", {});
  auto c = Submit(pool, "Ports", {});
  auto d = Submit(pool, "Ports", {});
  ASSERT_EQ(d.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(d.get().error, CallPool::kQueueFullText);
  device.Release();
  EXPECT_TRUE(Get(b).ok);
  EXPECT_TRUE(Get(c).ok);
}

TEST(CallPool, WithdrawnCallsNeverReachTheDispatcher) {
  StuckDevice device;
  CallPoolOptions options;
  options.general_threads = 1;
  CallPool pool(device, options);
  CancelSource gone = WithCancel(CancelToken());
  gone.cancel();
  // The token was cancelled before submission, so even a prompt call is refused and calls_ stays
  // 0.
  auto at_once = Submit(pool, "Snapshot", {}, gone.token);
  CallResult r = Get(at_once);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, CallPool::kWithdrawnText);
  EXPECT_EQ(device.calls_.load(), 0);

  // Withdrawn while it waits for a thread.
  auto blocker = Submit(pool, "ScanBLE", {});
  device.WaitBlocked(1);
  CancelSource client = WithCancel(CancelToken());
  auto waiting = Submit(pool, "Ports", {}, client.token);
  // The call is cancelled while queued. When the thread frees, the call is dropped, and calls_
  // ends at 1, the blocker alone.
  client.cancel();
  device.Release();
  EXPECT_TRUE(Get(blocker).ok);
  EXPECT_EQ(Get(waiting).error, CallPool::kWithdrawnText);
  EXPECT_EQ(device.calls_.load(), 1);
}

TEST(CallPool, ExceptionsBecomeErrors) {
  StuckDevice device;
  CallPool pool(device);
  auto f = Submit(pool, "Throw", {});
  CallResult r = Get(f);
  EXPECT_FALSE(r.ok);
  // An exception thrown by the dispatcher becomes the text "internal error: " followed by its
  // what().
  EXPECT_EQ(r.error, "internal error: kaboom");
}

TEST(CallPool, ShutdownWaitsForRunningCallsAndDropsWaitingOnes) {
  StuckDevice device;
  CallPoolOptions options;
  options.general_threads = 1;
  CallPool pool(device, options);
  auto running = Submit(pool, "ScanBLE", {});
  device.WaitBlocked(1);
  auto waiting = Submit(pool, "Ports", {});
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    pool.Shutdown();
    done = true;
  });
  // Shutdown fails the waiting call at once. It keeps blocking until the running ScanBLE returns,
  // which the 50 ms check shows.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get().error, CallPool::kShutdownText);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  device.Release();
  stopper.join();
  EXPECT_TRUE(Get(running).ok);
  auto late = Submit(pool, "Snapshot", {});
  // After Shutdown every submission, prompt ones included, gets kShutdownText.
  EXPECT_EQ(Get(late).error, CallPool::kShutdownText);
}

TEST(CallPool, IdleThreadsEnd) {
  StuckDevice device;
  CallPoolOptions options;
  // Threads idle longer than 20 ms end. The 60 ms pauses let them end between rounds, and later
  // rounds still succeed.
  options.idle_exit = std::chrono::milliseconds(20);
  CallPool pool(device, options);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<CallResult>> fs;
    for (int i = 0; i < 8; ++i) fs.push_back(Submit(pool, "Snapshot", {}));
    for (auto& f : fs) EXPECT_TRUE(Get(f).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(pool.InFlight(), 0u);
}

}  // namespace
}  // namespace tw::app
