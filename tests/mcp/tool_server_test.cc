/*
 * Drives the MCP tool server end to end with JSON-RPC tools/call messages. A FakeStore stands in
 * for the candidate store, so each test can script the Stage, List, Inspect and ReadPackage
 * answers and check the arguments the server passed. The ToolServerTest fixture builds a server
 * over the shared fake. Its Call helper wraps a tool name and raw argument text into a Message,
 * dispatches it, and splits the reply into a JSON-RPC error or a tool result. Tests cover tool
 * registration and schemas, embedded development resources, argument bounds and check order,
 * mapping of store errors, the output size limit, the two-slot gate and cancellation.
 */
#include "mcp/tool_server.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/json_writer.h"

namespace tw::mcp {
namespace {

namespace json = boost::json;

// Reads a repository file under TW_SOURCE_DIR as raw bytes, so tool output can be compared with
// the file exactly. The stream state is not checked, so a file that cannot be opened yields an
// empty string.
std::string ReadSource(const std::string& rel) {
  std::ifstream f(std::string(TW_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sixty-four lowercase hex characters, the form inspect_candidate requires of an id, so requests
// built from it pass the id format check.
constexpr char kID[] = "1111111111111111111111111111111111111111111111111111111111111111";

// A store whose answers the test sets; Stage can be held until released.
class FakeStore : public CandidateStore {
 public:
  // Counts itself in staging and signals cv so WaitStaging can see it. It then blocks while hold
  // is set, until Release clears hold or the token is cancelled. A cancelled token becomes a store
  // failure carrying the token's error, which is how the service-token test sees "context
  // canceled". Otherwise stageResult is returned.
  store::Result<store::Candidate> Stage(const CancelToken& token, std::string_view pkg,
                                        std::string_view fixtures) override {
    // The callback takes mu before notifying, so a cancel cannot fall between the predicate check
    // and the wait and be missed.
    uint64_t wake = token.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    staging++;
    cv.notify_all();
    // The predicate is rechecked on every wakeup, so spurious wakeups and notifications aimed at
    // WaitStaging do not release a held call.
    cv.wait(lock, [&] { return !hold || token.Cancelled(); });
    staging--;
    lastPackage = std::string(pkg);  // under mu: the gate test runs two Stage calls at once
    lock.unlock();
    // A zero handle from OnCancel is treated as no callback registered and is not removed.
    if (wake) token.RemoveCallback(wake);
    if (token.Cancelled()) return store::Failure(token.Err().error());
    return stageResult;
  }
  // Records the cursor and limit the server forwarded, so tests can check defaults and bounds.
  // Returns the scripted page or failure.
  store::Result<store::Page> List(std::string_view cursor, int64_t limit) override {
    lastCursor = std::string(cursor);
    lastLimit = limit;
    return listResult;
  }
  // Records the id the server asked for and returns the scripted candidate or failure.
  store::Result<store::Candidate> Inspect(std::string_view id) override {
    lastID = std::string(id);
    return inspectResult;
  }
  // Records the hash the package section read by. It matches the PackageHash of the candidate
  // returned by Inspect.
  store::Result<std::string> ReadPackage(std::string_view hash) override {
    lastHash = std::string(hash);
    return packageResult;
  }
  // Must be called before joining threads that are staging with hold set; otherwise they wait
  // until their token is cancelled.
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Returns once exactly n Stage calls are between their increment and decrement. Stage notifies
  // on entry, so the nth arrival wakes this wait.
  void WaitStaging(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return staging == n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  // When true, Stage parks after counting itself. Set it before starting the threads that stage.
  bool hold = false;
  // Number of Stage calls currently inside the held region, guarded by mu.
  int staging = 0;
  // Scripted answers for the four store methods. Each defaults to a success value, and tests
  // overwrite it with a value or a store failure.
  store::Result<store::Candidate> stageResult = store::Candidate{};
  store::Result<store::Page> listResult = store::Page{};
  store::Result<store::Candidate> inspectResult = store::Candidate{};
  store::Result<std::string> packageResult = std::string("{}");
  // Last arguments seen by each method. Only lastPackage is written under mu.
  std::string lastPackage, lastCursor, lastID, lastHash;
  int64_t lastLimit = 0;
};

// Builds a candidate with fixed hashes and metadata, plus a passed report holding `results` PING
// results and one metric. ResultCount is set to the same number. For example, SampleCandidate(12)
// gives sequences 0 to 11, which the report pagination tests slice.
store::Candidate SampleCandidate(int results) {
  store::Candidate c;
  c.ID = kID;
  c.PackageHash = std::string(64, '2');
  c.ReportHash = std::string(64, '3');
  c.PackageID = "pkg";
  c.Version = "1";
  c.EngineVersion = "0.1.0";
  c.FixtureHash = std::string(64, '4');
  c.Oracle = "independent";
  c.Provenance = "bench notes";
  c.Artifact.Expectations.ResultCount = results;
  c.Artifact.Report.status = "passed";
  c.Artifact.Report.packageHash = c.PackageHash;
  for (int i = 0; i < results; i++) {
    protocol::Result r;
    r.command = "PING";
    r.sequence = i;
    c.Artifact.Report.results.push_back(r);
  }
  protocol::Measurement m;
  m.value = 1.5;
  c.Artifact.Report.metrics.push_back(m);
  return c;
}

// Decoded tools/call response. rpcError, code and message are filled for a JSON-RPC error;
// isError, text and value are filled for a tool result. The other group keeps its defaults.
struct Reply {
  bool rpcError = false;
  int64_t code = 0;
  std::string message;  // JSON-RPC error message
  bool isError = false;
  std::string text;   // the text item
  json::value value;  // structured content
  // Reads the first diagnostic's fields from the structured content. at() throws when there are
  // none, so call these only on error results.
  std::string DiagCode() const {
    return std::string(value.at("diagnostics").at(0).at("code").as_string());
  }
  std::string DiagMessage() const {
    return std::string(value.at("diagnostics").at(0).at("message").as_string());
  }
};

class ToolServerTest : public ::testing::Test {
 protected:
  // store_ is declared before server_, so it exists when NewServer receives it. Tests then change
  // the shared fake's fields and the server sees the changes.
  ToolServerTest() : store_(std::make_shared<FakeStore>()), server_(NewServer(store_)) {}

  // Builds params by concatenation, so rawArgs goes in unparsed. This lets tests send duplicate
  // keys, non-objects or oversized strings. An empty rawArgs leaves out the arguments member
  // entirely. The reply is dereferenced, so each call here must produce a response.
  Reply Call(const Server& s, std::string_view tool, std::string_view rawArgs,
             const CancelToken& token = CancelToken()) {
    std::string params = "{\"name\":\"" + std::string(tool) + "\"";
    if (!rawArgs.empty()) params += ",\"arguments\":" + std::string(rawArgs);
    params += "}";
    Message m{"1", "tools/call", params};
    json::value r = json::parse(*s.Dispatch(m, token));
    Reply out;
    if (r.as_object().contains("error")) {
      out.rpcError = true;
      out.code = r.at("error").at("code").as_int64();
      out.message = std::string(r.at("error").at("message").as_string());
      return out;
    }
    const json::object& res = r.at("result").as_object();
    out.isError = res.at("isError").as_bool();
    out.text = std::string(res.at("content").at(0).at("text").as_string());
    out.value = res.at("structuredContent");
    // Every tool result must carry the same JSON as its text item and as structuredContent;
    // checking it here covers every test.
    EXPECT_EQ(json::parse(out.text), out.value);
    return out;
  }
  Reply Call(std::string_view tool, std::string_view rawArgs) {
    return Call(*server_, tool, rawArgs);
  }

  // Encodes s as a quoted, escaped JSON string literal, so arbitrary package text can be embedded
  // in argument JSON.
  static std::string Str(std::string_view s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
  }
  // Argument object for test_plugin and stage_plugin, with both documents passed as JSON strings.
  static std::string PkgArgs(std::string_view pkg, std::string_view fixtures) {
    return "{\"pkgJSON\":" + Str(pkg) + ",\"fixturesJSON\":" + Str(fixtures) + "}";
  }

  std::shared_ptr<FakeStore> store_;
  std::unique_ptr<Server> server_;
};

TEST_F(ToolServerTest, RegistersSixToolsWithContractSchemas) {
  const auto& tools = server_->tools();
  const char* names[] = {
      "get_development_contract", "validate_plugin",  "test_plugin", "stage_plugin",
      "list_candidates",          "inspect_candidate"};
  // The order is fixed. Later checks pick inspect_candidate as tools[5] and test_plugin as
  // tools[2] by position.
  ASSERT_EQ(tools.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    const Tool& t = tools[i];
    EXPECT_EQ(t.name, names[i]);
    EXPECT_TRUE(t.description.ends_with(" Contract: tarnwick://development/contract"));
    json::value schema = json::parse(t.inputSchema);
    EXPECT_EQ(schema.at("type").as_string(), "object");
    EXPECT_TRUE(schema.at("required").is_array());
    EXPECT_EQ(schema.at("additionalProperties"), json::value(false));
    // stage_plugin is the one tool expected to clear readOnlyHint and idempotentHint. None of the
    // six are destructive or open-world.
    bool stage = t.name == "stage_plugin";
    EXPECT_EQ(t.annotations.readOnlyHint, !stage);
    EXPECT_EQ(t.annotations.idempotentHint, !stage);
    EXPECT_FALSE(t.annotations.destructiveHint);
    EXPECT_FALSE(t.annotations.openWorldHint);
  }
  json::value inspect = json::parse(tools[5].inputSchema);
  EXPECT_EQ(inspect.at("required"), json::array({"id"}));
  EXPECT_EQ(inspect.at("properties").at("section").at("enum"),
            json::array({"summary", "report", "package"}));
  EXPECT_EQ(inspect.at("properties").at("offset").at("maximum").as_int64(), 2000);
  json::value test = json::parse(tools[2].inputSchema);
  // 4194304 bytes is 4MiB, the bound advertised for fixturesJSON.
  EXPECT_EQ(test.at("properties").at("fixturesJSON").at("maxLength").as_int64(), 4194304);
  EXPECT_EQ(test.at("required"), json::array({"pkgJSON", "fixturesJSON"}));
}

TEST_F(ToolServerTest, ResourcesServeTheEmbeddedDocuments) {
  // The two resource sets differ in the limits preamble of the contract: a line limit for stdio
  // and a request body limit for HTTP.
  const auto& stdio = DevelopmentResources(false);
  const auto& http = DevelopmentResources(true);
  ASSERT_EQ(stdio.size(), 8u);
  EXPECT_EQ(stdio[0].key, "contract");
  EXPECT_TRUE(stdio[0].text.starts_with("MCP limits: 10MiB JSON-RPC line, 9MiB tool arguments"));
  EXPECT_TRUE(http[0].text.starts_with("MCP limits: 10MiB HTTP request body, 9MiB"));
  EXPECT_NE(stdio[0].text.find("No enable/send tools.\n\n# Experimental protocol package 0.1 "
                               "\xe2\x80\x94 implemented contract"),
            std::string::npos);
  const std::pair<std::string, std::string> files[] = {
      {"examples/zolva", "examples/zolva.json"},
      {"examples/zolva/fixtures", "examples/zolva.fixtures.json"},
      {"examples/binary", "examples/binary.json"},
      {"examples/binary/fixtures", "examples/binary.fixtures.json"},
  };
  // Each example section must return the file bytes unchanged, as application/json, under a URI
  // built from the key.
  for (const auto& [key, file] : files) {
    Reply r = Call("get_development_contract", "{\"section\":\"" + key + "\"}");
    ASSERT_FALSE(r.rpcError) << key;
    EXPECT_EQ(r.value.at("text").as_string(), ReadSource(file)) << key;
    EXPECT_EQ(r.value.at("mimeType").as_string(), "application/json");
    EXPECT_EQ(r.value.at("uri").as_string(), "tarnwick://development/" + key);
  }
  // Omitting section selects the contract document as markdown.
  Reply contract = Call("get_development_contract", "{}");
  EXPECT_EQ(contract.value.at("section").as_string(), "contract");
  EXPECT_EQ(contract.value.at("mimeType").as_string(), "text/markdown");
  EXPECT_TRUE(contract.text.starts_with("{\"mimeType\":"));  // ad-hoc keys sorted
  Reply schema = Call("get_development_contract", "{\"section\":\"schema\"}");
  EXPECT_EQ(schema.value.at("mimeType").as_string(), "application/schema+json");

  // section must equal a whitelist key exactly. Traversal, a file URI, a prefix-like name and the
  // full resource URI all get the whitelist error.
  for (std::string bad : {"../examples/zolva.json", "file:///etc/passwd", "examples",
                          "tarnwick://development/contract"}) {
    Reply r = Call("get_development_contract", "{\"section\":" + Str(bad) + "}");
    EXPECT_TRUE(r.rpcError);
    EXPECT_EQ(r.message, "section is not in the development resource whitelist") << bad;
  }
  // 65 characters fails the length bound and gets the bounded-string message, not the whitelist
  // one.
  Reply tooLong =
      Call("get_development_contract", "{\"section\":" + Str(std::string(65, 'a')) + "}");
  EXPECT_EQ(tooLong.message, "section must be a bounded string");
}

TEST_F(ToolServerTest, ValidatePluginCompiles) {
  std::string pkg = ReadSource("examples/binary.json");
  Reply ok = Call("validate_plugin", "{\"pkgJSON\":" + Str(pkg) + "}");
  ASSERT_FALSE(ok.rpcError) << ok.message;
  EXPECT_FALSE(ok.isError);
  // Pins sorted key order and packageHash as the SHA-256 hex of the exact pkgJSON bytes.
  EXPECT_EQ(ok.text, "{\"diagnostics\":[],\"engineVersion\":\"0.1.0\",\"packageHash\":\"" +
                         Sha256Hex(pkg) + "\",\"status\":\"valid\"}");

  // A compile failure is a tool result with isError set, not a JSON-RPC error.
  Reply bad = Call("validate_plugin", "{\"pkgJSON\":\"{}\"}");
  EXPECT_TRUE(bad.isError);
  EXPECT_EQ(bad.value.at("status").as_string(), "compile_error");
  EXPECT_EQ(bad.DiagCode(), "BAD_SCHEMA");

  // The raw argument text is checked for repeated keys, so the second pkgJSON is refused rather
  // than overriding the first.
  Reply dup = Call("validate_plugin", "{\"pkgJSON\":\"{}\",\"pkgJSON\":\"{}\"}");
  EXPECT_EQ(dup.message, "duplicate argument pkgJSON");
  // 262145 is one over a 262144-character bound on the decoded string. It is reported as invalid
  // params, -32602.
  Reply big = Call("validate_plugin", "{\"pkgJSON\":" + Str(std::string(262145, ' ')) + "}");
  EXPECT_EQ(big.code, -32602);
  EXPECT_EQ(big.message, "pkgJSON must be a bounded string");
  std::string escaped = "\"" + std::string(6 * 262144 + 1, ' ') + "\"";
  Reply huge = Call("validate_plugin", "{\"pkgJSON\":" + escaped + "}");
  EXPECT_EQ(huge.message, "pkgJSON exceeds encoded size limit");
  // Empty rawArgs sends no arguments member at all.
  Reply none = Call("validate_plugin", "");
  EXPECT_EQ(none.message, "arguments must be an object");
}

TEST_F(ToolServerTest, TestPluginGradesReplays) {
  // Both shipped examples must pass replay against their own fixtures.
  for (std::string name : {"zolva", "binary"}) {
    Reply r = Call("test_plugin", PkgArgs(ReadSource("examples/" + name + ".json"),
                                          ReadSource("examples/" + name + ".fixtures.json")));
    ASSERT_FALSE(r.rpcError) << r.message;
    EXPECT_FALSE(r.isError) << name;
    EXPECT_EQ(r.value.at("status").as_string(), "passed") << r.text;
  }
  std::string pkg = ReadSource("examples/binary.json");
  std::string fixtures = ReadSource("examples/binary.fixtures.json");
  // Replaces the first occurrence only. A missing needle fails the test, so a change to the
  // example files cannot silently leave the input unedited.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // An oracle that vouches for nothing leaves the replay unverified, which is not an error.
  Reply unverified =
      Call("test_plugin", PkgArgs(pkg, replace(fixtures, "\"independent\"", "\"none\"")));
  EXPECT_EQ(unverified.value.at("status").as_string(), "unverified");
  EXPECT_FALSE(unverified.isError);
  // Demanding two results where the example yields one breaks the expectation, and that is an
  // error result.
  Reply failed = Call("test_plugin",
                      PkgArgs(pkg, replace(fixtures, "\"resultCount\": 1", "\"resultCount\": 2")));
  EXPECT_EQ(failed.value.at("status").as_string(), "expectation_failed");
  EXPECT_TRUE(failed.isError);
  // Fixtures with only a provenance give input_error.
  Reply input = Call("test_plugin", PkgArgs(pkg, "{\"provenance\":\"x\"}"));
  EXPECT_EQ(input.value.at("status").as_string(), "input_error");
  EXPECT_TRUE(input.isError);
  // A JSON array is not a package object, so status is compile_error.
  Reply compile = Call("test_plugin", PkgArgs("[]", fixtures));
  EXPECT_EQ(compile.value.at("status").as_string(), "compile_error");
  // null is refused with a JSON-RPC error, not treated as an absent argument.
  Reply nullFixtures = Call("test_plugin", "{\"pkgJSON\":\"{}\",\"fixturesJSON\":null}");
  EXPECT_EQ(nullFixtures.message, "invalid/null argument fixturesJSON");
}

TEST_F(ToolServerTest, StagePluginReportsStoreOutcomes) {
  std::string args = PkgArgs("pkg-bytes", "fixture-bytes");
  store_->stageResult = SampleCandidate(1);
  Reply ok = Call("stage_plugin", args);
  EXPECT_FALSE(ok.isError);
  // The package argument reaches the store as the decoded string.
  EXPECT_EQ(store_->lastPackage, "pkg-bytes");
  EXPECT_EQ(ok.value.at("id").as_string(), kID);
  EXPECT_FALSE(ok.value.as_object().contains("artifact"));  // the summary only
  EXPECT_TRUE(ok.text.starts_with("{\"id\":"));

  // A store error with its own code is passed through with code, diagnostics and message at top
  // level. The expected text also pins diagnostic key order: severity, code, path, message.
  store::Error e = store::failure(store::kTestFailed, "candidate replay did not pass");
  e.Diagnostics.push_back(protocol::ErrorDiagnostic("EXPECTATION_MISMATCH", "/expect", "m"));
  store_->stageResult = e;
  Reply storeErr = Call("stage_plugin", args);
  EXPECT_TRUE(storeErr.isError);
  EXPECT_EQ(storeErr.text,
            "{\"code\":\"TEST_FAILED\",\"diagnostics\":[{\"severity\":\"error\",\"code\":"
            "\"EXPECTATION_MISMATCH\",\"path\":\"/expect\",\"message\":\"m\"}],\"message\":"
            "\"candidate replay did not pass\",\"status\":\"error\"}");

  // An error without a store code is wrapped as a STORE_ERROR diagnostic with an empty path.
  store_->stageResult = store::Failure(Error("open package: Permission denied"));
  Reply other = Call("stage_plugin", args);
  EXPECT_EQ(other.DiagCode(), "STORE_ERROR");
  EXPECT_EQ(other.DiagMessage(), "open package: Permission denied");
  EXPECT_EQ(other.text,
            "{\"diagnostics\":[{\"severity\":\"error\",\"code\":\"STORE_ERROR\",\"path\":\"\","
            "\"message\":\"open package: Permission denied\"}],\"status\":\"error\"}");

  // With no store, each store tool answers with a STORE_UNAVAILABLE tool error rather than a
  // JSON-RPC error.
  auto bare = NewServer(nullptr);
  for (auto [tool, a] : {std::pair<std::string, std::string>{"stage_plugin", args},
                         {"list_candidates", "{}"},
                         {"inspect_candidate", std::string("{\"id\":\"") + kID + "\"}"}}) {
    Reply r = Call(*bare, tool, a);
    EXPECT_TRUE(r.isError) << tool;
    EXPECT_EQ(r.DiagCode(), "STORE_UNAVAILABLE");
    EXPECT_EQ(r.DiagMessage(), "candidate store not configured");
  }
}

TEST_F(ToolServerTest, ListCandidatesPassesBoundedArguments) {
  store::Page page;
  page.Items.push_back(SampleCandidate(0));
  page.NextCursor = kID;
  store_->listResult = page;
  Reply r = Call("list_candidates", "{}");
  // With no arguments, the server asks for 10 items from an empty cursor.
  EXPECT_EQ(store_->lastLimit, 10);
  EXPECT_EQ(store_->lastCursor, "");
  EXPECT_EQ(r.value.at("items").at(0).at("packageID").as_string(), "pkg");
  EXPECT_EQ(r.value.at("nextCursor").as_string(), kID);
  Call("list_candidates", std::string("{\"cursor\":\"") + kID + "\",\"limit\":20}");
  EXPECT_EQ(store_->lastLimit, 20);
  EXPECT_EQ(store_->lastCursor, kID);
  // Zero, one over the maximum, a fraction and a quoted number all fail the integer range check.
  for (std::string bad : {"0", "21", "2.5", "\"3\""}) {
    EXPECT_EQ(Call("list_candidates", "{\"limit\":" + bad + "}").message,
              "limit must be integer 1..20");
  }
  // 129 characters exceeds the cursor length bound.
  EXPECT_EQ(Call("list_candidates", "{\"cursor\":" + Str(std::string(129, 'a')) + "}").message,
            "cursor must be a bounded string");
  // Unlike stage_plugin, list_candidates flattens a coded store error into a STORE_ERROR
  // diagnostic. Its message is the store code, a colon and the store message.
  store_->listResult = store::failure(store::kBadCursor, "cursor must be candidate SHA256");
  Reply err = Call("list_candidates", "{\"cursor\":\"x\"}");
  EXPECT_EQ(err.DiagCode(), "STORE_ERROR");
  EXPECT_EQ(err.DiagMessage(), "BAD_CURSOR: cursor must be candidate SHA256");
}

TEST_F(ToolServerTest, InspectCandidateChecksArgumentsInOrder) {
  std::string id = std::string("\"") + kID + "\"";
  // Each case passes every earlier check and trips the next one. The order is presence, length,
  // lowercase 64-hex form, the section enum, offset, limit, then pagination outside the report
  // section.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing argument id"},
      {"{\"id\":" + Str(std::string(65, 'a')) + "}", "id must be a bounded string"},
      {"{\"id\":" + Str(std::string(64, 'A')) + "}", "id must be lowercase64hex candidate ID"},
      {"{\"id\":" + Str(std::string(63, 'a')) + "}", "id must be lowercase64hex candidate ID"},
      {"{\"id\":" + id + ",\"section\":\"all\"}", "section must be summary, report or package"},
      {"{\"id\":" + id + ",\"section\":\"report\",\"offset\":2001}", "offset must be 0..2000"},
      {"{\"id\":" + id + ",\"section\":\"report\",\"limit\":51}", "limit must be 1..50"},
      {"{\"id\":" + id + ",\"section\":\"report\",\"limit\":0}", "limit must be 1..50"},
      {"{\"id\":" + id + ",\"offset\":0}", "pagination applies only to report section"},
      {"{\"id\":" + id + ",\"section\":\"package\",\"limit\":5}",
       "pagination applies only to report section"},
  };
  for (const auto& [args, message] : cases) {
    Reply r = Call("inspect_candidate", args);
    EXPECT_TRUE(r.rpcError) << args;
    EXPECT_EQ(r.message, message) << args;
  }
}

TEST_F(ToolServerTest, InspectCandidateSections) {
  store_->inspectResult = SampleCandidate(12);
  std::string id = std::string("\"") + kID + "\"";
  // Without section, the summary for the requested id is returned without the artifact.
  Reply summary = Call("inspect_candidate", "{\"id\":" + id + "}");
  EXPECT_EQ(store_->lastID, kID);
  EXPECT_EQ(summary.value.at("provenance").as_string(), "bench notes");
  EXPECT_FALSE(summary.value.as_object().contains("artifact"));

  // The package section reads by the candidate's PackageHash and returns the package under pkgJSON
  // as a JSON string.
  store_->packageResult = std::string("{\"id\":\"pkg\"}");
  Reply pkg = Call("inspect_candidate", "{\"id\":" + id + ",\"section\":\"package\"}");
  EXPECT_EQ(store_->lastHash, std::string(64, '2'));
  EXPECT_EQ(pkg.text, std::string("{\"id\":\"") + kID + "\",\"packageHash\":\"" +
                          std::string(64, '2') + "\",\"pkgJSON\":\"{\\\"id\\\":\\\"pkg\\\"}\"}");

  // With 12 results, offset 10 and limit 5 yields only sequences 10 and 11. nextOffset is -1
  // because 10 + 5 reaches past the end. This page carries no metrics, though totals counts one.
  Reply page = Call("inspect_candidate",
                    "{\"id\":" + id + ",\"section\":\"report\",\"offset\":10,\"limit\":5}");
  ASSERT_FALSE(page.rpcError) << page.message;
  const json::object& o = page.value.as_object();
  // The page object has exactly 12 top-level keys, and the text form begins with expectations.
  EXPECT_EQ(o.size(), 12u);
  const json::array& results = o.at("report").at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("sequence").as_int64(), 10);
  EXPECT_EQ(o.at("report").at("metrics").as_array().size(), 0u);
  EXPECT_EQ(o.at("report").at("status").as_string(), "passed");
  EXPECT_EQ(o.at("nextOffset").as_int64(), -1);
  EXPECT_EQ(o.at("offset").as_int64(), 10);
  EXPECT_EQ(o.at("limit").as_int64(), 5);
  EXPECT_EQ(o.at("totals"), json::parse("{\"diagnostics\":0,\"metrics\":1,\"results\":12}"));
  EXPECT_EQ(o.at("expectations").at("resultCount").as_int64(), 12);
  EXPECT_TRUE(page.text.starts_with("{\"expectations\":"));

  // Omitting offset and limit returns all 12 results, so the default limit is at least 12 and
  // there is no next page.
  Reply first = Call("inspect_candidate", "{\"id\":" + id + ",\"section\":\"report\"}");
  EXPECT_EQ(first.value.at("report").at("results").as_array().size(), 12u);
  EXPECT_EQ(first.value.at("nextOffset").as_int64(), -1);
  // Offset 2 with limit 5 covers sequences 2 to 6 and leaves more, so nextOffset is 2 + 5 = 7.
  Reply mid = Call("inspect_candidate",
                   "{\"id\":" + id + ",\"section\":\"report\",\"offset\":2,\"limit\":5}");
  EXPECT_EQ(mid.value.at("nextOffset").as_int64(), 7);
  // The maximum offset, far past the end, yields empty arrays rather than an error.
  Reply far =
      Call("inspect_candidate", "{\"id\":" + id + ",\"section\":\"report\",\"offset\":2000}");
  EXPECT_EQ(far.value.at("report").at("results").as_array().size(), 0u);
  EXPECT_EQ(far.value.at("report").at("metrics").as_array().size(), 0u);

  // A failing package read surfaces with its store code prefixed to the message.
  store_->packageResult = store::failure(store::kCorruptArtifact, "package hash mismatch");
  Reply broken = Call("inspect_candidate", "{\"id\":" + id + ",\"section\":\"package\"}");
  EXPECT_EQ(broken.DiagMessage(), "CORRUPT_ARTIFACT: package hash mismatch");
  // A failing Inspect ends the call before any section is built.
  store_->inspectResult = store::failure(store::kCandidateDeleted,
                                         "candidate is in trash; explicit Restore is required");
  EXPECT_EQ(Call("inspect_candidate", "{\"id\":" + id + "}").DiagCode(), "STORE_ERROR");
}

TEST_F(ToolServerTest, OversizedOutputIsRefused) {
  store_->inspectResult = SampleCandidate(0);
  // 2.5 MB of package text appears twice in the result: text copy and structured copy.
  store_->packageResult = std::string(2500000, 'x');
  // Together the two copies exceed the 4MiB output bound, and the whole result is replaced by a
  // LIMIT_EXCEEDED diagnostic.
  Reply r =
      Call("inspect_candidate", std::string("{\"id\":\"") + kID + "\",\"section\":\"package\"}");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.DiagCode(), "LIMIT_EXCEEDED");
  EXPECT_EQ(r.DiagMessage(), "tool output exceeds 4MiB; reduce fixtures or candidate page size");
}

TEST_F(ToolServerTest, GateRefusesAThirdCallAtOnce) {
  // hold keeps both stage calls parked inside Stage, each occupying one of the gate's two slots,
  // until Release.
  store_->hold = true;
  std::string args = PkgArgs("p", "f");
  std::vector<Reply> staged(2);
  std::thread a([&] { staged[0] = Call("stage_plugin", args); });
  std::thread b([&] { staged[1] = Call("stage_plugin", args); });
  // Waiting until both calls are inside the fake ensures both slots are taken before the third
  // call.
  store_->WaitStaging(2);
  Reply busy = Call("validate_plugin", "{\"pkgJSON\":\"{}\"}");
  EXPECT_TRUE(busy.isError);
  EXPECT_EQ(busy.DiagCode(), "BUSY");
  EXPECT_EQ(busy.DiagMessage(), "two offline tool operations already active; retry later");
  // The gate is taken before arguments are read.
  EXPECT_EQ(Call("validate_plugin", "7").DiagCode(), "BUSY");
  // Joining both threads before the last call ensures their slots are returned, so that validate
  // runs normally.
  store_->Release();
  a.join();
  b.join();
  EXPECT_FALSE(staged[0].isError);
  EXPECT_FALSE(staged[1].isError);
  EXPECT_EQ(Call("validate_plugin", "{\"pkgJSON\":\"{}\"}").value.at("status").as_string(),
            "compile_error");
}

TEST_F(ToolServerTest, ServiceTokenCancelsRunningAndNewCalls) {
  CancelSource service = WithCancel(CancelToken());
  // The gate is shared with the HTTP server so the test can inspect its slots afterwards.
  auto gate = std::make_shared<Gate>(2);
  auto http = NewHTTPServer(store_, service.token, gate);
  store_->hold = true;
  Reply running;
  std::thread t([&] { running = Call(*http, "stage_plugin", PkgArgs("p", "f")); });
  store_->WaitStaging(1);
  // Cancelling the service token fires the token seen by the parked Stage, whose callback wakes
  // it.
  service.cancel();
  t.join();
  // The store saw its token fire and failed with the cancellation.
  EXPECT_EQ(running.DiagCode(), "STORE_ERROR");
  EXPECT_EQ(running.DiagMessage(), "context canceled");
  // Once the service is stopping, new calls get CANCELLED without running.
  Reply after = Call(*http, "validate_plugin", "{\"pkgJSON\":\"{}\"}");
  EXPECT_EQ(after.DiagCode(), "CANCELLED");
  EXPECT_EQ(after.DiagMessage(), "MCP service is stopping");
  // The slot of the cancelled call was given back.
  EXPECT_TRUE(gate->TryAcquire());
  EXPECT_TRUE(gate->TryAcquire());

  // A per-call token that is already cancelled yields CANCELLED with the token's error text,
  // unlike the stopping message above.
  CancelSource call = WithCancel(CancelToken());
  call.cancel();
  Reply cancelled = Call(*server_, "validate_plugin", "{\"pkgJSON\":\"{}\"}", call.token);
  EXPECT_EQ(cancelled.DiagCode(), "CANCELLED");
  EXPECT_EQ(cancelled.DiagMessage(), "context canceled");
}

TEST_F(ToolServerTest, PromptTakesNoArguments) {
  // Handle takes a whole JSON-RPC line, where Call goes through Dispatch with a built Message.
  json::value p = json::parse(*server_->Handle(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"prompts/get\",\"params\":{\"name\":"
      "\"create_protocol_package\"}}",
      CancelToken()));
  EXPECT_EQ(p.at("result").at("description").as_string(), "Offline protocol package authoring");
  std::string text(p.at("result").at("messages").at(0).at("content").at("text").as_string());
  EXPECT_TRUE(
      text.starts_with("Read get_development_contract (or tarnwick://development/contract)"));
  EXPECT_TRUE(text.ends_with("Do not request paths, secrets, devices or model settings."));
  // An arguments object with any key is refused with a JSON-RPC error.
  json::value e = json::parse(*server_->Handle(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"prompts/get\",\"params\":{\"name\":"
      "\"create_protocol_package\",\"arguments\":{\"x\":\"y\"}}}",
      CancelToken()));
  EXPECT_EQ(e.at("error").at("message").as_string(), "this prompt takes no arguments");
}

}  // namespace
}  // namespace tw::mcp
