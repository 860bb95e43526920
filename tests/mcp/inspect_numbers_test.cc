// Inspection returns the stored numbers exactly: the report window that inspect_candidate
// answers with equals, value for value and byte for byte, the same members of the stored report
// file, for both examples and for fixtures whose metrics cover every int16 x 0.1 (and -0).
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json_writer.h"
#include "mcp/json_scan.h"
#include "mcp/tool_server.h"
#include "store/store.h"

namespace tw::mcp {
namespace {

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, which
// the JSON helpers below then flag as a failed expectation.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// TW_SOURCE_DIR must be defined at compile time; example files are read from its examples
// directory.
std::string Example(const std::string& name) {
  return ReadFile(std::string(TW_SOURCE_DIR) + "/examples/" + name);
}

// The members of a JSON object as raw texts, in document order.
std::vector<std::pair<std::string, std::string>> Members(std::string_view obj) {
  // Keys are decoded, but values stay as the raw text views that SkipValue returns, and duplicate
  // keys are all kept in order. Malformed input records a gtest failure and returns what was read
  // so far.
  std::vector<std::pair<std::string, std::string>> out;
  json::Scanner s(obj);
  s.SkipSpace();
  EXPECT_TRUE(s.Consume('{')) << obj.substr(0, 80);
  s.SkipSpace();
  if (s.Consume('}')) return out;
  for (;;) {
    s.SkipSpace();
    std::string key;
    std::string_view raw;
    EXPECT_TRUE(s.ReadString(&key));
    s.SkipSpace();
    EXPECT_TRUE(s.Consume(':'));
    EXPECT_TRUE(s.SkipValue(&raw));
    out.emplace_back(key, std::string(raw));
    s.SkipSpace();
    if (s.Consume('}')) return out;
    if (!s.Consume(',')) {
      ADD_FAILURE() << "bad object";
      return out;
    }
  }
}

// Returns the first member with that key; a missing key records a failure and gives "".
std::string Member(std::string_view obj, std::string_view key) {
  for (auto& [k, v] : Members(obj))
    if (k == key) return v;
  ADD_FAILURE() << "no member " << key;
  return "";
}

// The elements of a JSON array as raw texts.
std::vector<std::string> Elements(std::string_view arr) {
  // Scans an array the same way as Members, keeping each element as raw text.
  std::vector<std::string> out;
  json::Scanner s(arr);
  s.SkipSpace();
  EXPECT_TRUE(s.Consume('['));
  s.SkipSpace();
  if (s.Consume(']')) return out;
  for (;;) {
    std::string_view raw;
    EXPECT_TRUE(s.SkipValue(&raw));
    out.emplace_back(raw);
    s.SkipSpace();
    if (s.Consume(']')) return out;
    if (!s.Consume(',')) {
      ADD_FAILURE() << "bad array";
      return out;
    }
  }
}

// The whole text must be consumed, so trailing characters fail. from_chars reads "-0" as negative
// zero.
double NumberText(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << text;
  return v;
}

// Compares the object bytes, so -0.0 and +0.0 differ and a wrong sign on a zero fails, unlike ==.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reflected CRC-16 with polynomial 0xA001, initial value 0xFFFF and no final XOR, computed over
// the whole string.
uint16_t Crc16Modbus(const std::string& bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// Layout: A5 5A, seq, cmd, one length byte (the payload size cut to 8 bits), the payload, then the
// CRC of everything before it, low byte first. An empty payload gives 7 bytes, and 32 payload
// bytes give 39.
std::string Frame(uint8_t seq, uint8_t cmd, const std::string& payload) {
  std::string f = "\xA5\x5A";
  f += static_cast<char>(seq);
  f += static_cast<char>(cmd);
  f += static_cast<char>(payload.size());
  f += payload;
  uint16_t crc = Crc16Modbus(f);
  f += static_cast<char>(crc & 0xFF);
  f += static_cast<char>(crc >> 8);
  return f;
}

constexpr int kValuesPerReply = 16;  // the most metrics a command may declare
constexpr int kSweepPerReply = 15;   // v0..v14 sweep int16; v15 is read as -raw x 0.1 - 0
// 400 measurements per candidate: every window decodes the whole report, so smaller reports
// keep the test fast (the replay would allow 2,000).
constexpr int kRepliesPerFixture = 25;

// The binary example's wire format with a reply of sixteen signed 16-bit values, each a
// metric of scale 0.1; the last one has scale -0.1 and offset -0, so a raw 0 there is -0.
std::string SweepPackage() {
  JsonWriter w;
  // Leaves the object open so callers can add source or literal to it; every call must be followed
  // by EndObject.
  auto field = [&](std::string_view name, std::string_view kind, int offset, int width) {
    w.BeginObject().Key("name").String(name).Key("kind").String(kind);
    w.Key("offset").Int(offset).Key("width").Int(width).Key("endian").String("little");
  };
  w.BeginObject();
  w.Key("schemaVersion").String("0.1").Key("id").String("int16-sweep").Key("version").String("1");
  w.Key("description").String("sixteen int16 tenths per reply");
  w.Key("capabilities").BeginArray();
  for (const char* c :
       {"framing.length", "fields.binary", "checksum.crc16-modbus", "sequence", "fsm"})
    w.String(c);
  w.EndArray();
  w.Key("provenance").String("test fixture for exact numbers");
  w.Key("framing").BeginObject();
  w.Key("kind").String("length").Key("startHex").String("A55A").Key("endHex").String("");
  w.Key("separator").String("").Key("maxFrame").Int(512);
  // Base 7 matches the five header bytes plus the two CRC bytes that Frame puts around the
  // payload.
  w.Key("length").BeginObject().Key("offset").Int(4).Key("width").Int(1);
  w.Key("endian").String("little").Key("base").Int(7).EndObject();
  // Start 0 and end -2 match Frame, which checksums every byte except the last two.
  w.Key("checksum").BeginObject().Key("algorithm").String("crc16-modbus").Key("start").Int(0);
  w.Key("end").Int(-2).Key("endian").String("little").EndObject();
  w.EndObject();
  w.Key("sequence").BeginObject().Key("field").String("seq").Key("min").Int(0);
  w.Key("max").Int(255).Key("reuse").String("completed").EndObject();
  w.Key("lifecycle").BeginObject().Key("initial").String("new");
  w.Key("states").BeginArray();
  for (const char* state : {"new", "sent", "pending", "done", "error", "unknown"}) w.String(state);
  w.EndArray();
  w.Key("terminal").BeginArray().String("done").String("error").String("unknown").EndArray();
  w.Key("transitions").BeginArray();
  auto transition = [&](const char* from, const char* event, const char* to) {
    w.BeginObject().Key("from").String(from).Key("event").String(event).Key("to").String(to);
    w.EndObject();
  };
  transition("new", "tx", "sent");
  // sent and pending share the same five outgoing transitions.
  for (const char* from : {"sent", "pending"}) {
    transition(from, "pending", "pending");
    transition(from, "success", "done");
    transition(from, "error", "error");
    transition(from, "timeout", "unknown");
    transition(from, "reset", "unknown");
  }
  w.EndArray().EndObject();
  w.Key("commands").BeginArray().BeginObject();
  w.Key("id").String("READ").Key("args").BeginArray().EndArray();
  w.Key("fields").BeginArray();
  field("seq", "uint", 2, 1);
  w.Key("source").String("seq").EndObject();
  field("cmd", "uint", 3, 1);
  // Literal 1 matches the 0x01 command byte that SweepFixtures sends in each request.
  w.Key("literal").String("1").EndObject();
  w.EndArray();
  w.Key("size").Int(7).Key("timeoutMS").Int(100);
  w.Key("responses").BeginArray().String("values").EndArray();
  w.Key("successGuards").BeginArray().EndArray();
  w.Key("metrics").BeginArray();
  // v0..v14 get scale 0.1 and offset 0. v15 gets scale -0.1 and an offset written as the double
  // -0.0 instead of Int(0).
  for (int i = 0; i < kValuesPerReply; i++) {
    w.BeginObject().Key("field").String("v" + std::to_string(i));
    if (i < kSweepPerReply)
      w.Key("scale").Double(0.1).Key("offset").Int(0);
    else
      w.Key("scale").Double(-0.1).Key("offset").Double(-0.0);
    w.Key("unit").String("u").Key("series").String("s" + std::to_string(i)).EndObject();
  }
  w.EndArray().EndObject().EndArray();
  w.Key("responses").BeginArray().BeginObject();
  w.Key("id").String("values").Key("event").String("success");
  w.Key("fields").BeginArray();
  field("seq", "uint", 2, 1);
  w.EndObject();
  field("cmd", "uint", 3, 1);
  // 129 is 0x81, the command byte of each fixture reply.
  w.Key("literal").String("129").EndObject();
  for (int i = 0; i < kValuesPerReply; i++) {
    // v_i sits at byte 5 + 2i, so v15 ends at byte 36 and the CRC takes 37..38, which gives the
    // size of 39 declared below.
    field("v" + std::to_string(i), "int", 5 + 2 * i, 2);
    w.EndObject();
  }
  w.EndArray().Key("size").Int(7 + 2 * kValuesPerReply).EndObject().EndArray();
  w.EndObject();
  return w.Take();
}

// The raw values of reply r (counted over all fixtures): v0..v14 walk through every int16 in
// turn (the tail of the last reply repeats 0), v15 is 0 in every even reply.
std::vector<int16_t> SweepRaw(int r) {
  std::vector<int16_t> raw;
  for (int i = 0; i < kSweepPerReply; i++) {
    // g counts values across all replies, and g - 32768 maps 0..65535 onto -32768..32767. The last
    // reply, 4369, has g from 65535 to 65549, so only its v0 is 32767 and the rest are 0.
    int g = r * kSweepPerReply + i;
    raw.push_back(g < 65536 ? static_cast<int16_t>(g - 32768) : 0);
  }
  // An even reply gives v15 = 0, which decodes as 0 x -0.1 + -0.0 = -0.0. An odd reply repeats
  // v0's raw value.
  raw.push_back(r % 2 == 0 ? 0 : raw[0]);
  return raw;
}

// (65536 + 14) / 15 = 4370 replies, enough for 4370 x 15 = 65550 >= 65536 values.
constexpr int kSweepReplies = (65536 + kSweepPerReply - 1) / kSweepPerReply;

// Each reply becomes a tx_observed event at 10k ms and an rx_bytes event at 10k+1 ms, with record
// ids 2k+1 and 2k+2. seq is k cut to 8 bits, which never wraps while count stays at most 25.
std::string SweepFixtures(int first, int count) {
  JsonWriter w;
  w.BeginObject().Key("provenance").String("int16 sweep from " + std::to_string(first));
  w.Key("oracle").String("independent").Key("events").BeginArray();
  for (int k = 0; k < count; k++) {
    std::string payload;
    for (int16_t v : SweepRaw(first + k)) {
      // Each value is written low byte first, matching the little-endian fields of the package.
      payload += static_cast<char>(static_cast<uint16_t>(v) & 0xFF);
      payload += static_cast<char>(static_cast<uint16_t>(v) >> 8);
    }
    auto seq = static_cast<uint8_t>(k);
    w.BeginObject().Key("kind").String("tx_observed").Key("atMS").Int(10 * k);
    w.Key("recordID").Int(2 * k + 1).Key("generation").Int(1);
    w.Key("hex").String(HexUpper(Frame(seq, 0x01, ""))).EndObject();
    w.BeginObject().Key("kind").String("rx_bytes").Key("atMS").Int(10 * k + 1);
    w.Key("recordID").Int(2 * k + 2).Key("generation").Int(1);
    w.Key("hex").String(HexUpper(Frame(seq, 0x81, payload))).EndObject();
  }
  w.EndArray();
  w.Key("expect").BeginObject().Key("resultCount").Int(count).EndObject();
  w.EndObject();
  return w.Take();
}

class InspectNumbersTest : public ::testing::Test {
 protected:
  // Each test gets a fresh mkdtemp directory holding the store. The server is built over a
  // StoreAdapter that wraps that store.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/tw-inspect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    auto s = store::Store::New(base_ + "/store");
    ASSERT_TRUE(s.ok()) << s.message();
    store_ = std::move(s.value());
    server_ = NewServer(std::make_shared<StoreAdapter>(*store_));
  }
  // The server is released before the store it was built over, and then the directory is removed.
  void TearDown() override {
    server_.reset();
    store_.reset();
    (void)std::system(("rm -rf '" + base_ + "'").c_str());
  }

  // On failure, records the message and the canonical JSON of any store error, then returns a
  // default Candidate; callers check for an empty ID.
  store::Candidate Stage(const std::string& pkg, const std::string& fixtures) {
    auto c = store_->Stage(CancelToken::Background(), pkg, fixtures);
    EXPECT_TRUE(c.ok()) << c.message()
                        << (c.error().StoreError() ? store::CanonicalJson(*c.error().StoreError())
                                                   : "");
    return c.ok() ? *c : store::Candidate{};
  }

  // The structured content of an inspect_candidate report window.
  std::string Window(const std::string& id, int offset, int limit) {
    // Asks inspect_candidate for the report section starting at offset, with at most limit items
    // in each list.
    std::string params = "{\"name\":\"inspect_candidate\",\"arguments\":{\"id\":\"" + id +
                         "\",\"section\":\"report\",\"offset\":" + std::to_string(offset) +
                         ",\"limit\":" + std::to_string(limit) + "}}";
    std::optional<std::string> reply = server_->Dispatch(Message{"1", "tools/call", params}, {});
    EXPECT_TRUE(reply.has_value());
    std::string result = Member(*reply, "result");
    EXPECT_EQ(Member(result, "isError"), "false") << result.substr(0, 300);
    std::string structured = Member(result, "structuredContent");
    // The text copy carries the same bytes.
    std::string text;
    // content[0].text holds a JSON string, and its decoded value must equal the raw bytes of
    // structuredContent.
    EXPECT_TRUE(json::DecodeString(Member(Elements(Member(result, "content"))[0], "text"), &text));
    EXPECT_EQ(text, structured);
    return structured;
  }

  // Checks every window of the candidate against its stored report file; returns the raw
  // metric texts in order.
  std::vector<std::string> CheckWindows(const store::Candidate& c) {
    // The stored file is located by ReportHash. Its report member is the reference, and its other
    // members form the envelope that every window must repeat.
    const std::string file = ReadFile(base_ + "/store/report-" + c.ReportHash + ".json");
    const std::string stored = Member(file, "report");
    std::vector<std::pair<std::string, std::string>> storedMembers = Members(stored);
    const std::vector<std::string> lists[] = {Elements(Member(stored, "results")),
                                              Elements(Member(stored, "metrics")),
                                              Elements(Member(stored, "diagnostics"))};
    const char* listNames[] = {"results", "metrics", "diagnostics"};
    // The longest list decides how many windows there are. The loop runs at least once, so the
    // non-list members are still compared when every list is empty. 400 metrics give offsets 0,
    // 50, ..., 350.
    size_t longest = std::max({lists[0].size(), lists[1].size(), lists[2].size()});
    constexpr int kLimit = 50;
    for (size_t off = 0; off == 0 || off < longest; off += kLimit) {
      SCOPED_TRACE("offset " + std::to_string(off));
      std::string window = Window(c.ID, static_cast<int>(off), kLimit);
      for (const char* key : {"expectations", "fixtureHash", "oracle", "packageHash", "provenance"})
        EXPECT_EQ(Member(window, key), Member(file, key)) << key;
      std::vector<std::pair<std::string, std::string>> got = Members(Member(window, "report"));
      EXPECT_EQ(got.size(), storedMembers.size());
      // Member names and order must match the stored report. Non-list members must match byte for
      // byte, and each list must be the stored slice starting at off.
      for (size_t m = 0; m < got.size() && m < storedMembers.size(); m++) {
        EXPECT_EQ(got[m].first, storedMembers[m].first);
        int list = -1;
        for (int k = 0; k < 3; k++)
          if (got[m].first == listNames[k]) list = k;
        if (list < 0) {
          EXPECT_EQ(got[m].second, storedMembers[m].second) << got[m].first;
          continue;
        }
        std::vector<std::string> part = Elements(got[m].second);
        const std::vector<std::string>& all = lists[list];
        // With 400 stored metrics and off 350, want is min(50, 50) = 50. A list of 25 results at
        // off 50 wants 0.
        size_t want = off < all.size() ? std::min<size_t>(kLimit, all.size() - off) : 0;
        EXPECT_EQ(part.size(), want) << got[m].first;
        for (size_t i = 0; i < part.size() && off + i < all.size(); i++)
          EXPECT_EQ(part[i], all[off + i]) << got[m].first << " " << off + i;
      }
    }
    // Returns the stored metrics list so the caller can check the values themselves.
    return lists[1];
  }

  std::string base_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
};

// Stages each example package with its fixtures and compares every window; each one must yield
// some metrics.
TEST_F(InspectNumbersTest, ExamplesComeBackAsStored) {
  for (const char* name : {"binary", "zolva"}) {
    SCOPED_TRACE(name);
    store::Candidate c =
        Stage(Example(std::string(name) + ".json"), Example(std::string(name) + ".fixtures.json"));
    std::vector<std::string> metrics = CheckWindows(c);
    EXPECT_FALSE(metrics.empty());
  }
}

TEST_F(InspectNumbersTest, EveryInt16TenthComesBackAsStored) {
  const std::string pkg = SweepPackage();
  std::set<int> seen;
  int negativeZeros = 0;
  // 4370 replies in groups of 25 make 175 candidates, and the last group, starting at 4350, holds
  // 20.
  for (int first = 0; first < kSweepReplies; first += kRepliesPerFixture) {
    int count = std::min(kRepliesPerFixture, kSweepReplies - first);
    SCOPED_TRACE("replies from " + std::to_string(first));
    store::Candidate c = Stage(pkg, SweepFixtures(first, count));
    ASSERT_FALSE(c.ID.empty());
    std::vector<std::string> metrics = CheckWindows(c);
    // 16 metrics per reply, so 25 replies give 400, and metrics[k * 16 + i] is metric i of reply
    // k.
    ASSERT_EQ(metrics.size(), static_cast<size_t>(count * kValuesPerReply));
    // Value for value: each stored and returned text is the double the engine computed.
    for (int k = 0; k < count; k++) {
      std::vector<int16_t> raw = SweepRaw(first + k);
      for (int i = 0; i < kValuesPerReply; i++) {
        std::string text = Member(metrics[k * kValuesPerReply + i], "value");
        // The expected value repeats raw x scale + offset in double arithmetic, so an odd reply's
        // v15 of -32768 gives 3276.8, and an even one gives -0.0.
        double want = i < kSweepPerReply ? static_cast<double>(raw[i]) * 0.1
                                         : static_cast<double>(raw[i]) * -0.1 + -0.0;
        ASSERT_TRUE(SameBits(NumberText(text), want)) << text << " raw " << raw[i];
        if (i < kSweepPerReply) seen.insert(raw[i]);
        // Counts the texts written as "-0"; at least one must appear across the sweep.
        if (text == "-0") negativeZeros++;
      }
    }
  }
  // 65536 distinct raw values from v0..v14 prove the sweep reached every int16; the zero padding
  // adds nothing new.
  EXPECT_EQ(seen.size(), 65536u);
  EXPECT_GT(negativeZeros, 0);
}

}  // namespace
}  // namespace tw::mcp
