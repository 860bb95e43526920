// Whole-file saves (content and mode of the result, the previous file kept on every failure,
// no temporary file left behind), private directories and bounded reads.
#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh directory from mkdtemp and deletes it with all its contents
// afterwards, so modes and leftover checks never see another test's files.
class AtomicSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "atomic-save-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why pattern is a mutable string and
    // dir_ is only taken from it after the call succeeds.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& bytes) {
    // The temporary ofstream is flushed and closed at the end of this statement, so the bytes are
    // on disk before the caller's next step.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, so a private regular file compares equal to 0600.
    return st.st_mode & 07777;
  }
  // Names in dir starting with ".brelmont-".
  static std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".brelmont-")) out.push_back(e.path());
    return out;
  }

  std::string dir_;
};

TEST_F(AtomicSaveTest, CreatesAndReplacesWithOwnerOnlyMode) {
  std::string path = dir_ + "/out.json";
  ASSERT_TRUE(AtomicSave(path, "first\n").ok());
  EXPECT_EQ(Read(path), "first\n");
  EXPECT_EQ(Mode(path), 0600u);

  // The old file is rewritten and widened to 0644 to check that the replacement gets 0600 whatever
  // the previous mode was.
  Write(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // The embedded NUL and 0xFF check that the content is saved as raw bytes of the given length,
  // not as a C string.
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(AtomicSave(path, binary).ok());
  EXPECT_EQ(Read(path), binary);
  EXPECT_EQ(Mode(path), 0600u);

  // Empty content must still replace the file, leaving it zero-length.
  ASSERT_TRUE(AtomicSave(path, "").ok());
  EXPECT_EQ(Read(path), "");
  EXPECT_TRUE(Leftovers(dir_).empty());
}

TEST_F(AtomicSaveTest, MissingDirectoryFailsAndCreatesNothing) {
  Status st = AtomicSave(dir_ + "/missing/out.json", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("create temporary file in " + dir_ + "/missing"), std::string::npos)
      << st.message();
  // A failed save must not create the missing parent on its way.
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(AtomicSaveTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory cannot be replaced by a file.
  std::string target = dir_ + "/taken";
  ASSERT_TRUE(fs::create_directory(target));
  Write(target + "/inside", "keep");
  Status st = AtomicSave(target, "x");
  ASSERT_FALSE(st.ok());
  // The message names a temporary under dir_, which shows the temporary was written next to the
  // target and only the final rename failed.
  EXPECT_NE(st.message().find("rename " + dir_ + "/.brelmont-"), std::string::npos) << st.message();
  EXPECT_EQ(Read(target + "/inside"), "keep");
  EXPECT_TRUE(Leftovers(dir_).empty());
}

TEST_F(AtomicSaveTest, FailedWriteKeepsThePreviousFile) {
  std::string path = dir_ + "/log.txt";
  Write(path, "previous");
  // The file size limit makes the write fail part-way (EFBIG) instead of filling a disk.
  struct sigaction ignore {
  }, old{};
  // Exceeding RLIMIT_FSIZE sends SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write returns an error instead, and the test can see it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // A 16-byte limit is below the 1000 bytes written, so the write gets past the start and then
  // fails.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = AtomicSave(path, std::string(1000, 'x'));
  // The limit and the handler are restored before any assertion, because a failed ASSERT returns
  // at once and would leave the small limit for the rest of the run.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("write " + dir_ + "/.brelmont-"), std::string::npos) << st.message();
  // The target still holds its old bytes, because the failed write only touched the temporary.
  EXPECT_EQ(Read(path), "previous");
  EXPECT_TRUE(Leftovers(dir_).empty());
}

TEST_F(AtomicSaveTest, MakePrivateDirs) {
  std::string nested = dir_ + "/a/b/c/";
  // The trailing slash is accepted, and every level that did not exist gets 0700.
  ASSERT_TRUE(MakePrivateDirs(nested).ok());
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/a/b/c"), 0700u);
  ASSERT_EQ(chmod((dir_ + "/a").c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDirs(dir_ + "/a").ok());  // existing directories are left alone
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);

  Write(dir_ + "/file", "x");
  Status st = MakePrivateDirs(dir_ + "/file/sub");
  ASSERT_FALSE(st.ok());
  // A regular file in the path stops creation at that component, and the message names that
  // component rather than the full requested path.
  EXPECT_EQ(st.message(), "create directory " + dir_ + "/file: not a directory");
}

TEST_F(AtomicSaveTest, ReadFileLimited) {
  std::string path = dir_ + "/data";
  Write(path, "0123456789");
  // A limit of 11 is above the 10-byte file, so the whole file comes back. A limit of 4 returns
  // the first four bytes without an error.
  auto whole = ReadFileLimited(path, 11);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "0123456789");
  auto cut = ReadFileLimited(path, 4);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, "0123");

  bool missing = false;
  // With the missing flag given, a nonexistent file is a success with empty content and the flag
  // set. Without the flag, the same case is an error carrying the open message.
  auto none = ReadFileLimited(dir_ + "/none", 10, &missing);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(missing);
  auto refused = ReadFileLimited(dir_ + "/none", 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "open " + dir_ + "/none: No such file or directory");

  // A directory fails at read rather than at open, and missing is set back to false from the
  // earlier true because the path exists.
  auto directory = ReadFileLimited(dir_, 10, &missing);
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(missing);
  EXPECT_EQ(directory.message(), "read " + dir_ + ": Is a directory");

  // A FIFO with no writer must not block the reader.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  auto fifo = ReadFileLimited(dir_ + "/fifo", 10);
  // The message is printed only to explain a failure.
  EXPECT_TRUE(fifo.ok() && fifo->empty()) << fifo.message();
}

}  // namespace
}  // namespace tw
