// Bound-method dispatch: argument decoding, results, errors and the fixed retired answers.
#include "app/app.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tw::app {
namespace {

// Each test gets its own App from NewApp, and the tests count on the first CreateSession in that
// App answering "session-1".
class AppTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> app = NewApp();

  // boost::json::parse followed by as_array throws if the text is not a JSON array. Every args
  // literal must therefore be bracketed, and a call with no arguments passes "[]".
  CallResult call(std::string_view method, std::string_view args) {
    boost::json::array a = boost::json::parse(args).as_array();
    return app->Call(method, a);
  }
};

TEST_F(AppTest, SessionRoundTripThroughJson) {
  // The config carries "unknownKey", and the call still succeeds, so unrecognised members in a
  // session config are accepted. The result json is the serialized answer, which is why the ID
  // comes back with its quotes.
  auto id = call("CreateSession", R"([{"kind":"loopback","name":"lb","unknownKey":1}])");
  ASSERT_TRUE(id.ok) << id.error;
  EXPECT_EQ(id.json, "\"session-1\"");
  EXPECT_TRUE(call("Connect", R"(["session-1"])").ok);
  // The hex text "4142" is two bytes. Send returns nothing, and an empty answer serializes as
  // "null".
  auto sent = call("Send", R"(["session-1", {"text":"4142","format":"hex"}])");
  EXPECT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.json, "null");

  // SnapshotSince takes a map from session ID to the sequence and recordsRevision the caller
  // already holds. Here the answer is a delta (recordsFull false) holding exactly one record, the
  // tx record written by the Send above.
  auto since = call("SnapshotSince", R"([{"session-1":{"sequence":1,"recordsRevision":1}}])");
  ASSERT_TRUE(since.ok);
  auto v = boost::json::parse(since.json);
  const auto& s = v.at("sessions").at(0);
  EXPECT_EQ(s.at("recordsFull").as_bool(), false);
  ASSERT_EQ(s.at("records").as_array().size(), 1u);
  EXPECT_EQ(s.at("records").at(0).at("direction").as_string(), "tx");
  // No baud was given when the session was created, so 115200 is the value the snapshot reports by
  // default.
  EXPECT_EQ(s.at("config").at("baud").as_int64(), 115200);

  // Records are named by generation and sequence, and the request also carries expectedGeneration.
  // A successful delete raises recordsRevision from 1 to 2.
  auto deleted = call(
      "DeleteLogRecords",
      R"([{"sessionID":"session-1","expectedGeneration":1,"keys":[{"generation":1,"sequence":1}]}])");
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_EQ(boost::json::parse(deleted.json).at("recordsRevision").as_int64(), 2);

  // The job's one instruction waits 1000 ms. StartJob only has to be accepted, and StopJob runs
  // straight after it.
  EXPECT_TRUE(
      call("StartJob", R"(["session-1", {"instructions":[{"text":"x","delayMS":1000}]}])").ok);
  EXPECT_TRUE(call("StopJob", R"(["session-1"])").ok);
  EXPECT_TRUE(call("Ports", "[]").ok);
  EXPECT_TRUE(call("Disconnect", R"(["session-1"])").ok);
  EXPECT_TRUE(call("RemoveSession", R"(["session-1"])").ok);
  // Once the session is removed, the whole Snapshot answer is compared byte for byte against an
  // empty session list.
  EXPECT_EQ(call("Snapshot", "[]").json, R"({"sessions":[]})");
}

// Each case pins the exact error text. From the cases: the argument count is checked before any
// decoding, and decode errors name the 1-based argument and the member that failed.
TEST_F(AppTest, CallErrors) {
  struct Case {
    std::string method, args, error;
  };
  // Both 1e400 and a 20-digit integer are rejected as "expected integer", just like a string, and
  // -1 fails the unsigned range check. For Send the answer is "session not found" even though the
  // encoding is also bad. For StartJob, by contrast, the empty instruction list is reported before
  // the unknown session "s".
  std::vector<Case> cases = {
      {"NoSuch", "[]", "unknown method NoSuch"},
      {"Connect", "[]", "Connect: expected 1 argument(s), got 0"},
      {"Snapshot", "[1]", "Snapshot: expected 0 argument(s), got 1"},
      {"Connect", "[42]", "argument 1: cannot decode value: expected string"},
      {"Connect", R"(["session-9"])", "session not found"},
      {"CreateSession", R"([{"baud":"fast"}])", "argument 1: cannot decode baud: expected integer"},
      {"CreateSession", R"([{"baud":1e400}])", "argument 1: cannot decode baud: expected integer"},
      {"CreateSession", R"([{"baud":99999999999999999999}])",
       "argument 1: cannot decode baud: expected integer"},
      {"SnapshotAfter", R"([{"session-1":-1}])",
       "argument 1: cannot decode session-1: expected unsigned integer in range"},
      {"Send", R"(["s", {"text":"a","encoding":"x"}])", "session not found"},
      {"StartJob", R"(["s", {"instructions":[]}])", "invalid job"},
  };
  // All cases share one App in which no session was ever created, so every session ID they name is
  // unknown.
  for (const auto& c : cases) {
    auto r = call(c.method, c.args);
    EXPECT_FALSE(r.ok) << c.method << c.args;
    EXPECT_EQ(r.error, c.error) << c.method << c.args;
  }
}

// The retired methods give their fixed answer whatever arguments they get, including wrong counts
// such as three arguments to AskAI or AskZolvaAI. ZolvaReference and CancelAI, however, still
// succeed.
TEST_F(AppTest, RetiredMethodsAndLocale) {
  const std::string model = "built-in model RPC retired; use external Agent/MCP protocol packages";
  const std::string zolva =
      "dedicated ZOLVA RPC retired; review and explicitly enable a passive protocol package";
  EXPECT_EQ(call("AskAI", R"(["anything", 1, {}])").error, model);
  EXPECT_EQ(call("AIModels", "[]").error, model);
  EXPECT_EQ(call("BindZolva", R"(["session-1"])").error, zolva);
  EXPECT_EQ(call("ValidateZolvaPlan", "[]").error, zolva);
  EXPECT_EQ(call("ZolvaState", R"(["session-1"])").error, zolva);
  EXPECT_EQ(call("StartZolvaPlan", R"(["s", {"queries":[{"command":"Q","args":[1]}]}, 3])").error,
            zolva);
  EXPECT_EQ(call("AskZolvaAI", "[1, 2, 3]").error, model);
  auto ref = call("ZolvaReference", "[]");
  EXPECT_TRUE(ref.ok);
  EXPECT_EQ(ref.json, "\"Retired: use protocol package development contract via MCP.\"");
  EXPECT_TRUE(call("CancelAI", R"(["r1"])").ok);

  // nativeText looks up a text by key in the current locale. English is used before any SetLocale,
  // zh-TW and ja have their own translations, and "fr" gets the English text.
  EXPECT_EQ(app->nativeText("saveLog"), "Save session log (retained buffer)");
  ASSERT_TRUE(call("SetLocale", R"(["zh-TW"])").ok);
  EXPECT_EQ(app->nativeText("saveLog"), "儲存工作階段記錄（目前保留緩衝區）");
  ASSERT_TRUE(call("SetLocale", R"(["fr"])").ok);
  EXPECT_EQ(app->nativeText("logFiles"), "Log files");
  ASSERT_TRUE(call("SetLocale", R"(["ja"])").ok);
  EXPECT_EQ(app->nativeText("jsonSequence"), "JSON シーケンス");
}

// The check is membership only, so extra names or a different order do not fail it. Retired
// methods are still expected among the bound names.
TEST_F(AppTest, MethodsListsTheBoundTable) {
  auto names = app->Methods();
  for (const char* want : {"Snapshot",
                           "SnapshotAfter",
                           "SnapshotSince",
                           "CreateSession",
                           "UpdateSession",
                           "RemoveSession",
                           "Connect",
                           "Disconnect",
                           "Ports",
                           "Clear",
                           "ResetCounters",
                           "DeleteLogRecords",
                           "Send",
                           "StartJob",
                           "StopJob",
                           "ScanBLE",
                           "DiscoverBLE",
                           "DemoProfiles",
                           "CreateDemo",
                           "DemoState",
                           "SendDemo",
                           "StartDemo",
                           "ConfigureDemo",
                           "SaveLog",
                           "SaveSelectedLog",
                           "ImportSequence",
                           "ExportSequence",
                           "ConnectionStorageError",
                           "ProtocolCandidates",
                           "DeletedProtocolCandidates",
                           "InspectProtocolCandidate",
                           "InspectDeletedProtocolCandidate",
                           "RevalidateProtocolCandidate",
                           "ImportProtocolCandidate",
                           "DeleteProtocolCandidate",
                           "RestoreProtocolCandidate",
                           "EnableProtocol",
                           "DisableProtocol",
                           "ResetProtocol",
                           "ProtocolState",
                           "ClearProtocolHistory",
                           "PreviewProtocolEncode",
                           "PreviewProtocolCommand",
                           "PrepareProtocolCommand",
                           "SendProtocolCommand",
                           "StartProtocolLoop",
                           "StopProtocolLoop",
                           "ProtocolLoopState",
                           "ProtocolPreference",
                           "SetProtocolPreference",
                           "DetachLegacyProtocol",
                           "UnbindZolva",
                           "StopZolvaPlan",
                           "SetLocale",
                           "CancelAI",
                           "AIModels",
                           "AskAI",
                           "ValidateAIDraft",
                           "ApplyAIDraft",
                           "AskZolvaAI",
                           "BindZolva",
                           "ZolvaState",
                           "StartZolvaPlan",
                           "ValidateZolvaPlan",
                           "ZolvaReference"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
}

// The protocol methods decode their arguments and answer with the manager's records and texts;
// without an enabled observer every command action is refused.
TEST_F(AppTest, ProtocolMethodsThroughJson) {
  // On a fresh connected session the protocol state is disabled, with empty history, an idle loop
  // and generation 1.
  ASSERT_TRUE(call("CreateSession", R"([{"kind":"loopback"}])").ok);
  ASSERT_TRUE(call("Connect", R"(["session-1"])").ok);
  auto st = call("ProtocolState", R"(["session-1"])");
  ASSERT_TRUE(st.ok) << st.error;
  auto v = boost::json::parse(st.json);
  EXPECT_EQ(v.at("status").as_string(), "disabled");
  EXPECT_EQ(v.at("history").as_array().size(), 0u);
  EXPECT_EQ(v.at("loop").at("status").as_string(), "idle");
  EXPECT_EQ(v.at("generation").as_int64(), 1);

  // The second argument is the generation. Here 1 matches the current one, while 2 is rejected
  // further down.
  auto cleared = call("ClearProtocolHistory", R"(["session-1", 1, ""])");
  EXPECT_TRUE(cleared.ok) << cleared.error;
  auto loop = call("ProtocolLoopState", R"(["session-1"])");
  ASSERT_TRUE(loop.ok) << loop.error;
  EXPECT_EQ(boost::json::parse(loop.json).at("status").as_string(), "idle");
  // An idle loop that has never written has no lastWrite member at all.
  EXPECT_EQ(boost::json::parse(loop.json).as_object().count("lastWrite"), 0u);
  EXPECT_TRUE(call("StopProtocolLoop", R"(["session-1", ""])").ok);

  // packageHash and instanceID are empty and no package is enabled, so this request never matches
  // the current identity. Every command action built from it is refused as stale.
  const std::string req =
      R"({"sessionID":"session-1","generation":1,"packageHash":"","instanceID":"",)"
      R"("command":"TEMP","args":{},"seqMode":"auto","format":"hex"})";
  const char* stale = "command preview invalidated: session/generation/package/instance changed";
  EXPECT_EQ(call("PreviewProtocolCommand", "[" + req + "]").error, stale);
  EXPECT_EQ(call("PrepareProtocolCommand", "[" + req + "]").error, stale);
  EXPECT_EQ(call("SendProtocolCommand", "[" + req + "]").error, stale);
  // With interval 10 the range check passes and the stale-identity error follows. With interval 9
  // the range error wins, so the range is checked before the identity.
  EXPECT_EQ(call("StartProtocolLoop", "[" + req + ", 10, 1]").error, stale);
  EXPECT_EQ(call("StartProtocolLoop", "[" + req + ", 9, 1]").error,
            "loop requires interval10..60000ms and count0..1000000 (0 continuous)");
  EXPECT_EQ(call("PreviewProtocolEncode", R"(["session-1", "TEMP", 0, {}, "", 1])").error,
            "preview invalidated: generation or package changed");
  EXPECT_EQ(call("ClearProtocolHistory", R"(["session-1", 2, ""])").error,
            "history identity changed; refresh current connection");
  // A request object with only args, and no session or identity members, fails. The exact text is
  // not pinned.
  EXPECT_FALSE(call("SendProtocolCommand", R"([{"args":{"a":"x"}}])").ok);
}

// Shutdown leaves the session listed but disconnected, and afterwards new sessions are refused.
TEST_F(AppTest, ShutdownDisconnectsAndRefusesNewSessions) {
  ASSERT_TRUE(call("CreateSession", R"([{"kind":"loopback"}])").ok);
  ASSERT_TRUE(call("Connect", R"(["session-1"])").ok);
  app->Shutdown();
  auto snap = boost::json::parse(call("Snapshot", "[]").json);
  EXPECT_EQ(snap.at("sessions").at(0).at("state").as_string(), "disconnected");
  EXPECT_EQ(call("CreateSession", "[{}]").error, "manager shut down");
}

}  // namespace
}  // namespace tw::app
