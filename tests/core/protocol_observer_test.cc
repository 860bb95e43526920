// The passive observer on sessions: enabling and its refusals, queue overflow pausing it until
// a reset, halting on a generation change, state reads, history clearing and encode previews.
#include <future>

#include "core/manager_internal.h"
#include "core/passive_observer.h"
#include "core/session.h"
#include "protocol_fixture.h"

namespace tw::core::testing {
namespace {

// Refusals come first so that the later successful enablings start from a clean observer.
TEST_F(ProtocolTest, EnableRefusals) {
  const std::string loop = open("loopback");
  // Config.Protocol names a legacy protocol, which must be detached before a package can be
  // enabled.
  const std::string zolva = open("loopback", "zolva");
  Config c;
  c.Kind = "loopback";
  // A session that exists but was never connected.
  const std::string idle = *m.CreateSession(c);
  const uint64_t g = generation(loop);
  struct Case {
    std::string id;
    uint64_t generation;
    std::string error;
  } cases[] = {
      {loop, 0, "session generation changed; review again"},
      {loop, g + 1, "session generation changed; review again"},
      {idle, 0, "session generation changed; review again"},
      {zolva, generation(zolva), "detach legacy protocol first"},
  };
  // Every refusal row must fail with exactly its text.
  for (const auto& c : cases) {
    auto st = m.EnableProtocol(c.id, candidate, binary, c.generation);
    ASSERT_FALSE(st.ok()) << c.id << " " << c.generation;
    EXPECT_EQ(st.message(), c.error);
  }
  // A session that was connected once and then disconnected is not connected any more.
  ASSERT_TRUE(m.Connect(idle).ok());
  // After connect and disconnect, generation(idle) is current, so the refusal below is about the
  // connection, not the generation.
  ASSERT_TRUE(m.Disconnect(idle).ok());
  auto st = m.EnableProtocol(idle, candidate, binary, generation(idle));
  EXPECT_EQ(st.message(), "connect before explicit passive activation");
  // A null package is refused even with the right generation.
  EXPECT_EQ(m.EnableProtocol(loop, candidate, nullptr, g).message(),
            "compiled package and nonzero generation required");

  core::ProtocolState first = enable(loop);
  EXPECT_EQ(first.Status, "observing");
  // The instance ID is a 32-character string.
  EXPECT_EQ(first.InstanceID.size(), 32u);
  // The state carries protocol::Hash of the compiled package.
  EXPECT_EQ(first.PackageHash, protocol::Hash(*binary));
  // Enabling again while observing is refused even with the same package; disabling comes first.
  EXPECT_EQ(m.EnableProtocol(loop, candidate, binary, g).message(),
            "disable current observer before switching; pending outcomes will become UNKNOWN");
  auto disabled = m.DisableProtocol(loop, g);
  ASSERT_TRUE(disabled.ok()) << disabled.message();
  EXPECT_EQ(disabled->Status, "disabled");
  // Disabling keeps the instance ID; only the next enabling replaces it.
  EXPECT_EQ(disabled->InstanceID, first.InstanceID);
  core::ProtocolState second = enable(loop);
  EXPECT_EQ(second.Status, "observing");
  EXPECT_NE(second.InstanceID, first.InstanceID);
}

// Without an observer the state still reports the legacy setting and an idle loop, and serialises
// history as an empty array.
TEST_F(ProtocolTest, StateWithoutObserver) {
  const std::string id = open("loopback", "zolva");
  core::ProtocolState st = state(id);
  EXPECT_EQ(st.Status, "disabled");
  EXPECT_EQ(st.LegacyProtocol, "zolva");
  EXPECT_EQ(st.Loop.Status, "idle");
  EXPECT_EQ(st.Message,
            "No protocol package active. Legacy settings are retained and never auto-send.");
  EXPECT_NE(ToJson(st).find("\"history\":[]"), std::string::npos);
  // An unknown session ID is an error, not an empty state.
  EXPECT_EQ(m.ProtocolState("nope").message(), "session not found");
}

// The engine is held busy (a command validator blocks under its lock) while the session logs
// more events than the queue holds: the observer pauses with the gap text, and only a reset
// brings back an observing instance.
TEST_F(ProtocolTest, QueueOverflowPausesUntilReset) {
  const std::string id = open("loopback");
  core::ProtocolState before = enable(id);
  // Reaches the session through ManagerInternal to drive the observer's stream directly.
  std::shared_ptr<PassiveProtocol> obs = (*ManagerInternal::get(m, id))->passive;

  // `entered` shows that the validator is running; `release` lets it return. The shared future is
  // what the validator waits on.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto busy = std::async(std::launch::async, [&] {
    // The validator blocks until released, keeping the engine busy while the sends below are
    // logged.
    return obs->stream->Command("TEMP", true, 0, {}, true, [&](std::string_view, int64_t) {
      entered.set_value();
      released.wait();
      return Status(Error("held by test"));
    });
  });
  // The sends must start only once the engine is held; otherwise the worker could drain the queue
  // between them.
  entered.get_future().wait();
  // Each raw send is four events: write begin, the echo, the TX record, write end.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(m.Send(id, SendRequest{"x", "text"}).ok());
  // Released only after all 20 sends, 80 events by the count above, so they pile up in the queue
  // while the engine is held.
  release.set_value();
  // Command returns the validator's error.
  EXPECT_EQ(busy.get().error.message(), "held by test");

  core::ProtocolState paused;
  ASSERT_TRUE(Eventually([&] {
    auto st = m.ProtocolState(id);
    if (st.ok()) paused = *st;
    return st.ok() && st->Status == "paused";
  }));
  EXPECT_TRUE(hasDiagnostic(paused.Report, "OBSERVATION_GAP",
                            "Observation queue dropped records; paused until explicit Reset; "
                            "pending UNKNOWN"));
  // A paused observer still counts as enabled.
  EXPECT_TRUE(paused.Enabled);
  // Still paused later: nothing but a reset resumes it.
  std::this_thread::sleep_for(120ms);
  // 120 ms later it is still paused, so the pause does not clear by itself.
  EXPECT_EQ(state(id).Status, "paused");
  auto cmd = request(paused);
  EXPECT_EQ(m.PreviewProtocolCommand(cmd).message(),
            "observer is paused or failed; explicitly reset before preview/preparation");

  // Reset must name the current generation; the next one is refused.
  EXPECT_EQ(m.ResetProtocol(id, before.Generation + 1).message(),
            "active package/generation required");
  // A reset builds a fresh instance with empty results and diagnostics, and keeps the candidate
  // ID.
  auto reset = m.ResetProtocol(id, before.Generation);
  ASSERT_TRUE(reset.ok()) << reset.message();
  EXPECT_EQ(reset->Status, "observing");
  EXPECT_NE(reset->InstanceID, before.InstanceID);
  EXPECT_TRUE(reset->Report.results.empty());
  EXPECT_TRUE(reset->Report.diagnostics.empty());
  EXPECT_EQ(reset->CandidateID, candidate);
}

TEST_F(ProtocolTest, DisconnectHaltsTheObserver) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  ASSERT_TRUE(m.Disconnect(id).ok());
  core::ProtocolState after = state(id);
  EXPECT_EQ(after.Status, "disabled");
  EXPECT_FALSE(after.Enabled);
  // After a disconnect the instance ID and the report's generation stay from the old connection,
  // while the session generation advances by one.
  EXPECT_EQ(after.InstanceID, st.InstanceID);
  EXPECT_EQ(after.ReportGeneration, st.Generation);
  EXPECT_EQ(after.Generation, st.Generation + 1);
  EXPECT_TRUE(hasDiagnostic(
      after.Report, "OBSERVATION_GAP",
      "Observer disabled or connection generation changed; pending outcomes UNKNOWN"));
  // A new connection needs a new enabling; the old generation is refused.
  ASSERT_TRUE(m.Connect(id).ok());
  // Reconnecting does not re-enable the observer.
  EXPECT_EQ(state(id).Status, "disabled");
  // Reset is refused even with the current generation, because no package is active.
  EXPECT_EQ(m.ResetProtocol(id, generation(id)).message(), "active package/generation required");
  // Disable with the old generation is refused.
  EXPECT_EQ(m.DisableProtocol(id, st.Generation).message(), "session generation changed");
  EXPECT_EQ(enable(id).Status, "observing");
}

TEST_F(ProtocolTest, ClearHistoryFiltersOnlyTheView) {
  const std::string id = open("sim-binary");
  // Without an observer only the empty instance ID matches.
  EXPECT_TRUE(m.ClearProtocolHistory(id, generation(id), "").ok());
  core::ProtocolState st = enable(id);
  // With an observer, the empty instance ID and a wrong generation are each refused.
  EXPECT_EQ(m.ClearProtocolHistory(id, st.Generation, "").message(),
            "history identity changed; refresh current connection");
  EXPECT_EQ(m.ClearProtocolHistory(id, st.Generation + 1, st.InstanceID).message(),
            "history identity changed; refresh current connection");

  // A send must report "sent", or the history checks below would count the wrong results.
  auto sendOne = [&] {
    auto r = m.SendProtocolCommand(previewed(request(st)));
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r->Status, "sent") << r->Message;
  };
  // True once exactly `results` results exist and none is pending.
  auto settled = [&](size_t results) {
    return Eventually([&] {
      auto v = m.ProtocolState(id);
      if (!v.ok() || v->Report.results.size() != results) return false;
      for (const auto& r : v->Report.results)
        if (r.outcome == "pending") return false;
      return true;
    });
  };
  sendOne();
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(state(id).History.size(), 1u);
  // Clearing empties the history view but keeps the report's results, and sets a nonzero
  // watermark.
  auto cleared = m.ClearProtocolHistory(id, st.Generation, st.InstanceID);
  ASSERT_TRUE(cleared.ok()) << cleared.message();
  EXPECT_TRUE(cleared->History.empty());
  EXPECT_EQ(cleared->Report.results.size(), 1u);
  EXPECT_GT(cleared->HistoryWatermark, 0u);
  sendOne();
  ASSERT_TRUE(settled(2));
  core::ProtocolState later = state(id);
  ASSERT_EQ(later.History.size(), 1u);
  // After the second send the history holds only the newer entry, which matches the second result.
  EXPECT_EQ(later.History[0].sequence, later.Report.results[1].sequence);
}

TEST_F(ProtocolTest, PreviewEncodeChecksIdentity) {
  const std::string id = open("loopback");
  core::ProtocolState st = enable(id);
  // A valid preview returns lowercase hex and no diagnostics.
  auto ok = m.PreviewProtocolEncode(id, "TEMP", 7, {}, st.PackageHash, st.Generation);
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->Hex.substr(0, 10), "a55a070100");
  EXPECT_TRUE(ok->Diagnostics.empty());
  // An unknown command is not an error: the call succeeds with empty hex and one diagnostic.
  auto unknown = m.PreviewProtocolEncode(id, "NOPE", 7, {}, st.PackageHash, st.Generation);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->Hex, "");
  EXPECT_EQ(unknown->Diagnostics.size(), 1u);
  // A foreign hash, generation 0 and the next generation are each refused with the same
  // invalidation text.
  const std::string other(64, 'a');
  for (auto [hash, gen] : {std::pair{other, st.Generation}, std::pair{st.PackageHash, uint64_t{0}},
                           std::pair{st.PackageHash, st.Generation + 1}})
    EXPECT_EQ(m.PreviewProtocolEncode(id, "TEMP", 7, {}, hash, gen).message(),
              "preview invalidated: generation or package changed");
  // Nothing was reserved or sent.
  EXPECT_TRUE(txRecords(id).empty());
}

TEST_F(ProtocolTest, ActiveCandidateListsEnabledSessions) {
  const std::string a = open("loopback");
  const std::string b = open("sim-binary");
  enable(a);
  core::ProtocolState sb = enable(b);
  // Both enabled sessions are listed under the candidate, and none under another candidate.
  EXPECT_EQ(m.ActiveProtocolCandidate(candidate).size(), 2u);
  EXPECT_TRUE(m.ActiveProtocolCandidate(std::string(64, 'd')).empty());
  // Disabling b leaves only a listed.
  ASSERT_TRUE(m.DisableProtocol(b, sb.Generation).ok());
  auto active = m.ActiveProtocolCandidate(candidate);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].SessionID, a);
}

}  // namespace
}  // namespace tw::core::testing
