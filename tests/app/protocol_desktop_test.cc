// The desktop candidate workflow through the bound methods: the lazily opened store, listing,
// inspection, import, enabling with the review checks, delete and restore, the preference and
// the audit file.
#include "app/protocol_desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/app.h"
#include "base/crypto.h"
#include "core/manager.h"
#include "store/records.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Drives the protocol candidate workflow through App::Call, as the desktop's bound methods see it,
// with a fresh App per test under a temporary config directory. Example reads files from the
// source tree's examples directory, and BinaryVariant changes the binary example's version so that
// each n stages as a distinct candidate. The fixture helpers stage a package, create and connect a
// simulated session, and read its generation, which the enable, disable and reset methods must be
// given unchanged. ForgedCandidateTest writes package, report and marker files straight into the
// store to reach states that staging alone cannot produce.
std::string Example(const std::string& name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The binary example with another version, so that it stages as another candidate.
std::string BinaryVariant(int n) {
  // n becomes version 0.1.(n+1), so n = 0 gives 0.1.1 and never collides with the unmodified
  // 0.1.0. Only the first match of this exact spacing is replaced.
  std::string pkg = Example("binary.json");
  const std::string from = "\"version\": \"0.1.0\"";
  size_t at = pkg.find(from);
  EXPECT_NE(at, std::string::npos);
  pkg.replace(at, from.size(), "\"version\": \"0.1." + std::to_string(n + 1) + "\"");
  return pkg;
}

class ProtocolDesktopTest : public ::testing::Test {
 protected:
  // Startup runs here, so both the saved connections and the candidate store live under base_ for
  // the whole test.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "desktop-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    base_ = root_ + "/brelmont";
    setenv("BRELMONT_CONFIG_DIR", base_.c_str(), 1);
    app_ = NewApp();
    app_->Startup();
  }
  void TearDown() override {
    app_.reset();
    unsetenv("BRELMONT_CONFIG_DIR");
    fs::remove_all(root_);
  }
  CallResult Call(std::string_view method, std::string_view args) {
    // Parses a literal argument list; the overload below takes an array built in code.
    json::array a = json::parse(args).as_array();
    return app_->Call(method, a);
  }
  CallResult Call(std::string_view method, const json::array& args) {
    return app_->Call(method, args);
  }
  // The result of a call that must succeed.
  json::value Ok(std::string_view method, const json::array& args) {
    CallResult r = Call(method, args);
    EXPECT_TRUE(r.ok) << method << ": " << r.error;
    return r.ok ? json::parse(r.json) : json::value();
  }
  // Returns the error text of a call that must fail; a success is recorded as a failure, with its
  // result.
  std::string Err(std::string_view method, const json::array& args) {
    CallResult r = Call(method, args);
    EXPECT_FALSE(r.ok) << method << " succeeded: " << r.json;
    return r.error;
  }
  // Stages the binary example (or a variant) and returns its summary.
  json::object Stage(const std::string& pkg = Example("binary.json")) {
    json::value v = Ok("ImportProtocolCandidate", {pkg, Example("binary.fixtures.json")});
    EXPECT_EQ(v.at("status"), "staged") << json::serialize(v);
    return v.at("summary").as_object();
  }
  // A connected simulated binary session and its generation.
  std::pair<std::string, uint64_t> Connected(const std::string& kind = "sim-binary") {
    // Creates the session from a config object and connects it, then reads the generation that the
    // connected session now has.
    json::object config{{"kind", kind}};
    std::string id(Ok("CreateSession", {config}).as_string());
    Ok("Connect", {id});
    return {id, Generation(id)};
  }
  // Returns 0 when no session has the ID. The enable cases use 0 as a mismatching generation, so a
  // connected session's generation is not 0.
  uint64_t Generation(const std::string& id) {
    for (const auto& s : app_->manager().Snapshot().Sessions)
      if (s.ID == id) return s.Generation;
    return 0;
  }
  json::value State(const std::string& id) { return Ok("ProtocolState", {id}); }
  std::string StorePath() const { return base_ + "/protocol-packages"; }

  std::string root_, base_;
  std::unique_ptr<App> app_;
};

// The store opens on first use, not at Startup. A regular file at its path makes the open fail and
// leaves storePath empty; once the file is removed the next call succeeds, so the failure is not
// remembered.
TEST_F(ProtocolDesktopTest, StoreOpensLazilyRetriesAfterFailureAndClosesAtShutdown) {
  EXPECT_FALSE(fs::exists(base_ + "/protocol-packages"));
  // A file where the store directory should be: the opening fails and nothing is kept.
  fs::create_directories(base_);
  std::ofstream(base_ + "/protocol-packages") << "x";
  auto failed = app_->protocolStore();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(app_->protocol().storePath(), "");

  fs::remove(base_ + "/protocol-packages");
  auto opened = app_->protocolStore();
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(app_->protocol().storePath(), base_ + "/protocol-packages");
  // A second call returns the same store object.
  auto again = app_->protocolStore();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), opened->get());

  // After Shutdown the accessor refuses, and the reference handed out earlier answers with
  // failures.
  app_->Shutdown();
  auto closed = app_->protocolStore();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.message(), "desktop protocol store is closed");
  // A holder of the old reference gets failures, not a dangling store.
  EXPECT_FALSE((*opened)->List("", 10).ok());
}

TEST_F(ProtocolDesktopTest, ListingPagesAndLimits) {
  // A limit of 0 takes the default page size. With nothing staged, the reply has an empty items
  // list and no nextCursor.
  EXPECT_EQ(json::serialize(Ok("ProtocolCandidates", {"", 0})), R"({"items":[]})");
  std::set<std::string> ids;
  for (int i = 0; i < 12; ++i)
    ids.insert(std::string(Stage(BinaryVariant(i)).at("id").as_string()));
  ASSERT_EQ(ids.size(), 12u);

  // 12 candidates give a default page of 10 plus a page of 2 with no nextCursor. Together the two
  // pages cover exactly the staged IDs.
  json::value first = Ok("ProtocolCandidates", {"", 0});
  ASSERT_EQ(first.at("items").as_array().size(), 10u);
  std::string cursor(first.at("nextCursor").as_string());
  json::value rest = Ok("ProtocolCandidates", {cursor, 20});
  ASSERT_EQ(rest.at("items").as_array().size(), 2u);
  EXPECT_FALSE(rest.as_object().contains("nextCursor"));
  std::set<std::string> seen;
  for (const auto* page : {&first, &rest})
    for (const auto& item : page->at("items").as_array())
      seen.insert(std::string(item.at("id").as_string()));
  EXPECT_EQ(seen, ids);

  // -1 and 21 lie just outside the accepted 1..20, and both listing methods check the limit the
  // same way.
  for (int64_t bad : {int64_t{-1}, int64_t{21}}) {
    EXPECT_EQ(Err("ProtocolCandidates", {"", bad}), "limit must be1..20");
    EXPECT_EQ(Err("DeletedProtocolCandidates", {"", bad}), "limit must be1..20");
  }
  // rfind(prefix, 0) == 0 is the starts-with test used throughout this file.
  EXPECT_EQ(Err("ProtocolCandidates", {"not-a-cursor", 5}).rfind("BAD_CURSOR: ", 0), 0u);
  EXPECT_EQ(json::serialize(Ok("DeletedProtocolCandidates", {"", 0})), R"({"items":[]})");
}

TEST_F(ProtocolDesktopTest, ImportStatuses) {
  // Over the budget: a result, not an error, and the store is not even opened.
  json::value big = Ok("ImportProtocolCandidate", {std::string(kImportPackageLimit + 1, ' '),
                                                   Example("binary.fixtures.json")});
  EXPECT_EQ(
      json::serialize(big),
      R"({"status":"error","summary":{"id":"","packageHash":"","reportHash":"","packageID":"",)"
      R"("version":"","engineVersion":"","fixtureHash":"","oracle":"","provenance":""},)"
      R"("diagnostics":[{"severity":"error","code":"LIMIT_EXCEEDED","path":"",)"
      R"("message":"input exceeds package/fixture budget"}],)"
      R"("message":"input exceeds package/fixture budget"})");
  json::value bigFixtures = Ok("ImportProtocolCandidate",
                               {Example("binary.json"), std::string(kImportFixtureLimit + 1, ' ')});
  EXPECT_EQ(bigFixtures.at("status"), "error");
  EXPECT_EQ(app_->protocol().storePath(), "");

  // Fixtures that the package does not meet.
  std::string fixtures = Example("binary.fixtures.json");
  // One expected value in the fixtures is altered so that the package no longer meets it:
  // TEST_FAILED, with diagnostics, a message and no candidate ID.
  size_t at = fixtures.rfind("23.1");
  ASSERT_NE(at, std::string::npos);
  fixtures.replace(at, 4, "99.9");
  json::value failed = Ok("ImportProtocolCandidate", {Example("binary.json"), fixtures});
  EXPECT_EQ(failed.at("status"), "TEST_FAILED");
  EXPECT_FALSE(failed.at("diagnostics").as_array().empty());
  EXPECT_FALSE(failed.at("message").as_string().empty());
  EXPECT_EQ(failed.at("summary").at("id"), "");

  // An empty object is not a valid package. None of the failed imports adds anything to the
  // listing.
  json::value invalid = Ok("ImportProtocolCandidate", {"{}", Example("binary.fixtures.json")});
  EXPECT_EQ(invalid.at("status"), "INVALID_PACKAGE");
  EXPECT_EQ(json::serialize(Ok("ProtocolCandidates", {"", 0})), R"({"items":[]})");

  // Staged, and staged again with the same answer.
  json::value staged =
      Ok("ImportProtocolCandidate", {Example("binary.json"), Example("binary.fixtures.json")});
  EXPECT_EQ(staged.at("status"), "staged");
  EXPECT_EQ(json::serialize(staged.at("diagnostics")), "[]");
  EXPECT_EQ(staged.at("message"), "");
  EXPECT_EQ(staged.at("summary").at("engineVersion"), "0.1.0");
  // Staging the same bytes again gives an identical result, status included.
  EXPECT_EQ(json::serialize(Ok("ImportProtocolCandidate",
                               {Example("binary.json"), Example("binary.fixtures.json")})),
            json::serialize(staged));
}

TEST_F(ProtocolDesktopTest, InspectionAndCorruptEntries) {
  json::object c = Stage();
  std::string id(c.at("id").as_string());
  // Inspection and revalidation both return the staged summary, the package bytes exactly as
  // imported, no diagnostics, and an artifact with the same package hash.
  for (const char* method : {"InspectProtocolCandidate", "RevalidateProtocolCandidate"}) {
    json::value v = Ok(method, {id});
    EXPECT_EQ(v.at("summary"), c);
    EXPECT_EQ(v.at("pkgJSON").as_string(), Example("binary.json"));
    EXPECT_EQ(json::serialize(v.at("diagnostics")), "[]");
    EXPECT_EQ(v.at("artifact").at("packageHash"), c.at("packageHash"));
  }
  // A live candidate is not in the deleted set, and an ID that is not well formed is refused
  // before any lookup.
  EXPECT_EQ(Err("InspectDeletedProtocolCandidate", {id}).rfind("CANDIDATE_NOT_DELETED: ", 0), 0u);
  EXPECT_EQ(Err("InspectProtocolCandidate", {"ABC"}).rfind("BAD_ID: ", 0), 0u);

  // A marker whose bytes were changed is reported, never trusted.
  std::string marker = StorePath() + "/candidate-" + id + ".json";
  ASSERT_TRUE(fs::exists(marker));
  std::string text;
  {
    std::ifstream in(marker, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // The marker's first 0.1.0 is rewritten to 9.9.9 in place, without recomputing any hash.
  text.replace(text.find("0.1.0"), 5, "9.9.9");
  std::ofstream(marker, std::ios::binary | std::ios::trunc) << text;
  std::string err = Err("InspectProtocolCandidate", {id});
  EXPECT_EQ(err.rfind("CORRUPT_ARTIFACT: ", 0), 0u) << err;
  auto [sid, gen] = Connected();
  // Enabling from a corrupt marker is refused as well, and the session stays disabled.
  err = Err("EnableProtocol", {sid, id, gen, c.at("packageHash")});
  EXPECT_EQ(err.rfind("CORRUPT_ARTIFACT: ", 0), 0u) << err;
  EXPECT_EQ(State(sid).at("enabled"), false);
}

TEST_F(ProtocolDesktopTest, EnableRefusesStaleIdentitiesAndChangesNothing) {
  json::object c = Stage();
  // A second staged candidate provides a genuine hash that is not c's.
  json::object other = Stage(BinaryVariant(7));
  std::string id(c.at("id").as_string());
  std::string hash(c.at("packageHash").as_string());
  auto [sid, gen] = Connected();

  struct Case {
    json::array args;
    std::string error;  // exact, or a prefix ending in ": "
  };
  // Each case changes one thing: another candidate's hash or an empty one, a generation off by one
  // or zero, a well-formed ID that has no marker (the error starts at the lstat of its file), a
  // malformed ID, an unknown session. Each must fail and leave the session disabled.
  std::vector<Case> cases = {
      {{sid, id, gen, other.at("packageHash")}, "reviewed package hash changed"},
      {{sid, id, gen, ""}, "reviewed package hash changed"},
      {{sid, id, gen + 1, hash}, "session generation changed; review again"},
      {{sid, id, 0, hash}, "session generation changed; review again"},
      {{sid, std::string(64, 'a'), gen, hash}, "lstat candidate-"},
      {{sid, "nope", gen, hash}, "BAD_ID: "},
      {{"session-99", id, gen, hash}, "session not found"},
  };
  for (const auto& k : cases) {
    std::string err = Err("EnableProtocol", k.args);
    EXPECT_EQ(err.rfind(k.error, 0), 0u) << err;
    json::value st = State(sid);
    EXPECT_EQ(st.at("enabled"), false);
    EXPECT_EQ(st.at("status"), "disabled");
  }
  // Refused enables are not audited, and the audit file does not exist until the first success.
  EXPECT_FALSE(fs::exists(base_ + "/protocol-last-actions.json"));

  // With every identity current the enable succeeds and reports the candidate and hash it enabled.
  json::value enabled = Ok("EnableProtocol", {sid, id, gen, hash});
  EXPECT_EQ(enabled.at("enabled"), true);
  EXPECT_EQ(enabled.at("candidateID"), json::value(id));
  EXPECT_EQ(enabled.at("packageHash"), json::value(hash));
  // The audit file: the fresh state of each audited session, compact, keys in order.
  std::ifstream in(base_ + "/protocol-last-actions.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // One key per session ID. The fields come in the order sessionID, generation, packageHash,
  // candidateID, engineVersion, enabled, with no whitespace.
  EXPECT_EQ(ss.str(), "{\"" + sid + "\":{\"sessionID\":\"" + sid +
                          "\",\"generation\":" + std::to_string(gen) + ",\"packageHash\":\"" +
                          hash + "\",\"candidateID\":\"" + id +
                          "\",\"engineVersion\":\"0.1.0\",\"enabled\":true}}");
  struct stat st;
  ASSERT_EQ(stat((base_ + "/protocol-last-actions.json").c_str(), &st), 0);
  // Owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Already enabled: switching is refused by the session, the first stays.
  std::string err = Err("EnableProtocol", {sid, other.at("id"), gen, other.at("packageHash")});
  EXPECT_EQ(err, "disable current observer before switching; pending outcomes will become UNKNOWN");
  // The rejected switch leaves the first candidate active.
  EXPECT_EQ(State(sid).at("candidateID"), json::value(id));

  // Disable and reset check the generation too.
  EXPECT_EQ(Err("ResetProtocol", {sid, gen + 1}), "active package/generation required");
  EXPECT_EQ(Ok("ResetProtocol", {sid, gen}).at("enabled"), true);
  EXPECT_EQ(Err("DisableProtocol", {sid, gen + 1}), "session generation changed");
  EXPECT_EQ(Ok("DisableProtocol", {sid, gen}).at("enabled"), false);
}

TEST_F(ProtocolDesktopTest, DeleteWhileEnabledThenAfterDisableThenRestore) {
  json::object c = Stage();
  std::string id(c.at("id").as_string());
  json::value hash = c.at("packageHash");
  auto [sid, gen] = Connected();
  Ok("EnableProtocol", {sid, id, gen, hash});

  // A wrong reviewed hash is refused before the active sessions are even looked at.
  EXPECT_EQ(Err("DeleteProtocolCandidate", {id, std::string(64, '0')}),
            "reviewed package hash changed");
  // With the right hash, while a session still has the candidate enabled, the call succeeds with
  // status active, lists that session, and deletes nothing.
  json::value active = Ok("DeleteProtocolCandidate", {id, hash});
  EXPECT_EQ(active.at("status"), "active");
  ASSERT_EQ(active.at("activeSessions").as_array().size(), 1u);
  EXPECT_EQ(active.at("activeSessions").at(0).at("sessionID"), json::value(sid));
  EXPECT_EQ(active.at("message"),
            "Explicitly disable this candidate in every listed session before deletion; no device "
            "was disconnected");
  EXPECT_EQ(Ok("ProtocolCandidates", {"", 0}).at("items").as_array().size(), 1u);

  Ok("DisableProtocol", {sid, gen});
  // After disabling, the same call moves the candidate to trash. It leaves the live listing and
  // appears in the deleted listing and deleted inspection with an unchanged summary.
  json::value deleted = Ok("DeleteProtocolCandidate", {id, hash});
  EXPECT_EQ(deleted.at("status"), "deleted");
  EXPECT_EQ(deleted.at("summary"), c);
  EXPECT_EQ(json::serialize(deleted.at("activeSessions")), "[]");
  EXPECT_EQ(deleted.at("message"),
            "Moved to recoverable trash. Immutable package/report content remains; this is not "
            "secure erasure.");
  EXPECT_EQ(Ok("ProtocolCandidates", {"", 0}).at("items").as_array().size(), 0u);
  EXPECT_EQ(Ok("DeletedProtocolCandidates", {"", 0}).at("items").at(0), c);
  EXPECT_EQ(Ok("InspectDeletedProtocolCandidate", {id}).at("summary"), c);
  // Once in trash, a second delete and an enable both report CANDIDATE_DELETED.
  EXPECT_EQ(Err("DeleteProtocolCandidate", {id, hash}).rfind("CANDIDATE_DELETED: ", 0), 0u);
  EXPECT_EQ(Err("EnableProtocol", {sid, id, gen, hash}).rfind("CANDIDATE_DELETED: ", 0), 0u);

  // Restore also checks the reviewed hash. It only makes the candidate visible again, so the
  // session stays disabled.
  EXPECT_EQ(Err("RestoreProtocolCandidate", {id, std::string(64, '0')}).rfind("STALE_REVIEW: ", 0),
            0u);
  json::value restored = Ok("RestoreProtocolCandidate", {id, hash});
  EXPECT_EQ(restored.at("status"), "restored");
  EXPECT_EQ(restored.at("message"),
            "Restored candidate visibility only; no observer enabled and no bytes sent");
  EXPECT_EQ(State(sid).at("enabled"), false);
  EXPECT_EQ(Ok("ProtocolCandidates", {"", 0}).at("items").as_array().size(), 1u);
}

TEST_F(ProtocolDesktopTest, PreferenceStatuses) {
  json::object c = Stage();
  std::string id(c.at("id").as_string());
  json::value hash = c.at("packageHash");
  auto [sid, gen] = Connected();

  // With no saved choice the status is none, every summary field is empty, and persisted is true.
  json::value none = Ok("ProtocolPreference", {sid});
  EXPECT_EQ(json::serialize(none),
            R"({"sessionID":")" + sid +
                R"(","candidateID":"","reviewedHash":"","status":"none","summary":{"id":"",)"
                R"("packageHash":"","reportHash":"","packageID":"","version":"",)"
                R"("engineVersion":"","fixtureHash":"","oracle":"","provenance":""},)"
                R"("message":"No saved protocol preference","persisted":true})");

  const std::string pairText =
      "protocol preference requires both lowercase64hex candidateID and reviewedHash, or both "
      "empty";
  // ID and hash must both be lowercase 64-hex or both be empty. A well-formed hash that is not the
  // candidate's is refused separately, as changed.
  EXPECT_EQ(Err("SetProtocolPreference", {sid, id, ""}), pairText);
  EXPECT_EQ(Err("SetProtocolPreference", {sid, "", hash}), pairText);
  EXPECT_EQ(Err("SetProtocolPreference", {sid, id, std::string(64, 'A')}), pairText);
  EXPECT_EQ(Err("SetProtocolPreference", {sid, id, std::string(64, '0')}),
            "reviewed package hash changed");
  EXPECT_EQ(Err("SetProtocolPreference", {"session-99", id, hash}), "session not found");
  EXPECT_EQ(Ok("ProtocolPreference", {sid}).at("status"), "none");

  // A selection returns the candidate's summary and is persisted.
  json::value selected = Ok("SetProtocolPreference", {sid, id, hash});
  EXPECT_EQ(selected.at("status"), "selected");
  EXPECT_EQ(selected.at("summary"), c);
  EXPECT_EQ(selected.at("persisted"), true);
  EXPECT_EQ(selected.at("message"),
            "Selection restored only; connect and explicitly review/enable before protocol "
            "commands");
  // Remembering never enables anything.
  EXPECT_EQ(State(sid).at("enabled"), false);
  // The choice is in the saved connections.
  std::ifstream in(base_ + "/connections.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // The ID appears in the saved connections, so the choice is stored with the session's config.
  EXPECT_NE(ss.str().find(id), std::string::npos);

  // Deleting makes the preference report deleted with an empty summary, and restoring brings back
  // selected. The choice itself survives both.
  Ok("DeleteProtocolCandidate", {id, hash});
  json::value deleted = Ok("ProtocolPreference", {sid});
  EXPECT_EQ(deleted.at("status"), "deleted");
  EXPECT_EQ(deleted.at("message"),
            "Saved candidate is in recoverable trash; restore explicitly or select another. No "
            "protocol was activated.");
  EXPECT_EQ(deleted.at("summary").at("id"), "");
  EXPECT_EQ(Err("SetProtocolPreference", {sid, id, hash}).rfind("CANDIDATE_DELETED: ", 0), 0u);

  Ok("RestoreProtocolCandidate", {id, hash});
  EXPECT_EQ(Ok("ProtocolPreference", {sid}).at("status"), "selected");

  // A remembered hash that is not the candidate's.
  json::object config{{"kind", "loopback"},
                      {"protocolCandidateID", id},
                      {"protocolReviewedHash", std::string(64, 'b')}};
  // A session created with a remembered hash that differs from the candidate's reports
  // hash_mismatch, and its summary is still the candidate's.
  std::string other(Ok("CreateSession", {config}).as_string());
  json::value mismatch = Ok("ProtocolPreference", {other});
  EXPECT_EQ(mismatch.at("status"), "hash_mismatch");
  EXPECT_EQ(mismatch.at("message"),
            "Saved reviewed hash differs from candidate; review explicitly");
  EXPECT_EQ(mismatch.at("summary"), c);

  // The marker gone: missing.
  fs::remove(StorePath() + "/candidate-" + id + ".json");
  // With its marker file removed, the candidate is reported missing.
  json::value missing = Ok("ProtocolPreference", {sid});
  EXPECT_EQ(missing.at("status"), "missing");
  EXPECT_EQ(missing.at("message"),
            "Saved candidate is missing; no automatic replacement or activation");

  // Both empty clears it.
  json::value cleared = Ok("SetProtocolPreference", {sid, "", ""});
  // Two empty strings clear the choice back to none.
  EXPECT_EQ(cleared.at("status"), "none");
  EXPECT_EQ(cleared.at("candidateID"), "");
  // An unknown session is refused by the lookup as well as by the setter.
  EXPECT_EQ(Err("ProtocolPreference", {"session-99"}), "session not found");
}

TEST_F(ProtocolDesktopTest, AuditFailureSuffixAppearsAndClears) {
  json::object c = Stage();
  std::string id(c.at("id").as_string());
  json::value hash = c.at("packageHash");
  auto [sid, gen] = Connected();
  // A directory where the audit file goes: the atomic save cannot rename over it.
  const std::string audit = base_ + "/protocol-last-actions.json";
  // The directory has a child, so the atomic save cannot rename over it, and every audit save
  // fails while the enable itself succeeds.
  fs::create_directories(audit + "/blocker");

  json::value enabled = Ok("EnableProtocol", {sid, id, gen, hash});
  EXPECT_EQ(enabled.at("enabled"), true);
  std::string message(enabled.at("message").as_string());
  // The failure reason is appended after " Audit not saved: " and must not be empty. The session's
  // state message must end with the same suffix.
  size_t at = message.find(" Audit not saved: ");
  ASSERT_NE(at, std::string::npos) << message;
  std::string suffix = message.substr(at);
  EXPECT_GT(suffix.size(), std::string(" Audit not saved: ").size());
  std::string stateMessage(State(sid).at("message").as_string());
  EXPECT_EQ(stateMessage.substr(stateMessage.size() - suffix.size()), suffix);
  // The failed save left nothing behind.
  for (const auto& e : fs::directory_iterator(base_))
    EXPECT_EQ(e.path().filename().string().rfind(".brelmont-", 0), std::string::npos);

  // With the obstacle gone, the next audited action saves. Neither its message nor the state's
  // carries the suffix any more, and the audit path is now a regular file.
  fs::remove_all(audit);
  json::value disabled = Ok("DisableProtocol", {sid, gen});
  EXPECT_EQ(disabled.at("message").as_string().find("Audit not saved"), std::string::npos);
  EXPECT_EQ(State(sid).at("message").as_string().find("Audit not saved"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(audit));
}

// Disabling a session without an observer succeeds and is audited, which makes the limits
// cheap to reach.
TEST_F(ProtocolDesktopTest, AuditLimits) {
  // The session is never connected, and DisableProtocol with generation 0 succeeds for it.
  std::string first(Ok("CreateSession", {json::object{{"kind", "loopback"}}}).as_string());
  // Before the store was ever opened there is no place for the file.
  EXPECT_EQ(Ok("DisableProtocol", {first, 0}).at("message"),
            "No protocol package active. Legacy settings are retained and never auto-send. Audit "
            "not saved: candidate store path unavailable");
  // Listing opens the store, which gives the audit file a place, so from then on the message has
  // no Audit suffix.
  Ok("ProtocolCandidates", {"", 0});
  EXPECT_EQ(Ok("DisableProtocol", {first, 0}).at("message").as_string().find("Audit"),
            std::string::npos);
  // first plus kMaxAuditSessions − 1 more sessions fill the file exactly, and each new session
  // adds a key.
  for (size_t i = 1; i < kMaxAuditSessions; ++i) {
    // Straight to the manager: saving the connections each time would only slow this down.
    std::string id = *app_->manager().CreateSession({.Kind = "loopback"});
    json::value st = Ok("DisableProtocol", {id, 0});
    ASSERT_EQ(st.at("message").as_string().find("Audit"), std::string::npos) << i;
  }
  std::string extra(Ok("CreateSession", {json::object{{"kind", "loopback"}}}).as_string());
  const std::string limit = " Audit not saved: audit session limit reached";
  // Once one more session is audited, the save fails both for it and for first, which is already
  // in the file. The file keeps exactly kMaxAuditSessions keys and does not gain extra.
  for (const std::string& id : {extra, first}) {
    std::string message(Ok("DisableProtocol", {id, 0}).at("message").as_string());
    EXPECT_EQ(message.substr(message.size() - limit.size()), limit) << id;
  }
  std::ifstream in(base_ + "/protocol-last-actions.json");
  std::stringstream ss;
  ss << in.rdbuf();
  json::value file = json::parse(ss.str());
  EXPECT_EQ(file.as_object().size(), kMaxAuditSessions);
  EXPECT_FALSE(file.as_object().contains(extra));
}

// A candidate written straight into the store as another program would have left it: from an
// older engine, or with package bytes the current engine no longer compiles.
class ForgedCandidateTest : public ProtocolDesktopTest {
 protected:
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Replace(std::string& text, const std::string& from, const std::string& to) {
    // Replaces every occurrence. The search resumes after the inserted text, so a replacement that
    // contains the searched text is not scanned again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::string path = StorePath() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    // Leaves the written file readable and writable by its owner only.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Publishes a consistent candidate derived from the staged example.
  json::object Forge(const std::string& engine, const std::string& package = "") {
    // Starts from a genuinely staged candidate and rewrites the engine version inside its report.
    // If package is given, those bytes are stored under their SHA-256 and the report is pointed at
    // that hash. The report hash, the ID derived from the package and report hashes, and the
    // canonical marker are then recomputed, so the store sees a consistent candidate, and
    // inspection must accept it for the summary to come back.
    json::object real = Stage();
    std::string report = ReadAll(StorePath() + "/report-" +
                                 std::string(real.at("reportHash").as_string()) + ".json");
    store::Summary s;
    s.PackageHash = std::string(real.at("packageHash").as_string());
    s.PackageID = std::string(real.at("packageID").as_string());
    s.Version = std::string(real.at("version").as_string());
    s.FixtureHash = std::string(real.at("fixtureHash").as_string());
    s.Oracle = std::string(real.at("oracle").as_string());
    s.Provenance = std::string(real.at("provenance").as_string());
    s.EngineVersion = engine;
    Replace(report, "\"engineVersion\":\"0.1.0\"", "\"engineVersion\":\"" + engine + "\"");
    if (!package.empty()) {
      std::string hash = Sha256Hex(package);
      Put("package-" + hash + ".json", package);
      Replace(report, s.PackageHash, hash);
      s.PackageHash = hash;
    }
    s.ReportHash = Sha256Hex(report);
    Put("report-" + s.ReportHash + ".json", report);
    s.ID = store::candidateID(s.PackageHash, s.ReportHash);
    Put("candidate-" + s.ID + ".json", store::CanonicalJson(s));
    json::value summary = Ok("InspectProtocolCandidate", {s.ID}).at("summary");
    return summary.as_object();
  }
  // A session remembering the candidate as if the saved connections said so.
  std::string Remembering(const json::object& c) {
    // The session is created remembering the candidate and is then connected, so enabling has a
    // generation to check.
    json::object config{{"kind", "sim-binary"},
                        {"protocolCandidateID", c.at("id")},
                        {"protocolReviewedHash", c.at("packageHash")}};
    std::string id(Ok("CreateSession", {config}).as_string());
    Ok("Connect", {id});
    return id;
  }
};

TEST_F(ForgedCandidateTest, AnotherEngineIsShownButNeitherEnabledNorSelected) {
  json::object c = Forge("0.0.9");
  std::string id(c.at("id").as_string());
  json::value inspection = Ok("InspectProtocolCandidate", {id});
  // A different engine version yields exactly one inspection diagnostic.
  const json::array& diags = inspection.at("diagnostics").as_array();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].at("code"), "ENGINE_VERSION_CHANGED");
  EXPECT_EQ(diags[0].at("message"),
            "Stored tests belong to another engine; provide fixtures and stage again");

  // The preference reports incompatible, and both enabling and selecting are refused with
  // engine-specific texts, so the session stays disabled.
  std::string sid = Remembering(c);
  json::value pref = Ok("ProtocolPreference", {sid});
  EXPECT_EQ(pref.at("status"), "incompatible");
  EXPECT_EQ(pref.at("message"),
            "Stored candidate was tested by a different engine; revalidate/retest explicitly");
  EXPECT_EQ(Err("EnableProtocol", {sid, id, Generation(sid), c.at("packageHash")}),
            "candidate was tested by another engine version; re-test fixtures and stage with "
            "current engine");
  EXPECT_EQ(Err("SetProtocolPreference", {sid, id, c.at("packageHash")}),
            "candidate engine version differs; re-test before selecting");
  EXPECT_EQ(State(sid).at("enabled"), false);
}

TEST_F(ForgedCandidateTest, APackageThatNoLongerCompilesIsRefused) {
  // The package is cut down to an ID and a version. The code and message of its single inspection
  // diagnostic must reappear in the enable and selection errors.
  json::object c = Forge("0.1.0", R"({"id":"independent-binary","version":"0.1.0"})");
  std::string id(c.at("id").as_string());
  json::value inspection = Ok("InspectProtocolCandidate", {id});
  ASSERT_EQ(inspection.at("diagnostics").as_array().size(), 1u);
  std::string code(inspection.at("diagnostics").at(0).at("code").as_string());
  std::string message(inspection.at("diagnostics").at(0).at("message").as_string());

  std::string sid = Remembering(c);
  json::value pref = Ok("ProtocolPreference", {sid});
  EXPECT_EQ(pref.at("status"), "incompatible");
  EXPECT_EQ(pref.at("message"),
            "Saved candidate cannot compile on this engine; select/retest explicitly");
  std::string err = Err("EnableProtocol", {sid, id, Generation(sid), c.at("packageHash")});
  EXPECT_EQ(err.rfind("package incompatible with current engine: " + code, 0), 0u) << err;
  EXPECT_NE(err.find(message), std::string::npos) << err;
  err = Err("SetProtocolPreference", {sid, id, c.at("packageHash")});
  EXPECT_EQ(err.rfind("candidate no longer compiles: " + code, 0), 0u) << err;
  EXPECT_EQ(State(sid).at("enabled"), false);
}

// After Shutdown, every method listed here fails with the closed-store text, including the
// preference lookup.
TEST_F(ProtocolDesktopTest, EveryStoreUserFailsAfterShutdown) {
  json::object c = Stage();
  std::string id(c.at("id").as_string());
  json::value hash = c.at("packageHash");
  auto [sid, gen] = Connected();
  Ok("SetProtocolPreference", {sid, id, hash});
  app_->Shutdown();
  const std::string closed = "desktop protocol store is closed";
  EXPECT_EQ(Err("ProtocolCandidates", {"", 0}), closed);
  EXPECT_EQ(Err("DeletedProtocolCandidates", {"", 0}), closed);
  EXPECT_EQ(Err("InspectProtocolCandidate", {id}), closed);
  EXPECT_EQ(Err("ImportProtocolCandidate", {"{}", "{}"}), closed);
  EXPECT_EQ(Err("EnableProtocol", {sid, id, gen, hash}), closed);
  EXPECT_EQ(Err("DeleteProtocolCandidate", {id, hash}), closed);
  EXPECT_EQ(Err("RestoreProtocolCandidate", {id, hash}), closed);
  EXPECT_EQ(Err("ProtocolPreference", {sid}), closed);
}

TEST_F(ProtocolDesktopTest, LegacyBindingThroughTheBoundMethods) {
  json::object c = Stage();
  // A loopback session bound to a legacy protocol by name. Enabling a candidate and raw Send are
  // both refused until the binding is detached.
  json::object config{{"kind", "loopback"}, {"protocol", "zolva"}};
  std::string sid(Ok("CreateSession", {config}).as_string());
  Ok("Connect", {sid});
  uint64_t gen = Generation(sid);
  EXPECT_EQ(State(sid).at("legacyProtocol"), "zolva");
  EXPECT_EQ(Err("EnableProtocol", {sid, c.at("id"), gen, c.at("packageHash")}),
            "detach legacy protocol first");
  EXPECT_EQ(Err("Send", {sid, json::object{{"text", "hi"}}}),
            "ZOLVA protocol owns sequence allocation; use protocol queries or unbind before raw "
            "sending");
  // Stopping a plan succeeds while the legacy binding is present.
  Ok("StopZolvaPlan", {sid});

  Ok("DetachLegacyProtocol", {sid});
  EXPECT_EQ(State(sid).at("legacyProtocol"), "");
  EXPECT_EQ(Generation(sid), gen);  // still the same connection
  Ok("Send", {sid, json::object{{"text", "hi"}}});
  EXPECT_EQ(Ok("EnableProtocol", {sid, c.at("id"), gen, c.at("packageHash")}).at("enabled"), true);
  Ok("StopZolvaPlan", {sid});  // once bound, stopping a plan always succeeds
  Ok("UnbindZolva", {sid});    // unbound: nothing to do
  std::ifstream in(base_ + "/connections.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // After detaching, the saved connections no longer mention the legacy protocol.
  EXPECT_EQ(ss.str().find("zolva"), std::string::npos);

  auto [plain, g2] = Connected("loopback");
  // On a session that never had the binding, stopping a plan fails.
  EXPECT_EQ(Err("StopZolvaPlan", {plain}), "ZOLVA is not bound");
  EXPECT_EQ(Err("DetachLegacyProtocol", {"session-99"}), "session not found");
}

}  // namespace
}  // namespace tw::app
