// Protocol commands: lossless text, request refusals, preview tokens good for one commit,
// sending exactly the previewed bytes, and a TEMP command answered by the simulated device.
#include "core/protocol_command.h"

#include "base/hex.h"
#include "core/manager_internal.h"
#include "core/session.h"
#include "protocol_fixture.h"

namespace tw::core::testing {
namespace {

constexpr char kNotUtf8[] = "Bytes are not valid UTF-8; use HEX";
constexpr char kControl[] = "Binary/control bytes cannot be safely represented as TEXT; use HEX";

TEST(LosslessTextTest, Table) {
  struct Case {
    std::string hex;
    bool available;
    std::string reason;
  } cases[] = {
      {"41540d0a", true,
       "UTF-8 round trip is exact; CR/LF/TAB are preserved and no line ending is appended"},
      {"0941", true,
       "UTF-8 round trip is exact; CR/LF/TAB are preserved and no line ending is appended"},
      {"e6b8a9", true,
       "UTF-8 round trip is exact; CR/LF/TAB are preserved and no line ending is appended"},
      {"41c2a042", false, kControl},  // U+00A0 is a space but not printable
      {"410042", false, kControl},
      {"1b5b41", false, kControl},
      {"a55a00", false, kNotUtf8},
      {"c0af", false, kNotUtf8},
  };
  for (const auto& c : cases) {
    auto bytes = HexDecode(c.hex);
    ASSERT_TRUE(bytes.ok());
    LosslessText t = losslessText(*bytes);
    EXPECT_EQ(t.available, c.available) << c.hex;
    EXPECT_EQ(t.reason, c.reason) << c.hex;
    EXPECT_EQ(t.text, c.available ? *bytes : "") << c.hex;
  }
}

TEST(CommandProofTest, BindsEverythingThatMadeTheBytes) {
  ProtocolCommandRequest r;
  r.SessionID = "session-1";
  r.Generation = 3;
  r.PackageHash = std::string(64, 'a');
  r.InstanceID = std::string(32, 'b');
  r.Command = "TEMP";
  r.SeqMode = "auto";
  r.Format = "hex";
  const std::string base = commandProof("\x01\x02", 5, r);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(commandProof("\x01\x02", 5, r), base);
  EXPECT_NE(commandProof("\x01\x03", 5, r), base);
  EXPECT_NE(commandProof("\x01\x02", 6, r), base);
  ProtocolCommandRequest f = r;
  f.Format = "text";
  EXPECT_NE(commandProof("\x01\x02", 5, f), base);
  ProtocolCommandRequest a = r;
  a.Args["x"] = 0;
  EXPECT_NE(commandProof("\x01\x02", 5, a), base);
  // The request's own sequence and token play no part: the chosen sequence does.
  ProtocolCommandRequest s = r;
  s.Sequence = 99;
  s.PreviewToken = "t";
  EXPECT_EQ(commandProof("\x01\x02", 5, s), base);
}

// Every malformed or stale request is refused with its text and changes nothing: the preview
// made before still commits afterwards.
TEST_F(ProtocolTest, RequestRefusals) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  ProtocolCommandRequest good = previewed(request(st));
  auto mutate = [&](auto f) {
    ProtocolCommandRequest r = good;
    f(r);
    return r;
  };
  const char* stale = "command preview invalidated: session/generation/package/instance changed";
  struct Case {
    const char* name;
    ProtocolCommandRequest r;
    std::string error;
  } cases[] = {
      {"long token", mutate([](auto& r) { r.PreviewToken = std::string(129, 't'); }),
       "command request exceeds bounded field/argument limits"},
      {"long command", mutate([](auto& r) { r.Command = std::string(129, 'C'); }),
       "command request exceeds bounded field/argument limits"},
      {"17 arguments", mutate([](auto& r) {
         for (int i = 0; i < 17; i++) r.Args["a" + std::to_string(i)] = i;
       }),
       "command request exceeds bounded field/argument limits"},
      {"long key", mutate([](auto& r) { r.Args[std::string(129, 'k')] = 1; }),
       "argument key exceeds128bytes"},
      {"generation 0", mutate([](auto& r) { r.Generation = 0; }), stale},
      {"old generation", mutate([](auto& r) { r.Generation--; }), stale},
      {"package", mutate([](auto& r) { r.PackageHash = std::string(64, 'f'); }), stale},
      {"instance", mutate([](auto& r) { r.InstanceID = std::string(32, '0'); }), stale},
      {"seqMode", mutate([](auto& r) { r.SeqMode = "AUTO"; }), "seqMode must be auto or manual"},
      {"format", mutate([](auto& r) { r.Format = "bin"; }), "format must be hex or text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.SendProtocolCommand(c.r).message(), c.error) << c.name;
    EXPECT_EQ(m.PrepareProtocolCommand(c.r).message(), c.error) << c.name;
  }
  EXPECT_EQ(m.SendProtocolCommand(mutate([](auto& r) { r.SessionID = "x"; })).message(),
            "session not found");
  EXPECT_TRUE(txRecords(id).empty());
  // The refusals left the preview alone: it still commits, exactly once.
  auto sent = m.SendProtocolCommand(good);
  ASSERT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(sent->Status, "sent");
  EXPECT_EQ(txRecords(id).size(), 1u);
  // Engine refusals come back unchanged.
  EXPECT_EQ(m.PreviewProtocolCommand(mutate([](auto& r) {
               r.SeqMode = "manual";
               r.Sequence = 256;
             })).message(),
            "manual sequence outside range or already observed/pending/prepared");
}

TEST_F(ProtocolTest, SendWritesExactlyThePreviewedBytesOnce) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  ProtocolCommandPreview p;
  ProtocolCommandRequest r = previewed(request(st), &p);
  EXPECT_EQ(p.PreviewToken, st.InstanceID + ".1");
  EXPECT_EQ(p.Sequence, 0);
  EXPECT_EQ(p.Hex.size(), 14u);
  EXPECT_FALSE(p.TextAvailable);
  EXPECT_EQ(p.PreferredFormat, "hex");
  EXPECT_EQ(p.TextReason, kNotUtf8);
  // A second preview offers the same automatic sequence: previews reserve nothing.
  ProtocolCommandPreview again;
  r = previewed(request(st), &again);
  EXPECT_EQ(again.Hex, p.Hex);
  EXPECT_EQ(again.PreviewToken, st.InstanceID + ".2");

  auto sent = m.SendProtocolCommand(r);
  ASSERT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(sent->Status, "sent");
  EXPECT_EQ(sent->Message,
            "Transport accepted all bytes once; this is not a device acknowledgement");
  EXPECT_EQ(sent->RequestedBytes, 7);
  EXPECT_EQ(sent->WrittenBytes, 7);
  EXPECT_TRUE(sent->Attempted);
  EXPECT_EQ(sent->Preview.Hex, p.Hex);
  EXPECT_EQ(sent->Request.Format, "hex");
  EXPECT_EQ(sent->Request.Text, p.Hex);
  auto tx = txRecords(id);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0].Hex, HexUpper(*HexDecode(p.Hex)));

  // The token is spent.
  EXPECT_EQ(m.SendProtocolCommand(r).message(), kStalePreview);
  EXPECT_EQ(txRecords(id).size(), 1u);
  // The next preview moves past the reserved sequence.
  ProtocolCommandPreview next;
  previewed(request(st), &next);
  EXPECT_EQ(next.Sequence, 1);
}

TEST_F(ProtocolTest, OnlyTheLatestUnchangedPreviewCommits) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  ProtocolCommandRequest first = previewed(request(st));
  ProtocolCommandRequest second = previewed(request(st));
  EXPECT_EQ(m.SendProtocolCommand(first).message(), kStalePreview);
  // The same preview with another format no longer matches what was shown.
  ProtocolCommandRequest asText = second;
  asText.Format = "text";
  EXPECT_EQ(m.SendProtocolCommand(asText).message(), kStalePreview);
  // A manual sequence other than the automatic one shown.
  ProtocolCommandRequest manual = second;
  manual.SeqMode = "manual";
  manual.Sequence = 0;
  EXPECT_EQ(m.PrepareProtocolCommand(manual).message(), kStalePreview);
  EXPECT_TRUE(txRecords(id).empty());
  // A failed commit leaves the preview in place.
  auto prepared = m.PrepareProtocolCommand(second);
  ASSERT_TRUE(prepared.ok()) << prepared.message();
  EXPECT_EQ(prepared->Request.Format, "hex");
  EXPECT_EQ(prepared->Request.Encoding, "utf8");
  EXPECT_EQ(prepared->Request.LineEnding, "none");
  EXPECT_TRUE(txRecords(id).empty());
  // Prepared but not sent: its sequence stays reserved.
  ProtocolCommandPreview next;
  previewed(request(st), &next);
  EXPECT_EQ(next.Sequence, prepared->Preview.Sequence + 1);
}

TEST_F(ProtocolTest, TextFormatRefusedForBinaryBytes) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  ProtocolCommandPreview p;
  ProtocolCommandRequest r = previewed(request(st, "text"), &p);
  EXPECT_FALSE(p.TextAvailable);
  EXPECT_EQ(p.PreferredFormat, "hex");
  EXPECT_FALSE(p.PreviewToken.empty());
  EXPECT_EQ(m.SendProtocolCommand(r).message(), kNotUtf8);
  EXPECT_EQ(m.PrepareProtocolCommand(r).message(), kNotUtf8);
  EXPECT_TRUE(txRecords(id).empty());
}

// The write path's own checks for a protocol command, made after the commit and before any
// byte is written: each refusal is a "not_sent" result that keeps the sequence reserved.
TEST_F(ProtocolTest, WritePathRefusesAChangedInstanceOrABusySlot) {
  const std::string id = open("serial");
  core::ProtocolState st = enable(id);
  auto first = m.PrepareProtocolCommand(previewed(request(st)));
  ASSERT_TRUE(first.ok()) << first.message();
  auto second = m.PrepareProtocolCommand(previewed(request(st)));
  ASSERT_TRUE(second.ok()) << second.message();
  std::shared_ptr<Session> s = *ManagerInternal::get(m, id);
  auto sendPrepared = [&](const ProtocolCommandPrepared& p) {
    tw::MutexLock w(s->write);
    auto r = sendPreparedProtocolLocked(m, *s, 0, p);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : ProtocolCommandSendResult{};
  };

  // A scripted job took the slot after the commit (it waits before its only write).
  ASSERT_TRUE(m.StartJob(id, Job{{SendRequest{"41", "hex", "", "", 60000}}, 1, 0}).ok());
  ProtocolCommandSendResult busy = sendPrepared(*first);
  EXPECT_EQ(busy.Status, "not_sent");
  EXPECT_FALSE(busy.Attempted);
  EXPECT_EQ(busy.Message,
            "send loop/sequence started before write; protocol command was not sent; no automatic "
            "retry; sequence retained");
  ASSERT_TRUE(m.StopJob(id).ok());

  // The observer was disabled after the commit.
  ASSERT_TRUE(m.DisableProtocol(id, st.Generation).ok());
  ProtocolCommandSendResult changed = sendPrepared(*second);
  EXPECT_EQ(changed.Status, "not_sent");
  EXPECT_EQ(changed.Message,
            "protocol instance changed before write; no bytes written; no automatic retry; "
            "sequence retained");
  EXPECT_EQ(changed.RequestedBytes, 7);
  EXPECT_EQ(changed.WrittenBytes, 0);
  EXPECT_EQ(link->count(), 0u);
  EXPECT_TRUE(txRecords(id).empty());
}

// End to end through the manager: the simulated binary device answers TEMP and the observer
// correlates the reply into a success with its measurement.
TEST_F(ProtocolTest, TempOnTheSimulatedBinaryDevice) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id, patientBinary);
  auto sent = m.SendProtocolCommand(previewed(request(st)));
  ASSERT_TRUE(sent.ok()) << sent.message();
  ASSERT_EQ(sent->Status, "sent");
  core::ProtocolState done;
  ASSERT_TRUE(Eventually([&] {
    auto v = m.ProtocolState(id);
    if (v.ok()) done = *v;
    return v.ok() && v->History.size() == 1 && v->History[0].outcome != "pending";
  }));
  const protocol::Result& r = done.History[0];
  EXPECT_EQ(r.outcome, "success");
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.command, "TEMP");
  EXPECT_EQ(r.sequence, sent->Preview.Sequence);
  ASSERT_EQ(done.Report.metrics.size(), 1u);
  EXPECT_NEAR(done.Report.metrics[0].value, 23.1, 1e-9);
  EXPECT_EQ(done.Report.metrics[0].unit, "°C");
  EXPECT_EQ(done.Report.metrics[0].series, "temperature");
  EXPECT_EQ(done.Status, "observing");
  for (const auto& d : done.Report.diagnostics) ADD_FAILURE() << d.code << " " << d.message;
}

}  // namespace
}  // namespace tw::core::testing
