// Instruction sequence files and log saving: the validation rules with their numbered texts,
// and the bound methods around the file dialogs (titles, filters, default names, cancelling,
// atomic writes).
#include "app/sequence.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "app/app.h"
#include "app/serve_dialogs.h"
#include "core/manager.h"
#include "damaged_json.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;

// Builds one instruction object from four valid fields, then appends the given fields after them.
// A case such as "format HEX" therefore holds two "format" keys, and its expected "invalid format"
// shows that the decoder acts on the appended value.
std::string Instr(const std::string& fields) {
  std::string base = R"("text":"hi","format":"text","encoding":"utf8","lineEnding":"none")";
  return "{" + base + (fields.empty() ? "" : "," + fields) + "}";
}
// The version is spliced in unquoted, so "2" becomes the number 2. An empty list gives
// "instructions":[], which the count rule refuses.
std::string Seq(const std::vector<std::string>& list, const std::string& version = "1") {
  std::string out = R"({"version":)" + version + R"(,"instructions":[)";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}

// The one message for a bad version or an instruction count outside the allowed range. Both
// decoding and encoding return it, and several cases below share it.
const std::string kCount =
    "Expected version=1 and 1\xE2\x80\x93"
    "1000 instructions";

// Each case pairs its input bytes with the exact expected message, or with a prefix when the
// message ends in ": ", because the parser's own detail follows that prefix.
TEST(DecodeSequenceTest, Rules) {
  struct Case {
    std::string name, bytes, error;  // error empty: accepted
  };
  std::string padded = Seq({Instr("")});
  // Pads with newlines, which JSON treats as whitespace, so the document is exactly
  // kMaxSequenceBytes long. The "over" case adds one more byte and is refused on size alone,
  // before any parsing.
  padded += std::string(kMaxSequenceBytes - padded.size(), '\n');
  std::vector<Case> cases = {
      {"one", Seq({Instr("")}), ""},
      {"unknown keys ignored",
       R"({"version":1,"note":"x","instructions":[)" + Instr(R"("colour":"red")") + "]}", ""},
      {"exactly 1 MiB", padded, ""},
      {"over 1 MiB", padded + "\n", "Sequence file exceeds 1 MiB"},
      {"syntax", "{", "Invalid sequence file: "},
      {"trailing data", Seq({Instr("")}) + " {}", "Invalid sequence file: "},
      {"not an object", "[]", "Invalid sequence file: cannot decode value: expected object"},
      {"wrong type", Seq({Instr(R"("delayMS":"5")")}),
       "Invalid sequence file: cannot decode instructions.0.delayMS: expected integer"},
      {"fraction", Seq({Instr(R"("delayMS":1.5)")}),
       "Invalid sequence file: cannot decode instructions.0.delayMS: expected integer"},
      {"version 2", Seq({Instr("")}, "2"), kCount},
      {"no version", R"({"instructions":[)" + Instr("") + "]}", kCount},
      {"null", "null", kCount},
      {"empty", Seq({}), kCount},
      {"1000", Seq(std::vector<std::string>(1000, Instr(""))), ""},
      {"1001", Seq(std::vector<std::string>(1001, Instr(""))), kCount},
      {"delay -1", Seq({Instr(""), Instr(R"("delayMS":-1)")}),
       "Instruction 2: text length or delay out of range"},
      {"delay 3600000", Seq({Instr(R"("delayMS":3600000)")}), ""},
      {"delay 3600001", Seq({Instr(R"("delayMS":3600001)")}),
       "Instruction 1: text length or delay out of range"},
      {"text 65536", Seq({Instr(R"("text":")" + std::string(65536, 'x') + "\"")}), ""},
      {"text 65537",
       Seq({Instr(""), Instr(""), Instr(R"("text":")" + std::string(65537, 'x') + "\"")}),
       "Instruction 3: text length or delay out of range"},
      {"format HEX", Seq({Instr(R"("format":"HEX")")}), "Instruction 1: invalid format"},
      {"format missing", Seq({R"({"text":"a","encoding":"utf8","lineEnding":"lf"})"}),
       "Instruction 1: invalid format"},
      {"hex needs encoding", Seq({R"({"text":"41","format":"hex","lineEnding":"lf"})"}),
       "Instruction 1: invalid encoding"},
      {"encoding utf-8", Seq({Instr(R"("encoding":"utf-8")")}), "Instruction 1: invalid encoding"},
      {"line ending CRLF", Seq({Instr(R"("lineEnding":"CRLF")")}),
       "Instruction 1: invalid line ending"},
      {"first failure wins", Seq({Instr(R"("format":"bin","lineEnding":"x")")}),
       "Instruction 1: invalid format"},
  };
  // Cases run in order and report by name, so one failing case does not hide the others.
  for (const Case& c : cases) {
    auto got = decodeSequence(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Parser messages carry a detail after "Invalid sequence file: ", so only the prefix is
      // compared for those cases.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(got.message().starts_with(c.error)) << c.name << ": " << got.message();
      else
        EXPECT_EQ(got.message(), c.error) << c.name;
    }
  }
}

// Damaged files are refused or read, never crash; what is accepted exports again.
TEST(DecodeSequenceTest, DamagedFilesNeverCrash) {
  // Starts from an encoder output that has non-ASCII text, a gbk encoding, crlf and a nonzero
  // delay. The damaged copies then start from a realistic file and not a minimal one.
  const std::string good = *encodeSequence(
      {{"AT+TEMP?\u00e9", "text", "gbk", "crlf", 10}, {"01 02", "hex", "utf8", "none", 0}});
  // A fixed seed makes the 3000 damaged documents the same on every run, so a failure can be
  // reproduced from the printed document.
  std::mt19937 rng(777);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = DamagedJson(good, rng);
    auto got = decodeSequence(doc);
    if (!got.ok()) continue;
    ++accepted;
    // Anything the decoder accepts must also pass the encoder's validation, since the two apply
    // the same rules.
    EXPECT_TRUE(encodeSequence(*got).ok()) << doc;
  }
  // Guards against damage that always breaks the file, which would leave the re-export check above
  // never running.
  EXPECT_GT(accepted, 0);
}

TEST(DecodeSequenceTest, EncodeIsIndentedAndReadsBack) {
  std::vector<core::SendRequest> list = {{"AT+TEMP?", "text", "ascii", "crlf", 0},
                                         {"01 03 <>", "hex", "utf8", "none", 250}};
  auto text = encodeSequence(list);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, R"({
  "version": 1,
  "instructions": [
    {
      "text": "AT+TEMP?",
      "format": "text",
      "encoding": "ascii",
      "lineEnding": "crlf",
      "delayMS": 0
    },
    {
      "text": "01 03 \u003c\u003e",
      "format": "hex",
      "encoding": "utf8",
      "lineEnding": "none",
      "delayMS": 250
    }
  ]
}
)");
  auto back = decodeSequence(*text);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  // Reading back undoes those escapes, so the text matches the original "01 03 <>".
  EXPECT_EQ((*back)[1].Text, "01 03 <>");
  EXPECT_EQ((*back)[1].DelayMS, 250);

  // Encoding an empty list fails with the same count message as decoding one.
  EXPECT_EQ(encodeSequence({}).message(), kCount);
  EXPECT_EQ(encodeSequence({{"x", "HEX", "utf8", "none", 0}}).message(),
            "Instruction 1: invalid format");
}

// Answers dialogs from a script and records what was asked.
class FakeDialogs : public Dialogs {
 public:
  // Records one dialog request. name stays empty for open dialogs, which take no default name.
  struct Asked {
    std::string kind, title, name;
    std::vector<FileFilter> filters;
  };
  // Returns the scripted answer. An empty string stands for the user cancelling, and an Error
  // stands for the dialog itself failing.
  Result<std::string> OpenFile(const std::string& title,
                               const std::vector<FileFilter>& filters) override {
    // The lock serialises calls into the fake, so records are appended one at a time.
    std::lock_guard lock(mu);
    asked.push_back({"open", title, "", filters});
    return answer;
  }
  Result<std::string> SaveFile(const std::string& title, const std::string& name,
                               const std::vector<FileFilter>& filters) override {
    std::lock_guard lock(mu);
    asked.push_back({"save", title, name, filters});
    return answer;
  }
  std::mutex mu;
  std::vector<Asked> asked;
  // Defaults to cancelling, so a test that sets no answer writes nothing.
  Result<std::string> answer = std::string();
};

class FileMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates a private directory, so parallel test runs
    // do not collide.
    std::string pattern = (fs::temp_directory_path() / "file-methods-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Set before Startup so that any configuration the app writes lands inside the temporary
    // directory.
    setenv("BRELMONT_CONFIG_DIR", (dir_ + "/config").c_str(), 1);
    app_->Startup(&dialogs_);
  }
  void TearDown() override {
    // Shutdown runs before the directory is removed, because the app may still hold files in it.
    app_->Shutdown();
    unsetenv("BRELMONT_CONFIG_DIR");
    fs::remove_all(dir_);
  }
  CallResult Call(std::string_view method, std::string_view args) {
    // Method arguments are a JSON array, and as_array throws if the text is anything else.
    boost::json::array a = boost::json::parse(args).as_array();
    return app_->Call(method, a);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string Quote(const std::string& s) {
    // Serialises the path as a JSON string, which is how a successful save reports its path in
    // CallResult.json.
    return boost::json::serialize(boost::json::value(s));
  }

  std::string dir_;
  FakeDialogs dialogs_;
  // Created when the fixture is constructed, before SetUp runs Startup.
  std::unique_ptr<App> app_ = NewApp();
};

TEST_F(FileMethodsTest, SaveLogAsksThenWritesTheExport) {
  // Creates, connects and sends on a loopback session, so the log has at least one entry to
  // export.
  ASSERT_TRUE(Call("CreateSession", R"([{"kind":"loopback"}])").ok);
  ASSERT_TRUE(Call("Connect", R"(["session-1"])").ok);
  ASSERT_TRUE(Call("Send", R"(["session-1",{"text":"ping"}])").ok);

  // An export failure comes before any dialog.
  EXPECT_EQ(Call("SaveLog", R"(["session-9"])").error, "session not found");
  EXPECT_TRUE(dialogs_.asked.empty());

  // Cancelled: empty path, nothing written.
  auto cancelled = Call("SaveLog", R"(["session-1"])");
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  // A cancelled save succeeds with an empty JSON string rather than an error.
  EXPECT_EQ(cancelled.json, "\"\"");
  ASSERT_EQ(dialogs_.asked.size(), 1u);
  EXPECT_EQ(dialogs_.asked[0].kind, "save");
  EXPECT_EQ(dialogs_.asked[0].title, "Save session log (retained buffer)");
  EXPECT_EQ(dialogs_.asked[0].name, "brelmont.log");
  ASSERT_EQ(dialogs_.asked[0].filters.size(), 1u);
  EXPECT_EQ(dialogs_.asked[0].filters[0].name, "Log files");
  EXPECT_EQ(dialogs_.asked[0].filters[0].pattern, "*.log;*.txt");

  std::string path = dir_ + "/session.log";
  { std::ofstream(path) << "previous"; }
  dialogs_.answer = path;
  auto saved = Call("SaveLog", R"(["session-1"])");
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.json, Quote(path));
  EXPECT_EQ(Read(path), *app_->manager().ExportLog("session-1"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The saved file ends up with owner read and write only, even though it replaces a file made
  // with default permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The locale of the dialog texts; a failed write is the method's error.
  ASSERT_TRUE(Call("SetLocale", R"(["zh-CN"])").ok);
  // The target directory does not exist. The failure names the creation of a temporary file in
  // that directory, which shows the write goes through a temporary file there.
  dialogs_.answer = dir_ + "/missing/x.log";
  auto failed = Call(
      "SaveSelectedLog",
      R"([{"sessionID":"session-1","expectedGeneration":1,"keys":[{"generation":1,"sequence":1}]}])");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.error.starts_with("create temporary file in " + dir_ + "/missing"))
      << failed.error;
  // The dialog texts follow the locale set just before, while the default file name and pattern
  // stay the same.
  EXPECT_EQ(dialogs_.asked.back().title, "保存会话日志（当前保留缓存）");
  EXPECT_EQ(dialogs_.asked.back().name, "brelmont-selected.json");
  EXPECT_EQ(dialogs_.asked.back().filters[0].name, "日志文件");
  EXPECT_EQ(dialogs_.asked.back().filters[0].pattern, "*.json");
}

TEST_F(FileMethodsTest, SelectedLogRefusesStaleSelectionsBeforeTheDialog) {
  ASSERT_TRUE(Call("CreateSession", R"([{"kind":"loopback"}])").ok);
  ASSERT_TRUE(Call("Connect", R"(["session-1"])").ok);
  ASSERT_TRUE(Call("Send", R"(["session-1",{"text":"ping"}])").ok);
  auto stale = Call(
      "SaveSelectedLog",
      R"([{"sessionID":"session-1","expectedGeneration":7,"keys":[{"generation":1,"sequence":1}]}])");
  EXPECT_FALSE(stale.ok);
  EXPECT_TRUE(dialogs_.asked.empty());

  std::string path = dir_ + "/sel.json";
  dialogs_.answer = path;
  auto saved = Call(
      "SaveSelectedLog",
      R"([{"sessionID":"session-1","expectedGeneration":1,"keys":[{"generation":1,"sequence":1}]}])");
  ASSERT_TRUE(saved.ok) << saved.error;
  // The selected-log export is a JSON document that names its session.
  auto doc = boost::json::parse(Read(path));
  EXPECT_EQ(doc.at("sessionID").as_string(), "session-1");
}

TEST_F(FileMethodsTest, ExportAndImportSequence) {
  const std::string list =
      R"([[{"text":"AT","format":"text","encoding":"ascii","lineEnding":"crlf","delayMS":10}]])";
  // Refused before any dialog.
  EXPECT_EQ(Call("ExportSequence", "[[]]").error, kCount);
  // An instruction with only text lacks a format and is refused before any dialog opens.
  EXPECT_EQ(Call("ExportSequence", R"([[{"text":"AT"}]])").error, "Instruction 1: invalid format");
  EXPECT_TRUE(dialogs_.asked.empty());

  EXPECT_EQ(Call("ExportSequence", list).json, "\"\"");  // cancelled
  ASSERT_EQ(dialogs_.asked.size(), 1u);
  EXPECT_EQ(dialogs_.asked[0].title, "Export instruction sequence");
  EXPECT_EQ(dialogs_.asked[0].name, "instructions.json");
  EXPECT_EQ(dialogs_.asked[0].filters[0].name, "JSON sequence");
  EXPECT_EQ(dialogs_.asked[0].filters[0].pattern, "*.json");

  std::string path = dir_ + "/seq.json";
  dialogs_.answer = path;
  ASSERT_EQ(Call("ExportSequence", list).json, Quote(path));
  // The written file ends with the encoder's trailing newline.
  EXPECT_TRUE(Read(path).ends_with("}\n"));

  ASSERT_TRUE(Call("SetLocale", R"(["ja"])").ok);
  auto imported = Call("ImportSequence", "[]");
  ASSERT_TRUE(imported.ok) << imported.error;
  // Stripping the outer argument brackets leaves the list itself. The list is already written in
  // the encoder's key order, so importing returns it unchanged.
  EXPECT_EQ(imported.json, list.substr(1, list.size() - 2));
  EXPECT_EQ(dialogs_.asked.back().kind, "open");
  EXPECT_EQ(dialogs_.asked.back().title, "コマンドシーケンスを読み込む");
  EXPECT_EQ(dialogs_.asked.back().filters[0].name, "JSON シーケンス");

  boost::json::array text_arg{boost::json::string(Read(path))};
  // Importing the file's text directly gives the same result as importing through the dialog.
  EXPECT_EQ(app_->Call("ImportSequenceText", text_arg).json, imported.json);
  EXPECT_EQ(Call("ImportSequenceText", R"(["{\"version\":2}"])").error, kCount);

  { std::ofstream(path) << Seq({Instr(R"("delayMS":-1)")}); }
  EXPECT_EQ(Call("ImportSequence", "[]").error, "Instruction 1: text length or delay out of range");
  dialogs_.answer = dir_ + "/none.json";
  EXPECT_EQ(Call("ImportSequence", "[]").error,
            "open " + dir_ + "/none.json: No such file or directory");
  dialogs_.answer = std::string();
  // A cancelled import yields null, where a cancelled export yields an empty string.
  EXPECT_EQ(Call("ImportSequence", "[]").json, "null");  // cancelled
  // A dialog error is passed on unchanged by both import and export.
  dialogs_.answer = Error("dialog failed");
  EXPECT_EQ(Call("ImportSequence", "[]").error, "dialog failed");
  EXPECT_EQ(Call("ExportSequence", list).error, "dialog failed");
}

TEST_F(FileMethodsTest, ImportReadsAtMostOneMebibyte) {
  std::string path = dir_ + "/big.json";
  std::string doc = Seq({Instr("")});
  // Pads with spaces to exactly the limit, so one extra byte below pushes the file over it.
  doc += std::string(kMaxSequenceBytes - doc.size(), ' ');
  { std::ofstream(path, std::ios::binary) << doc; }
  EXPECT_TRUE(readSequenceFile(path).ok());
  { std::ofstream(path, std::ios::binary) << doc << ' '; }
  EXPECT_EQ(readSequenceFile(path).message(), "Sequence file exceeds 1 MiB");
}

TEST(FileMethodsWithoutShellTest, NoDialogsIsAnError) {
  // Without Startup no dialogs are set, so ImportSequence fails while ImportSequenceText still
  // works.
  auto app = NewApp();
  EXPECT_EQ(app->ImportSequence().message(), "file dialogs are not available");
  EXPECT_TRUE(app->ImportSequenceText(Seq({Instr("")})).ok());
}

TEST_F(FileMethodsTest, ServeModeSavesIntoExports) {
  // Serve-mode dialogs pick paths themselves under the config directory's exports folder, with no
  // user involved.
  ServeDialogs serve(dir_ + "/config");
  auto app = NewApp();
  app->Startup(&serve);
  ASSERT_TRUE(app->manager().CreateSession({}).ok());
  std::string exports = dir_ + "/config/exports/";
  EXPECT_EQ(*app->SaveLog("session-1"), exports + "brelmont.log");
  // A second save with the same default name gets " (2)" added instead of overwriting the first
  // file.
  EXPECT_EQ(*app->SaveLog("session-1"), exports + "brelmont (2).log");
  EXPECT_EQ(Read(exports + "brelmont (2).log"), *app->manager().ExportLog("session-1"));
  // Serve mode offers no open-file dialog, so import fails.
  EXPECT_TRUE(app->ImportSequence().message().starts_with("no open-file dialog"));
  app->Shutdown();
}

}  // namespace
}  // namespace tw::app
