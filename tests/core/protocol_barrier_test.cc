// The command core's barrier: what may be queued between a command's barrier and its choice of
// sequence without a new attempt. The observer here runs without its 50 ms clock, so the test
// alone decides which events come in that window, and the worker is held on the engine's lock
// so they land there deterministically.
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/passive_observer.h"
#include "core/protocol_command.h"
#include "core/session.h"
#include "protocol_fixture.h"

namespace tw::core::testing {
namespace {

// Holds the engine's lock until released: a commit whose validator waits, then refuses, so
// nothing is reserved. The observer's worker blocks on its next engine call meanwhile.
class EngineHold {
 public:
  explicit EngineHold(protocol::Incremental& in) {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> inside = entered->get_future();
    std::shared_future<void> released = release_.get_future().share();
    done_ = std::async(std::launch::async, [&in, released, entered] {
      return in.Command("TEMP", true, 0, {}, true, [&](std::string_view, int64_t) {
        entered->set_value();
        released.wait();
        return Status(Error("held by test"));
      });
    });
    inside.wait();
  }
  ~EngineHold() { end(); }
  EngineHold(const EngineHold&) = delete;
  EngineHold& operator=(const EngineHold&) = delete;

  void end() {
    if (!done_.valid()) return;
    release_.set_value();
    EXPECT_EQ(done_.get().error.message(), "held by test");
  }

 private:
  std::promise<void> release_;
  std::future<protocol::CommandFrame> done_;
};

enum class Inject { kTick, kRecord };

struct Outcome {
  tw::Result<ProtocolCommandPrepared> result = Error("not run");
  int barriers = 0;  // barriers the command offered: one per attempt
};

// Runs one preview. Each time the command has offered its barrier, the next injection is
// queued behind it (a clock tick is exactly what the observer's clock offers), then the worker
// is let go. Ends when the command stops offering barriers.
Outcome PreviewWith(const std::vector<Inject>& injections) {
  std::vector<std::thread> threads;
  auto binary = ExamplePackage("binary.json");
  auto made = PassiveProtocol::New("s1", std::string(64, 'c'), binary, 7,
                                   [&](std::function<void()> fn) { threads.emplace_back(fn); });
  EXPECT_TRUE(made.ok()) << made.message();
  if (!made.ok()) return {};
  std::shared_ptr<PassiveProtocol> obs = *made;
  auto sp = std::make_shared<Session>();
  Session& s = *sp;
  s.id = "s1";

  ProtocolCommandRequest r;
  r.SessionID = "s1";
  r.Generation = 7;
  r.PackageHash = obs->packageHash();
  r.InstanceID = obs->instanceID;
  r.Command = "TEMP";
  r.SeqMode = "auto";
  r.Format = "hex";

  Outcome out;
  s.mu.lock();
  s.state = "connected";
  s.generation = 7;
  s.passive = obs;
  uint64_t seen = obs->ordinal;
  uint64_t record = 0;
  auto hold = std::make_unique<EngineHold>(*obs->stream);
  auto command = std::async(std::launch::async, [&] {
    tw::MutexLock w(s.write);
    return protocolCommandLocked(s, r, false, false, nullptr);
  });
  s.mu.unlock();
  for (Inject inject : injections) {
    // The command's next barrier; nothing else offers events. A command past its barrier
    // check holds mu in the engine call, blocked by the hold: try_lock keeps polling then.
    const bool offered = Eventually(
        [&] {
          if (!s.mu.try_lock()) return false;
          if (obs->ordinal > seen) return true;  // keep mu
          s.mu.unlock();
          return false;
        },
        500ms);
    if (!offered) break;
    out.barriers++;
    if (inject == Inject::kTick) {
      EXPECT_NE(obs->offerBarrier(), nullptr);
    } else {
      obs->enqueue(++record, false, "\x01");
    }
    auto after = obs->offerBarrier();  // closes once the injection is processed
    seen = obs->ordinal;
    // The barrier the command offered before the injection is processed now; the command
    // waits for mu to look at what changed. Hold the worker again before it does.
    hold->end();
    EXPECT_EQ(obs->waitBarrier(*after, 10s), PassiveProtocol::Waited::kClosed);
    hold = std::make_unique<EngineHold>(*obs->stream);
    s.mu.unlock();
  }
  hold->end();
  out.result = command.get();
  {
    tw::MutexLock lk(s.mu);
    if (obs->ordinal > seen) out.barriers++;  // an attempt the injections did not cover
  }
  obs->halt();
  obs->waitDone();
  for (auto& t : threads) t.join();
  return out;
}

TEST(CommandBarrierTest, ClockTicksAreNoChangeButRecordsAre) {
  using enum Inject;
  struct Case {
    const char* name;
    std::vector<Inject> injections;
    int barriers;
    const char* error;  // empty: the preview succeeds
  } cases[] = {
      // A tick behind the command's barrier in every attempt: the first attempt goes on.
      {"ticks", {kTick, kTick, kTick, kTick}, 1, ""},
      // A record behind the barrier is not fed yet: a second attempt, then a tick is harmless.
      {"record then tick", {kRecord, kTick, kTick, kTick}, 2, ""},
      // Records in every attempt: four attempts, then the retry text.
      {"records",
       {kRecord, kRecord, kRecord, kRecord},
       4,
       "observation changed while preparing; retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = PreviewWith(c.injections);
    EXPECT_EQ(o.barriers, c.barriers);
    if (*c.error) {
      EXPECT_EQ(o.result.message(), c.error);
    } else {
      ASSERT_TRUE(o.result.ok()) << o.result.message();
      EXPECT_EQ(o.result->Preview.Sequence, 0);
      EXPECT_EQ(o.result->Preview.Hex.substr(0, 4), "a55a");
    }
  }
}

}  // namespace
}  // namespace tw::core::testing
