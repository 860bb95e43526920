// Sessions, the log and its views, retention, polling, selections and exports.
#include "core/manager.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "core/manager_internal.h"
#include "core/session.h"
#include "fakes.h"

namespace tw::core {
namespace {

// Each test gets its own FakeFactory and a Manager built from it. `fake` is declared before `m`
// because members are initialized in declaration order, and `m`'s initializer calls `fake.make()`.
class ManagerTest : public ::testing::Test {
 protected:
  testing::FakeFactory fake;
  Manager m{fake.make()};

  // The empty default Config lets tests see the defaults the manager fills in. Each successful
  // call takes the next number, so ids depend on how many sessions the test created before.
  std::string create(Config c = {}) {
    auto id = m.CreateSession(std::move(c));
    EXPECT_TRUE(id.ok()) << id.message();
    return *id;
  }
  // Records bytes as the receive path or the write path would.
  void record(const std::string& id, std::string_view dir, std::string_view bytes) {
    // This bypasses any transport and writes straight into the session's log under its `mu`, the
    // lock the real paths hold around `record`. The ASSERT only returns from this helper, not from
    // the test.
    auto s = ManagerInternal::get(m, id);
    ASSERT_TRUE(s.ok());
    tw::MutexLock lk((*s)->mu);
    (*s)->record(dir, bytes);
  }
  // A plain SessionSnapshot carries the whole log, so RecordsFull is true and Records holds every
  // retained record.
  SessionSnapshot full(const std::string& id) {
    auto s = m.SessionSnapshot(id);
    EXPECT_TRUE(s.ok());
    return *s;
  }
};

// These are 64 lowercase hex characters, the only shape the protocol preference accepts. The cases
// below refuse uppercase, 63 characters, and one field without the other.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// Ids come from a counter as "session-N", and Name falls back to the id. A fresh log starts at
// revision 1 with OldestSequence 1 even though no record exists yet.
TEST_F(ManagerTest, CreateAppliesDefaultsAndNumbersSessions) {
  std::string id = create();
  EXPECT_EQ(id, "session-1");
  Config c = *m.SessionConfig(id);
  EXPECT_EQ(c.Kind, "serial");
  EXPECT_EQ(c.Baud, 115200);
  EXPECT_EQ(c.DataBits, 8);
  EXPECT_EQ(c.StopBits, "1");
  EXPECT_EQ(c.Parity, "none");
  EXPECT_EQ(c.Name, "session-1");
  SessionSnapshot s = full(id);
  EXPECT_EQ(s.RecordsRevision, 1u);
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.Generation, 0u);
  EXPECT_EQ(s.OldestSequence, 1u);
  EXPECT_TRUE(s.RecordsFull);
  EXPECT_EQ(create(), "session-2");
}

TEST_F(ManagerTest, CreateAndUpdateValidation) {
  struct Case {
    Config config;
    std::string createError;  // empty: accepted
  };
  auto cfg = [](std::string kind, std::string protocol, std::string cand, std::string hash) {
    Config c;
    c.Kind = std::move(kind);
    c.Protocol = std::move(protocol);
    c.ProtocolCandidateID = std::move(cand);
    c.ProtocolReviewedHash = std::move(hash);
    return c;
  };
  const std::string pref =
      "protocol preference requires both lowercase64hex candidateID and reviewedHash, or both "
      "empty";
  // Kind matching is case-sensitive, so "Serial" is refused. "zolva" is accepted on loopback but
  // refused on sim-at. Accepted cases create sessions too, which is why later ids are not
  // "session-1".
  std::vector<Case> cases = {
      {cfg("usb", "", "", ""), "unsupported connection kind"},
      {cfg("Serial", "", "", ""), "unsupported connection kind"},
      {cfg("loopback", "zolva", "", ""), ""},
      {cfg("sim-at", "zolva", "", ""), "ZOLVA requires serial/BLE connection"},
      {cfg("serial", "modbus", "", ""), "unsupported protocol binding"},
      {cfg("serial", "", kHexA, kHexB), ""},
      {cfg("serial", "", kHexA, ""), pref},
      {cfg("serial", "", std::string(64, 'A'), kHexB), pref},
      {cfg("serial", "", kHexA.substr(1), kHexB), pref},
  };
  for (const auto& c : cases) {
    auto id = m.CreateSession(c.config);
    if (c.createError.empty()) {
      EXPECT_TRUE(id.ok()) << c.config.Kind << " " << id.message();
    } else {
      ASSERT_FALSE(id.ok()) << c.config.Kind;
      EXPECT_EQ(id.message(), c.createError);
    }
  }

  std::string id = create(cfg("loopback", "", kHexA, kHexB));
  // Config{} has an empty Kind. UpdateSession applies no defaults and refuses with its own
  // wording, which differs from CreateSession's "unsupported connection kind".
  EXPECT_EQ(m.UpdateSession(id, Config{}).message(), "unsupported kind");
  Config next = cfg("serial", "", kHexB, kHexA);
  next.Name = "renamed";
  ASSERT_TRUE(m.UpdateSession(id, next).ok());
  Config now = *m.SessionConfig(id);
  EXPECT_EQ(now.Name, "renamed");
  EXPECT_EQ(now.Kind, "serial");
  // The preference fields only change through the protocol workflow.
  EXPECT_EQ(now.ProtocolCandidateID, kHexA);
  EXPECT_EQ(now.ProtocolReviewedHash, kHexB);
  // Baud is 0 because `next` was built by `cfg` from a bare Config, and only CreateSession filled
  // in the 115200 default.
  EXPECT_EQ(now.Baud, 0) << "UpdateSession stores what it is given";

  // A connected session refuses configuration edits, even when the new config is identical.
  std::string lb = create(cfg("loopback", "", "", ""));
  ASSERT_TRUE(m.Connect(lb).ok());
  EXPECT_EQ(m.UpdateSession(lb, cfg("loopback", "", "", "")).message(),
            "disconnect before editing configuration");
}

// Unknown ids are refused by every call. After Shutdown, creating and connecting are refused, but
// existing sessions remain listed.
TEST_F(ManagerTest, UnknownSessionAndShutdown) {
  EXPECT_EQ(m.Clear("session-9").message(), "session not found");
  EXPECT_EQ(m.Connect("session-9").message(), "session not found");
  EXPECT_EQ(m.Remove("session-9").message(), "session not found");
  EXPECT_EQ(m.SessionSnapshot("nope").message(), "session not found");
  std::string id = create();
  m.Shutdown();
  auto refused = m.CreateSession({});
  EXPECT_EQ(refused.message(), "manager shut down");
  EXPECT_EQ(m.Connect(id).message(), "manager shut down");
  EXPECT_EQ(m.Snapshot().Sessions.size(), 1u) << "sessions stay after shutdown";
  m.Shutdown();  // twice is harmless
}

// Sessions are ordered by raw id bytes, not by number. "session-1" is a prefix of "session-10", so
// it comes first, and "session-10" precedes "session-2" because '1' < '2'.
TEST_F(ManagerTest, SnapshotOrdersByIdBytes) {
  for (int i = 0; i < 10; i++) create();
  auto snap = m.Snapshot();
  ASSERT_EQ(snap.Sessions.size(), 10u);
  EXPECT_EQ(snap.Sessions[0].ID, "session-1");
  EXPECT_EQ(snap.Sessions[1].ID, "session-10");
  EXPECT_EQ(snap.Sessions[2].ID, "session-2");
  ASSERT_TRUE(m.Remove("session-10").ok());
  EXPECT_EQ(m.Snapshot().Sessions.size(), 9u);
}

// Records hold at most 4096 bytes, so 10000 bytes become 4096 + 4096 + 1808 in sequences 1 to 3.
// RX counts bytes, not records.
TEST_F(ManagerTest, LargeChunkSplitsAt4096) {
  std::string id = create();
  record(id, "rx", std::string(10000, 'x'));
  auto s = full(id);
  ASSERT_EQ(s.Records.size(), 3u);
  EXPECT_EQ(s.Records[0].PayloadSize(), 4096u);
  EXPECT_EQ(s.Records[1].PayloadSize(), 4096u);
  EXPECT_EQ(s.Records[2].PayloadSize(), 1808u);
  EXPECT_EQ(s.Records[0].Sequence, 1u);
  EXPECT_EQ(s.Records[2].Sequence, 3u);
  EXPECT_EQ(s.RX, 10000u);
  EXPECT_EQ(s.TX, 0u);
  record(id, "tx", "");
  EXPECT_EQ(full(id).Records.size(), 4u) << "an empty chunk still makes one record";
}

// The count cap is 2000 records. The 2001st record drops sequence 1, so OldestSequence becomes 2
// while CapturedSequence reaches 2001.
TEST_F(ManagerTest, RetentionByCountAndBytes) {
  std::string id = create();
  for (int i = 0; i < 2001; i++) record(id, "rx", "a");
  auto s = full(id);
  EXPECT_EQ(s.Records.size(), 2000u);
  EXPECT_EQ(s.Dropped, 1u);
  EXPECT_EQ(s.OldestSequence, 2u);
  EXPECT_EQ(s.CapturedSequence, 2001u);

  std::string big = create();
  // The byte cap is 2 MiB: 512 × 4096 = 2097152 bytes fit, and the 513th full record pushes out
  // the first.
  for (int i = 0; i < 513; i++) record(big, "rx", std::string(4096, 'b'));
  auto b = full(big);
  EXPECT_EQ(b.Records.size(), 512u) << "2 MiB holds exactly 512 full records";
  EXPECT_EQ(b.Dropped, 1u);
  EXPECT_EQ(b.RX, 513u * 4096u) << "counters count dropped bytes too";
}

// Text decoding keeps an incomplete UTF-8 tail per direction. The first rx chunk shows only "A"
// and holds two euro bytes. The tx chunk's lone continuation byte becomes a replacement, and the
// next rx chunk completes the held bytes into the euro sign.
TEST_F(ManagerTest, TextViewsAndCarryOver) {
  std::string id = create();
  const std::string euro = "\xE2\x82\xAC";  // U+20AC
  record(id, "rx", "A" + euro.substr(0, 2));
  record(id, "tx", euro.substr(2));  // the other direction does not join
  record(id, "rx", euro.substr(2) + "B");
  // Two invalid bytes give one replacement in Text. In ASCII each byte above 0x7F becomes a dot,
  // and Hex is uppercase with no separators.
  record(id, "rx", "\xFF\xFE");
  auto r = full(id).Records;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Text, "A");
  EXPECT_EQ(r[1].Text, "\xEF\xBF\xBD");
  EXPECT_EQ(r[2].Text, euro + "B");
  EXPECT_EQ(r[3].Text, "\xEF\xBF\xBD") << "one replacement per invalid run";
  EXPECT_EQ(r[3].ASCII, "..");
  EXPECT_EQ(r[3].Hex, "FFFE");
  EXPECT_EQ(r[0].Direction, "rx");
  EXPECT_EQ(r[1].Direction, "tx");

  // The GBK view carries a cut-off lead byte the same way. rx keeps D6 and shows "a". The tx D0
  // shows nothing and is held for tx only. The next rx chunk joins its D0 to the held D6.
  std::string gbk = create();
  record(gbk, "rx", "a\xD6");  // a GBK lead byte cut off
  record(gbk, "tx", "\xD0");
  record(gbk, "rx", "\xD0\x41");
  r = full(gbk).Records;
  EXPECT_EQ(r[0].GBK, "a");
  EXPECT_EQ(r[1].GBK, "") << "a lone lead byte waits for the next tx chunk";
  EXPECT_EQ(r[2].GBK,
            "\xE4\xB8\xAD"
            "A")
      << "D6 D0 is U+4E2D";

  // CR, LF, 0x01 and 0x7F are all at or below 0x7F, so none of them turns into a dot.
  std::string ctl = "a\r\n\x01\x7f";
  record(id, "rx", ctl);
  EXPECT_EQ(full(id).Records.back().ASCII, ctl) << "control bytes pass through the ASCII view";
}

// A LogCursor is {last seen sequence, revision}. {5,1} matches the latest state, so the reply is
// incremental and empty. The cursor for session-99 is ignored, and only existing sessions are
// returned.
TEST_F(ManagerTest, PollingByCursor) {
  std::string id = create();
  for (int i = 0; i < 5; i++) record(id, "rx", "x");
  std::map<std::string, LogCursor> cur = {{id, {5, 1}}, {"session-99", {1, 1}}};
  auto s = m.SnapshotSince(cur);
  ASSERT_EQ(s.Sessions.size(), 1u);
  EXPECT_FALSE(s.Sessions[0].RecordsFull);
  EXPECT_TRUE(s.Sessions[0].Records.empty());

  // A cursor at sequence 3 gets only records after it, here sequences 4 and 5.
  cur[id] = {3, 1};
  s = m.SnapshotSince(cur);
  ASSERT_EQ(s.Sessions[0].Records.size(), 2u);
  EXPECT_EQ(s.Sessions[0].Records[0].Sequence, 4u);

  // Clear raises the revision to 2 and empties the log. The next record still gets sequence 6, so
  // a revision-1 cursor falls back to a full reply.
  ASSERT_TRUE(m.Clear(id).ok());
  record(id, "rx", "y");
  cur[id] = {5, 1};
  s = m.SnapshotSince(cur);
  EXPECT_TRUE(s.Sessions[0].RecordsFull) << "a cursor of an old revision gets everything";
  EXPECT_EQ(s.Sessions[0].RecordsRevision, 2u);
  ASSERT_EQ(s.Sessions[0].Records.size(), 1u);
  EXPECT_EQ(s.Sessions[0].Records[0].Sequence, 6u) << "Clear keeps the sequence";
  EXPECT_EQ(s.Sessions[0].Dropped, 0u);
  EXPECT_EQ(s.Sessions[0].RX, 6u) << "Clear keeps the counters";

  // SnapshotAfter takes only a sequence with no revision, so it stays incremental across the
  // Clear. A session missing from SnapshotSince's map gets the full log.
  auto after = m.SnapshotAfter({{id, 5}});
  EXPECT_FALSE(after.Sessions[0].RecordsFull);
  EXPECT_EQ(after.Sessions[0].Records.size(), 1u);
  EXPECT_TRUE(m.SnapshotSince({}).Sessions[0].RecordsFull);

  // ResetCounters zeroes RX/TX but leaves the retained records untouched.
  ASSERT_TRUE(m.ResetCounters(id).ok());
  auto reset = full(id);
  EXPECT_EQ(reset.RX, 0u);
  EXPECT_EQ(reset.Records.size(), 1u);
}

// A LogRecordKey reads as {generation, sequence}. Sequence 0 is invalid, and a key with generation
// 1 matches no record captured in generation 0.
TEST_F(ManagerTest, SelectionsDeleteAndExport) {
  std::string id = create();
  for (int i = 0; i < 4; i++) record(id, "rx", std::string(1, static_cast<char>('a' + i)));
  auto sel = [&](uint64_t gen, std::vector<LogRecordKey> keys) {
    return LogSelection{id, gen, std::move(keys)};
  };
  struct Case {
    LogSelection selection;
    std::string error;
  };
  // The checks run in this order: selection generation, count between 1 and 2000, non-zero and
  // unique keys, then retention. Delete and export refuse with the same text.
  std::vector<Case> cases = {
      {sel(1, {{0, 1}}), "session generation changed; select records again"},
      {sel(0, {}), "select between 1 and 2000 retained original records"},
      {sel(0, std::vector<LogRecordKey>(2001, {0, 1})),
       "select between 1 and 2000 retained original records"},
      {sel(0, {{0, 0}}), "invalid or duplicate original record key"},
      {sel(0, {{0, 2}, {0, 2}}), "invalid or duplicate original record key"},
      {sel(0, {{0, 2}, {0, 9}}),
       "selected original records are no longer retained; select records again"},
      {sel(0, {{1, 2}}), "selected original records are no longer retained; select records again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.DeleteLogRecords(c.selection).message(), c.error);
    EXPECT_EQ(m.ExportLogRecords(c.selection).message(), c.error);
  }
  EXPECT_EQ(full(id).RecordsRevision, 1u) << "refusals change nothing";

  // Keys given as 3 then 1 are exported in sequence order 1, 3. Time is copied from the snapshot
  // because it is capture time.
  auto exported = m.ExportLogRecords(sel(0, {{0, 3}, {0, 1}}));
  ASSERT_TRUE(exported.ok());
  auto r = full(id).Records;
  std::string want =
      "{\n  \"version\": 1,\n  \"sessionID\": \"session-1\",\n  \"generation\": 0,\n"
      "  \"recordsRevision\": 1,\n  \"records\": [\n    {\n      \"sequence\": 1,\n"
      "      \"generation\": 0,\n      \"time\": \"" +
      r[0].Time +
      "\",\n"
      "      \"direction\": \"rx\",\n      \"hex\": \"61\",\n      \"text\": \"a\",\n"
      "      \"gbk\": \"a\",\n      \"ascii\": \"a\"\n    },\n    {\n"
      "      \"sequence\": 3,\n      \"generation\": 0,\n      \"time\": \"" +
      r[2].Time +
      "\",\n      \"direction\": \"rx\",\n      \"hex\": \"63\",\n"
      "      \"text\": \"c\",\n      \"gbk\": \"c\",\n      \"ascii\": \"c\"\n    }\n"
      "  ]\n}";
  EXPECT_EQ(*exported, want);

  // Deleting sequences 2 and 4 raises the revision to 2 and leaves 1 and 3. Selecting 2 again then
  // reads as no longer retained.
  auto after = m.DeleteLogRecords(sel(0, {{0, 2}, {0, 4}}));
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(after->RecordsRevision, 2u);
  ASSERT_EQ(after->Records.size(), 2u);
  EXPECT_EQ(after->Records[1].Sequence, 3u);
  EXPECT_EQ(m.DeleteLogRecords(sel(0, {{0, 2}})).message(),
            "selected original records are no longer retained; select records again");

  // Retention makes old selections stale; a new connection makes every selection stale.
  for (int i = 0; i < 2000; i++) record(id, "rx", "z");
  // Sequences 1 and 3 plus 2000 new records make 2002, so the count cap drops 1 and 3.
  EXPECT_EQ(m.ExportLogRecords(sel(0, {{0, 3}})).message(),
            "selected original records are no longer retained; select records again");
  // Connect moves the session past generation 0, so a selection made for generation 0 is refused
  // before its keys are looked at.
  std::string lb = create(Config{.Kind = "loopback"});
  ASSERT_TRUE(m.Connect(lb).ok());
  EXPECT_EQ(m.DeleteLogRecords(LogSelection{lb, 0, {{0, 1}}}).message(),
            "session generation changed; select records again");
}

TEST_F(ManagerTest, ExportLogIsTheIndentedFullSnapshot) {
  std::string id = create(Config{.Name = "<a&b>", .Kind = "loopback"});
  auto text = m.ExportLog(id);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"name\": \"\\u003ca\\u0026b\\u003e\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"records\": []"), std::string::npos) << "always a list";
  EXPECT_EQ(text->find("protocolCandidateID"), std::string::npos) << "left out when empty";
  EXPECT_EQ(text->rfind("{\n  \"recordsRevision\": 1,\n  \"capturedSequence\": 0,\n"
                        "  \"recordsFull\": true,\n  \"oldestSequence\": 1,\n",
                        0),
            0u)
      << *text;
}

// With the revision at its maximum, Clear and DeleteLogRecords refuse instead of wrapping, and the
// one record stays.
TEST_F(ManagerTest, RevisionExhausted) {
  std::string id = create();
  record(id, "rx", "a");
  {
    // The lock is released when the block ends, before the manager calls below.
    auto s = *ManagerInternal::get(m, id);
    tw::MutexLock lk(s->mu);
    s->log.set_revision_for_test(std::numeric_limits<uint64_t>::max());
  }
  EXPECT_EQ(m.Clear(id).message(), "log revision exhausted");
  EXPECT_EQ(m.DeleteLogRecords(LogSelection{id, 0, {{0, 1}}}).message(), "log revision exhausted");
  EXPECT_EQ(full(id).Records.size(), 1u);
}

}  // namespace
}  // namespace tw::core
