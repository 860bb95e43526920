/*
 * Checks ServeSaveDialog, which takes a base directory and a suggested file name, creates an empty
 * file under base/exports and returns its path. Each test gets a fresh mkdtemp root whose config
 * subdirectory does not exist yet, so the first call must create the directories itself. The Save
 * helper makes the call and reports the error message when it fails. The tests cover numbering of
 * taken names, 0700 and 0600 modes, reduction of a name to its last component, links that are not
 * followed, and an exports path that is a regular file.
 */
#include "app/serve_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tw::app {
namespace {

namespace fs = std::filesystem;

class ServeDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be writable data, and
    // afterwards it holds the created directory's path.
    std::string pattern = (fs::temp_directory_path() / "serve-dialogs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    base_ = root_ + "/config";  // missing: made on first use
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Save(std::string_view name) {
    Result<std::string> path = ServeSaveDialog(base_, name);
    EXPECT_TRUE(path.ok()) << path.message();
    // On failure this returns an empty string, so the caller's path comparison fails with a
    // readable mismatch instead of dereferencing an error result.
    return path.ok() ? *path : "";
  }

  std::string root_, base_;
};

TEST_F(ServeDialogsTest, NumbersTakenNamesBeforeTheExtension) {
  std::string exports = base_ + "/exports/";
  EXPECT_EQ(Save("brelmont.log"), exports + "brelmont.log");
  // The counter goes before the last dot: a second "brelmont.log" becomes "brelmont (2).log" and a
  // third "brelmont (3).log". A name with no dot (README) or only a leading dot (.hidden) gets the
  // counter at its end, and "a.tar.gz" splits at the last dot, giving "a.tar (2).gz".
  EXPECT_EQ(Save("brelmont.log"), exports + "brelmont (2).log");
  EXPECT_EQ(Save("brelmont.log"), exports + "brelmont (3).log");
  EXPECT_EQ(Save("instructions.json"), exports + "instructions.json");
  EXPECT_EQ(Save("README"), exports + "README");
  EXPECT_EQ(Save("README"), exports + "README (2)");
  EXPECT_EQ(Save(".hidden"), exports + ".hidden");
  EXPECT_EQ(Save(".hidden"), exports + ".hidden (2)");
  EXPECT_EQ(Save("a.tar.gz"), exports + "a.tar.gz");
  EXPECT_EQ(Save("a.tar.gz"), exports + "a.tar (2).gz");
}

TEST_F(ServeDialogsTest, DirectoryAndFileArePrivateAndExistingFilesAreKept) {
  fs::create_directories(base_ + "/exports");
  chmod((base_ + "/exports").c_str(), 0700);
  { std::ofstream(base_ + "/exports/brelmont.log") << "old"; }
  std::string path = Save("brelmont.log");
  EXPECT_EQ(path, base_ + "/exports/brelmont (2).log");
  std::ifstream old(base_ + "/exports/brelmont.log");
  std::string content((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "old");

  // Removing the whole base shows that the directories are created again with mode 0700, and that
  // the returned file is regular, 0600 and empty.
  fs::remove_all(base_);
  path = Save("x.json");
  struct stat st;
  ASSERT_EQ(stat((base_ + "/exports").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ServeDialogsTest, DefaultNameCannotLeaveExports) {
  std::string exports = base_ + "/exports/";
  // Each pair is a suggested name and the expected file name. Only the part after the last slash
  // or backslash is kept, and when that part is empty, "." or "..", the name "export" is used.
  // Later uses of "export" are numbered like any other taken name, so the fifth such case gets
  // "export (5)".
  const std::pair<std::string, std::string> cases[] = {
      {"../../escape.log", "escape.log"},
      {"/etc/passwd", "passwd"},
      {"sub/dir/file.json", "file.json"},
      {"..\\..\\win.log", "win.log"},
      {"..", "export"},
      {".", "export (2)"},
      {"", "export (3)"},
      {"dir/", "export (4)"},
      {"dir/..", "export (5)"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Save(name), exports + want) << name;
  EXPECT_FALSE(fs::exists(root_ + "/escape.log"));
  // Root must hold only config, and config only exports, so nothing was written outside exports.
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_EQ(entry.path().filename(), "config") << entry.path();
  for (const auto& entry : fs::directory_iterator(base_))
    EXPECT_EQ(entry.path().filename(), "exports") << entry.path();
}

TEST_F(ServeDialogsTest, SymlinkedNameIsNotFollowed) {
  fs::create_directories(base_ + "/exports");
  // The link's target does not exist. The link still counts as a taken name, and its target must
  // not be created.
  fs::create_symlink(root_ + "/outside.log", base_ + "/exports/brelmont.log");
  EXPECT_EQ(Save("brelmont.log"), base_ + "/exports/brelmont (2).log");
  EXPECT_FALSE(fs::exists(root_ + "/outside.log"));
}

TEST_F(ServeDialogsTest, ExportsBeingAFileIsAnError) {
  fs::create_directories(base_);
  { std::ofstream(base_ + "/exports") << "x"; }
  Result<std::string> path = ServeSaveDialog(base_, "a.log");
  ASSERT_FALSE(path.ok());
  // The error text must contain "not a directory", rather than an error from a later step.
  EXPECT_NE(path.message().find("not a directory"), std::string::npos) << path.message();
}

}  // namespace
}  // namespace tw::app
