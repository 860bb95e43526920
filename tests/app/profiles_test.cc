// Saved connections: the file's validation rules, restoring at start, saving after changes,
// and the run-long block that keeps a file we could not read untouched.
#include "app/profiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/app.h"
#include "core/manager.h"
#include "damaged_json.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;

// Tests decodeProfiles and encodeProfiles directly, then the app's profile file through a full App
// started under a temporary config directory. Entry and File assemble documents as text, so a case
// can add, omit or misuse a single key. kHashA and kHashB are 64-character hex strings that
// satisfy the candidate/hash pair rule. ProfilesTest points the config-directory variable at a
// path under a fresh temp root that does not exist yet, so each test starts with no file and the
// first save has to create the directory. Calls go through App::Call with JSON argument arrays.
const std::string kHashA(64, 'a');
const std::string kHashB(64, '0');

// Every entry carries a name and a supported kind, and extra fields are appended after them. When
// fields repeats kind, as in the "kind tcp" cases, the decoder must keep the later value, since
// those cases expect tcp to be reported.
std::string Entry(const std::string& fields) {
  return R"({"name":"n","kind":"loopback")" + (fields.empty() ? "" : "," + fields) + "}";
}
// Wraps the entries in a version-1 document. extra is spliced in after the array, before the
// closing brace, and must bring its own leading comma.
std::string File(const std::vector<std::string>& entries, const std::string& extra = "") {
  std::string out = R"({"version":1,"connections":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]" + extra + "}";
}

TEST(DecodeProfilesTest, Rules) {
  struct Case {
    std::string name, bytes, error;  // error empty: accepted
  };
  // padded is brought to exactly kMaxProfilesBytes with trailing spaces, which the decoder accepts
  // after the object. One more space crosses the cap, and the size message is reported rather than
  // any other.
  std::string padded = File({Entry("")});
  padded += std::string(kMaxProfilesBytes - padded.size(), ' ');
  // 201 and 200 entries straddle the per-file connection cap.
  std::vector<std::string> many(201, Entry(""));
  std::vector<std::string> most(200, Entry(""));
  const std::string pref =
      "protocol preference requires both lowercase64hex candidateID and reviewedHash, or both "
      "empty";
  const std::string version = "expected settings version 1 and at most 200 connections";
  // The error column is matched exactly unless it ends in ": ", in which case only that prefix is
  // compared. Names of 4096 characters pass and 4097 fail, and notifyUUID has the same limit. In
  // "first failure wins", decoding the whole document fails on entry 1's type before entry 0's
  // unsupported kind is ever checked.
  std::vector<Case> cases = {
      {"empty list", File({}), ""},
      {"every key",
       File(
           {Entry(R"("protocolCandidateID":")" + kHashA + R"(","protocolReviewedHash":")" + kHashB +
                  R"(","protocol":"","port":"/dev/ttyUSB0","baud":9600,)"
                  R"("dataBits":7,"stopBits":"2","parity":"even","bleAddress":"",)"
                  R"("serviceUUID":"","writeUUID":"","notifyUUID":"",)"
                  R"("writeWithoutResponse":true)")}),
       ""},
      {"exactly 1 MiB", padded, ""},
      {"over 1 MiB", padded + " ", "connection settings exceed 1 MiB"},
      {"syntax", "{", "invalid connection settings: "},
      {"not an object", "[]", "invalid connection settings: cannot decode value: expected object"},
      {"unknown top-level key", File({}, R"(,"extra":1)"),
       R"(invalid connection settings: unknown key "extra")"},
      {"unknown entry key", File({Entry(""), Entry(R"("host":"h")")}),
       R"(invalid connection settings: connections.1: unknown key "host")"},
      {"wrong type", File({Entry(R"("baud":"fast")")}),
       "invalid connection settings: cannot decode connections.0.baud: expected integer"},
      {"trailing object", File({}) + "{}", "trailing connection settings data"},
      {"trailing text", File({}) + " x", "trailing connection settings data"},
      {"trailing white space", File({}) + " \n\t\r\n", ""},
      {"version 2", R"({"version":2,"connections":[]})", version},
      {"no version", R"({"connections":[]})", version},
      {"200 entries", File(most), ""},
      {"201 entries", File(many), version},
      {"candidate without hash", File({Entry(R"("protocolCandidateID":")" + kHashA + "\"")}), pref},
      {"upper-case hash",
       File({Entry(R"("protocolCandidateID":")" + kHashA + R"(","protocolReviewedHash":")" +
                   std::string(64, 'A') + "\"")}),
       pref},
      {"short hash",
       File({Entry(R"("protocolCandidateID":")" + kHashA + R"(","protocolReviewedHash":")" +
                   std::string(63, 'a') + "\"")}),
       pref},
      {"kind tcp", File({Entry(R"("kind":"tcp")")}), R"(unsupported saved connection kind "tcp")"},
      {"kind quoted", File({R"({"kind":"a\"b\n"})"}),
       R"(unsupported saved connection kind "a\"b\n")"},
      {"kind empty", File({R"({"name":"x"})"}), R"(unsupported saved connection kind "")"},
      {"name 4096", File({Entry(R"("name":")" + std::string(4096, 'n') + "\"")}), ""},
      {"name 4097", File({Entry(R"("name":")" + std::string(4097, 'n') + "\"")}),
       "saved connection field too long"},
      {"notifyUUID 4097", File({Entry(R"("notifyUUID":")" + std::string(4097, 'u') + "\"")}),
       "saved connection field too long"},
      {"first failure wins", File({Entry(R"("kind":"tcp")"), Entry(R"("name":1)")}),
       "invalid connection settings: cannot decode connections.1.name: expected string"},
  };
  for (const Case& c : cases) {
    auto got = decodeProfiles(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // The prefix form is used where the rest of the message comes from the JSON parser.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(got.message().starts_with(c.error)) << c.name << ": " << got.message();
      else
        EXPECT_EQ(got.message(), c.error) << c.name;
    }
  }
}

// Damaged files (flipped bytes, cuts, inserted characters) are refused or read, never crash,
// and whatever is accepted encodes to a file that is accepted again.
TEST(DecodeProfilesTest, DamagedFilesNeverCrash) {
  // The starting document holds a serial config with a non-ASCII name and a valid hash pair,
  // twice. The fixed seed makes the rng sequence repeatable from run to run.
  core::Config c;
  c.Name = "dev \u00e9";
  c.Kind = "serial";
  c.Port = "/dev/ttyUSB0";
  c.ProtocolCandidateID = kHashA;
  c.ProtocolReviewedHash = kHashB;
  const std::string good = encodeProfiles({c, c});
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = DamagedJson(good, rng);
    auto got = decodeProfiles(doc);
    if (!got.ok()) continue;
    ++accepted;
    // Round trip: whatever the decoder accepts must re-encode into a document that it accepts
    // again.
    EXPECT_TRUE(decodeProfiles(encodeProfiles(*got)).ok()) << doc;
  }
  // At least one variant must be accepted, otherwise the round-trip check never runs.
  EXPECT_GT(accepted, 0);
}

TEST(DecodeProfilesTest, EncodingIsIndentedAndReadsBack) {
  core::Config c;
  c.Name = "lb <1>";
  c.Kind = "loopback";
  c.Baud = 115200;
  std::string text = encodeProfiles({c});
  EXPECT_EQ(text, R"({
  "version": 1,
  "connections": [
    {
      "protocol": "",
      "name": "lb \u003c1\u003e",
      "kind": "loopback",
      "port": "",
      "baud": 115200,
      "dataBits": 0,
      "stopBits": "",
      "parity": "",
      "bleAddress": "",
      "serviceUUID": "",
      "writeUUID": "",
      "notifyUUID": "",
      "writeWithoutResponse": false
    }
  ]
}
)");
  auto back = decodeProfiles(text);
  ASSERT_TRUE(back.ok()) << back.message();
  // Decoding the encoded text must reproduce the Config exactly.
  EXPECT_EQ(*back, std::vector<core::Config>{c});
}

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "profiles-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates a uniquely named directory. dir_ lies two
    // levels below it and is left uncreated on purpose.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ + "/config/brelmont";  // missing: made on first save
    path_ = dir_ + "/connections.json";
    // The final 1 overwrites any value already in the environment.
    setenv("BRELMONT_CONFIG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BRELMONT_CONFIG_DIR");
    fs::remove_all(root_);
  }

  // Startup is where the saved file is read, so a test that prepares a file writes it before
  // calling this.
  std::unique_ptr<App> Start() {
    auto app = NewApp();
    app->Startup();
    return app;
  }
  static CallResult Call(App& app, std::string_view method, std::string_view args) {
    // as_array throws if args is not a JSON array.
    boost::json::array a = boost::json::parse(args).as_array();
    return app.Call(method, a);
  }
  // The sessions' configurations in creation order (session-2 before session-10), as JSON.
  static std::vector<std::string> Configs(App& app) {
    auto sessions = app.manager().Snapshot().Sessions;
    // Sorting by ID length first and then by bytes puts session-2 before session-10, which is
    // creation order for IDs of the form session-N.
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      return a.ID.size() != b.ID.size() ? a.ID.size() < b.ID.size() : a.ID < b.ID;
    });
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(ToJson(s.Config));
    return out;
  }
  std::string ReadFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const std::string& bytes) const {
    // The directory has to be created here because it does not exist at the start of a test.
    fs::create_directories(dir_);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // The exact text ConnectionStorageError reports after a failed load. why is the decoder's or the
  // reader's message.
  std::string LoadMessage(const std::string& why) const {
    return "Connection settings could not be loaded (" + path_ + "): " + why +
           ". Existing file preserved; changes remain in memory until the file is repaired and "
           "the app restarted.";
  }

  std::string root_, dir_, path_;
};

TEST_F(ProfilesTest, FirstStartThenRestartRestoresInOrder) {
  auto app = Start();
  EXPECT_EQ(app->ConnectionStorageError(), "");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(app->profilesPath(), path_);

  // The first successful change writes the file, which did not exist before.
  ASSERT_TRUE(Call(*app, "CreateSession", R"([{"kind":"loopback","name":"first"}])").ok);
  ASSERT_TRUE(fs::exists(path_));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The file is owner read/write only (0600), and the directory the app created is owner-only
  // (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Enough sessions that byte order of IDs (session-10 before session-2) differs from
  // creation order.
  for (int i = 2; i <= 11; ++i)
    ASSERT_TRUE(Call(*app, "CreateSession",
                     R"([{"kind":"serial","port":"/dev/ttyS)" + std::to_string(i) +
                         R"(","name":"s)" + std::to_string(i) + R"("}])")
                    .ok);
  ASSERT_TRUE(Call(*app, "CreateDemo", R"(["sim-at"])").ok);
  ASSERT_TRUE(Call(*app, "UpdateSession",
                   R"(["session-2",{"kind":"serial","port":"/dev/ttyUSB9","name":"renamed",)"
                   R"("baud":9600,"dataBits":7,"stopBits":"2","parity":"odd"}])")
                  .ok);
  ASSERT_TRUE(Call(*app, "RemoveSession", R"(["session-3"])").ok);
  std::vector<std::string> before = Configs(*app);
  // 1 loopback session + 10 serial sessions + 1 demo − 1 removed = 11.
  ASSERT_EQ(before.size(), 11u);
  app->Shutdown();
  app.reset();

  // Two restarts in a row: what one restart loaded and saved must load again into the same
  // sessions.
  for (int round = 0; round < 2; ++round) {
    app = Start();
    EXPECT_EQ(app->ConnectionStorageError(), "");
    EXPECT_EQ(Configs(*app), before) << "round " << round;
    // Restored sessions are disconnected; a connect writes the file again unchanged.
    std::string text = ReadFile();
    // Connect saves, but connection state is not part of the file, so the bytes must stay
    // identical.
    ASSERT_TRUE(Call(*app, "Connect", R"(["session-1"])").ok);
    EXPECT_EQ(ReadFile(), text);
    app->Shutdown();
    app.reset();
  }
}

TEST_F(ProfilesTest, EveryListedActionSaves) {
  auto app = Start();
  // Deletes the file before each call and reports whether the call wrote it again.
  auto saves = [&](std::string_view method, std::string_view args) {
    fs::remove(path_);
    Call(*app, method, args);
    return fs::exists(path_);
  };
  EXPECT_TRUE(saves("CreateSession", R"([{"kind":"loopback"}])"));
  EXPECT_TRUE(saves("UpdateSession", R"(["session-1",{"kind":"loopback","name":"x"}])"));
  EXPECT_TRUE(saves("Connect", R"(["session-1"])"));
  EXPECT_TRUE(saves("Connect", R"(["session-9"])"));  // failed: saved all the same
  EXPECT_FALSE(saves("Disconnect", R"(["session-1"])"));
  EXPECT_FALSE(saves("Clear", R"(["session-1"])"));
  EXPECT_TRUE(saves("CreateDemo", R"(["sim-binary"])"));
  // An unknown demo, an unsupported kind and an update of an unknown session are refused without
  // saving, unlike the failed Connect and RemoveSession.
  EXPECT_FALSE(saves("CreateDemo", R"(["no-such-profile"])"));
  EXPECT_FALSE(saves("CreateSession", R"([{"kind":"tcp"}])"));
  EXPECT_FALSE(saves("UpdateSession", R"(["session-9",{"kind":"loopback"}])"));
  EXPECT_TRUE(saves("RemoveSession", R"(["session-9"])"));  // failed: saved all the same
  EXPECT_TRUE(saves("RemoveSession", R"(["session-1"])"));
  // After session-1 is removed, only the sim-binary demo is left.
  auto back = decodeProfiles(ReadFile());
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Kind, "sim-binary");
}

TEST_F(ProfilesTest, UnreadableFilesBlockSavingAndStayUntouched) {
  struct Case {
    std::string name, bytes, why;
    size_t restored;
  };
  std::vector<std::string> many(201, Entry(""));
  // Each case puts bytes on disk before Start. The binary case is built with an explicit length so
  // that all its bytes are kept, and its reason is not compared exactly. In the last case the
  // first entry is restored, the second is refused when its session is created, and the third is
  // never reached.
  std::vector<Case> cases = {
      {"201 entries", File(many), "expected settings version 1 and at most 200 connections", 0},
      {"unknown key", File({Entry(R"("colour":"red")")}),
       R"(invalid connection settings: connections.0: unknown key "colour")", 0},
      {"kind tcp", File({Entry(R"("kind":"tcp")")}), R"(unsupported saved connection kind "tcp")",
       0},
      {"binary junk", std::string("\x00\xff{\"version\"", 12), "", 0},
      // Valid for the file, refused by session creation: the sessions before it stay.
      {"refused by creation", File({Entry(""), Entry(R"("protocol":"other")"), Entry("")}),
       "unsupported protocol binding", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.bytes);
    auto app = Start();
    if (!c.why.empty()) {
      EXPECT_EQ(app->ConnectionStorageError(), LoadMessage(c.why));
    }
    // Every case, including the one with no exact reason, must start with the first 40 characters
    // of the load-failure text.
    EXPECT_TRUE(app->ConnectionStorageError().starts_with(LoadMessage("").substr(0, 40)));
    EXPECT_EQ(app->manager().Snapshot().Sessions.size(), c.restored);
    // The actions that normally save (create, connect, remove, demo) now change memory only.
    ASSERT_TRUE(Call(*app, "CreateSession", R"([{"kind":"loopback"}])").ok);
    Call(*app, "Connect", R"(["session-1"])");
    Call(*app, "RemoveSession", R"(["session-1"])");
    ASSERT_TRUE(Call(*app, "CreateDemo", R"(["sim-at"])").ok);
    EXPECT_EQ(ReadFile(), c.bytes);
    // The bound method returns the same text as a JSON string, hence the leading quote.
    EXPECT_TRUE(Call(*app, "ConnectionStorageError", "[]")
                    .json.starts_with("\"Connection settings could not be loaded"));
    app->Shutdown();
  }
}

TEST_F(ProfilesTest, UnreadablePathBlocks) {
  // A directory at the file's path makes the read fail. Saving is then blocked, so the directory
  // and its child are still there after a create.
  fs::create_directories(path_ + "/inside");  // a directory where the file should be
  auto app = Start();
  EXPECT_EQ(app->ConnectionStorageError(), LoadMessage("read " + path_ + ": Is a directory"));
  ASSERT_TRUE(Call(*app, "CreateSession", R"([{"kind":"loopback"}])").ok);
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_TRUE(fs::exists(path_ + "/inside"));
}

TEST_F(ProfilesTest, FailedSavesAreReportedAndRecover) {
  auto app = Start();
  ASSERT_TRUE(Call(*app, "CreateSession", R"([{"kind":"loopback","name":"a"}])").ok);
  std::string saved = ReadFile();

  // A non-empty directory in the file's place makes the replacement fail.
  fs::remove(path_);
  fs::create_directories(path_ + "/x");
  ASSERT_TRUE(Call(*app, "CreateSession", R"([{"kind":"loopback","name":"b"}])").ok);
  std::string error = app->ConnectionStorageError();
  EXPECT_TRUE(
      error.starts_with("Connection settings could not be saved: rename " + dir_ + "/.brelmont-"))
      << error;
  // The failed save must not leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".brelmont-")) << e.path();

  // Once the path is free again, the next saving action succeeds, clears the error and writes both
  // sessions.
  fs::remove_all(path_);
  ASSERT_TRUE(Call(*app, "Connect", R"(["session-2"])").ok);
  EXPECT_EQ(app->ConnectionStorageError(), "");
  auto back = decodeProfiles(ReadFile());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 2u);
  app->Shutdown();
}

TEST_F(ProfilesTest, MoreThanTwoHundredSessionsAreNotSaved) {
  auto app = Start();
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(Call(*app, "CreateSession", R"([{"kind":"loopback"}])").ok);
  EXPECT_EQ(app->ConnectionStorageError(), "");
  std::string full = ReadFile();
  // The 201st session exists in memory, but the file keeps the 200-session version, and the error
  // clears once a removal brings the count back to 200.
  ASSERT_TRUE(Call(*app, "CreateSession", R"([{"kind":"loopback"}])").ok);
  EXPECT_EQ(app->ConnectionStorageError(),
            "Connection settings could not be saved: expected settings version 1 and at most 200 "
            "connections");
  EXPECT_EQ(ReadFile(), full);
  ASSERT_TRUE(Call(*app, "RemoveSession", R"(["session-201"])").ok);
  EXPECT_EQ(app->ConnectionStorageError(), "");
  app->Shutdown();
}

TEST_F(ProfilesTest, NoConfigurationDirectory) {
  unsetenv("BRELMONT_CONFIG_DIR");
  // With no config-directory variable, no HOME and no XDG_CONFIG_HOME there is nowhere to save,
  // but the app still starts and creates sessions. Variables that were set are restored right
  // after startup, before any expectation can fail.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  std::string xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  auto app = Start();
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  if (!xdg.empty()) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  EXPECT_EQ(app->ConnectionStorageError(),
            "Connection settings: neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_TRUE(Call(*app, "CreateSession", R"([{"kind":"loopback"}])").ok);
}

}  // namespace
}  // namespace tw::app
