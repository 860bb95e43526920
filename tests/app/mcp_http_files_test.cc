// The MCP endpoint's private directory: the settings file's strict reading and saving, the
// refusals of anything not private to the user, and the bearer token made once and kept.
#include "app/mcp_http_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tw::app {
namespace {

namespace fs = std::filesystem;

// dir_ sits two levels below root_, so a save must create both cfg and mcp-http.
class MCPFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mcp-files-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/cfg/mcp-http";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mode is set after writing because ofstream's creation mode depends on umask. The default
  // 0600 is the only mode the code accepts.
  void Write(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // lstat reports a link itself rather than its target, and the mask keeps only the permission
  // bits.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_, dir_;
};

TEST(MCPSettingsDecodeTest, Rules) {
  struct Case {
    std::string bytes, error;  // error empty: accepted
    bool enabled = false;
    int64_t port = 0;
  };
  const std::string invalid = "invalid MCP settings JSON";
  const std::string unsupported = "unsupported or invalid MCP settings";
  // Whitespace around the object, any key order and a missing enabled (false) are accepted. Extra
  // keys, quoted, fractional or exponent numbers and a non-boolean enabled are invalid JSON.
  // Trailing content, a wrong or missing version, and a port missing or outside 1..65535 are
  // unsupported.
  std::vector<Case> cases = {
      {"{\"version\":1,\"enabled\":true,\"port\":8765}\n", "", true, 8765},
      {" {\"port\":1,\"version\":1} \r\n\t", "", false, 1},
      {"{\"version\":1,\"enabled\":false,\"port\":65535}", "", false, 65535},
      {"", invalid},
      {"{", invalid},
      {"[]", invalid},
      {"null", invalid},
      {"{\"version\":1,\"port\":8765,\"extra\":1}", invalid},
      {"{\"version\":1,\"port\":\"8765\"}", invalid},
      {"{\"version\":1,\"port\":8765.0}", invalid},
      {"{\"version\":1,\"port\":1e3}", invalid},
      {"{\"version\":1,\"enabled\":1,\"port\":8765}", invalid},
      {"{\"version\":1,\"port\":8765}{}", unsupported},
      {"{\"version\":1,\"port\":8765} x", unsupported},
      {"{\"version\":2,\"port\":8765}", unsupported},
      {"{\"port\":8765}", unsupported},
      {"{\"version\":1,\"port\":0}", unsupported},
      {"{\"version\":1,\"port\":65536}", unsupported},
      {"{\"version\":1,\"port\":-1}", unsupported},
      {"{\"version\":1}", unsupported},
  };
  for (const Case& c : cases) {
    Result<mcpSettingsFile> r = decodeMCPSettings(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.message();
      EXPECT_EQ(r->enabled, c.enabled) << c.bytes;
      EXPECT_EQ(r->port, c.port) << c.bytes;
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_EQ(r.message(), c.error) << c.bytes;
    }
  }
}

TEST_F(MCPFilesTest, AbsentDirectoryGivesDefaultsAndSaveCreatesIt) {
  // Starting from non-default values shows that load overwrites s with the defaults false and
  // 8765.
  mcpSettingsFile s{true, 1};
  ASSERT_TRUE(loadMCPConfig(dir_, s).ok());
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.port, 8765);
  EXPECT_FALSE(fs::exists(dir_));

  ASSERT_TRUE(persistMCPConfig(dir_, true, 9100).ok());
  EXPECT_EQ(Mode(dir_), 0700u);
  // The parent created on the way is also made 0700.
  EXPECT_EQ(Mode(root_ + "/cfg"), 0700u);
  EXPECT_EQ(Read(dir_ + "/settings.json"), "{\"version\":1,\"enabled\":true,\"port\":9100}\n");
  EXPECT_EQ(Mode(dir_ + "/settings.json"), 0600u);
  ASSERT_TRUE(loadMCPConfig(dir_, s).ok());
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 9100);
  // Nothing but the two names is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Only settings.json remains; no temporary file from the write is left in the directory.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(MCPFilesTest, DirectoryMustBeRealAndPrivate) {
  const std::string perms = "MCP private directory must have0700 permissions";
  const std::string real = "MCP private directory must be a real directory";
  fs::create_directories(dir_);
  // 0755 is refused by load, persist and token alike, and none of them writes a file.
  chmod(dir_.c_str(), 0755);
  mcpSettingsFile s;
  EXPECT_EQ(loadMCPConfig(dir_, s).message(), perms);
  EXPECT_EQ(persistMCPConfig(dir_, true, 9000).message(), perms);
  EXPECT_EQ(loadMCPToken(dir_).message(), perms);
  EXPECT_FALSE(fs::exists(dir_ + "/settings.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/bearer.token"));

  // A link to a private directory is still refused, as is a file in its place.
  std::string target = root_ + "/elsewhere";
  fs::create_directory(target);
  chmod(target.c_str(), 0700);
  std::string link = root_ + "/linked";
  fs::create_symlink(target, link);
  // With true, an absent directory is created, as for dir_ in the next test; with false it must
  // already exist. Either way, a symlink is refused.
  EXPECT_EQ(mcpPrivateDirectory(link, true).message(), real);
  EXPECT_EQ(loadMCPToken(link).message(), real);
  // Nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(target));
  Write(root_ + "/plain", "x");
  EXPECT_EQ(mcpPrivateDirectory(root_ + "/plain", false).message(), real);
  EXPECT_FALSE(mcpPrivateDirectory(root_ + "/absent", false).ok());
}

TEST_F(MCPFilesTest, PrivateFileRefusals) {
  const std::string notPrivate =
      "MCP settings/token must be a private0600 regular file, not symlink";
  ASSERT_TRUE(mcpPrivateDirectory(dir_, true).ok());
  std::string settings = dir_ + "/settings.json";
  std::string good = "{\"version\":1,\"enabled\":true,\"port\":9000}\n";

  // A link to a private, valid file.
  std::string target = root_ + "/real.json";
  Write(target, good);
  fs::create_symlink(target, settings);
  mcpSettingsFile s;
  // Load fails and leaves s at its defaults, and persist refuses rather than replacing the link,
  // so the target keeps its bytes.
  EXPECT_EQ(loadMCPConfig(dir_, s).message(), notPrivate);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(persistMCPConfig(dir_, false, 1).message(), notPrivate);
  EXPECT_EQ(Read(target), good);
  EXPECT_TRUE(fs::is_symlink(settings));
  fs::remove(settings);

  // Mode 0640, a FIFO and a directory are each refused with the same message.
  Write(settings, good, 0640);
  EXPECT_EQ(loadMCPConfig(dir_, s).message(), notPrivate);
  fs::remove(settings);
  ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
  EXPECT_EQ(loadMCPConfig(dir_, s).message(), notPrivate);
  fs::remove(settings);
  fs::create_directory(settings);
  chmod(settings.c_str(), 0700);
  EXPECT_EQ(loadMCPConfig(dir_, s).message(), notPrivate);
  fs::remove(settings);

  // Exactly 4096 bytes loads, and 4097 is over the limit.
  Write(settings, good + std::string(4096 - good.size(), ' '));
  EXPECT_TRUE(loadMCPConfig(dir_, s).ok());
  Write(settings, good + std::string(4097 - good.size(), ' '));
  EXPECT_EQ(loadMCPConfig(dir_, s).message(), "MCP private file exceeds size limit");
  // A damaged file is not in the way of a save (only files that are not private are).
  Write(settings, "{");
  EXPECT_EQ(loadMCPConfig(dir_, s).message(), "invalid MCP settings JSON");
  EXPECT_TRUE(persistMCPConfig(dir_, false, 1).ok());
  EXPECT_TRUE(loadMCPConfig(dir_, s).ok());
  EXPECT_EQ(s.port, 1);
}

TEST_F(MCPFilesTest, TokenCreatedOnceAndKept) {
  Result<std::string> first = loadMCPToken(dir_);
  ASSERT_TRUE(first.ok()) << first.message();
  // 43 unpadded base64url characters encode 32 bytes.
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(
      first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(Mode(dir_ + "/bearer.token"), 0600u);
  EXPECT_EQ(Read(dir_ + "/bearer.token"), *first);
  Result<std::string> again = loadMCPToken(dir_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // The only entry left is bearer.token itself.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "bearer.token");
}

// Eight threads race to create the token in an absent directory. Each must get the same
// 43-character token, which rules out all of them agreeing on an error.
TEST_F(MCPFilesTest, ConcurrentCreatorsAgreeOnOneToken) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      Result<std::string> t = loadMCPToken(dir_);
      got[i] = t.ok() ? *t : "error: " + t.message();
    });
  for (auto& t : threads) t.join();
  for (const std::string& t : got) EXPECT_EQ(t, got[0]);
  EXPECT_EQ(got[0].size(), 43u);
}

TEST_F(MCPFilesTest, DamagedTokenIsRefusedAndLeftAlone) {
  const std::string refused = "invalid MCP credential file; refusing to replace it";
  ASSERT_TRUE(mcpPrivateDirectory(dir_, true).ok());
  std::string path = dir_ + "/bearer.token";
  Result<std::string> made = loadMCPToken(dir_);
  ASSERT_TRUE(made.ok());
  const std::string good = *made;
  // The last character of 43 carries 2 unused bits: 'B' (000001) re-encodes differently.
  std::string lowBits = good.substr(0, 42) + "B";
  // These are a trailing newline, one character too many, one too few, empty, a padding '=', a '+'
  // from the standard alphabet, and nonzero spare bits.
  std::vector<std::string> damaged = {good + "\n",
                                      good + "A",
                                      good.substr(0, 42),
                                      "",
                                      good.substr(0, 42) + "=",
                                      good.substr(0, 42) + "+",
                                      lowBits};
  for (const std::string& bytes : damaged) {
    Write(path, bytes);
    Result<std::string> r = loadMCPToken(dir_);
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.message(), refused) << bytes;
    // A refused file is left byte for byte as it was.
    EXPECT_EQ(Read(path), bytes);
  }
  // 129 bytes is reported as over the size limit, not as an invalid token, so size is checked
  // first.
  Write(path, std::string(129, 'A'));
  EXPECT_EQ(loadMCPToken(dir_).message(), "MCP private file exceeds size limit");
  // A well-formed token in a 0644 file is refused on its mode alone.
  Write(path, good, 0644);
  EXPECT_EQ(loadMCPToken(dir_).message(),
            "MCP settings/token must be a private0600 regular file, not symlink");
}

}  // namespace
}  // namespace tw::app
