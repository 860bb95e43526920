/*
 * Exercises Store::New on a scratch base directory: it must create missing directories owner-only,
 * and refuse symlinked, non-directory or group/other-accessible roots without changing them.
 * Platform errors are checked to stay separate from store errors, identified through errno. The
 * file also fixes the text and JSON forms of a store Error, checks that Failure sees a store code
 * only when it wraps a store Error, and checks that a closed store fails with EBADF.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/store.h"
#include "store_fixture.h"

namespace tw::store::testing {
namespace {

// Keeps the permission and special bits and drops the file type, so the result compares directly
// with 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(StoreTest, NewCreatesPrivateDirectoryAndParents) {
  // The trailing slash and two missing intermediate directories must be handled.
  dir_ = base_ + "/a/b/protocol-packages/";
  auto s = Store::New(dir_);
  ASSERT_TRUE(s.ok()) << s.message();
  // Intermediate directories created along the way are owner-only too.
  EXPECT_EQ(ModeOf(base_ + "/a/b/protocol-packages"), 0700u);
  EXPECT_EQ(ModeOf(base_ + "/a"), 0700u);
  EXPECT_TRUE((*s)->Close().ok());
  EXPECT_TRUE((*s)->Close().ok()) << "closing twice is harmless";
  // Reopening an existing store leaves it as it is.
  auto again = Store::New(dir_);
  ASSERT_TRUE(again.ok()) << again.message();
}

TEST_F(StoreTest, RootThatIsASymlinkIsRefused) {
  const std::string real = base_ + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
  // The trailing-slash form would resolve through the link during path lookup, yet it must be
  // refused as well.
  for (const std::string& path : {dir_, dir_ + "/"}) {
    auto s = Store::New(path);
    ASSERT_FALSE(s.ok()) << path;
    ASSERT_NE(s.error().StoreError(), nullptr);
    EXPECT_EQ(s.message(), "UNSAFE_PATH: store root must be a directory, not symlink");
  }
  // A link to a file, and a plain file, are refused the same way.
  const std::string file = base_ + "/file";
  WriteTextFile(file, "x");
  ASSERT_EQ(::unlink(dir_.c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir_.c_str()), 0);
  EXPECT_TRUE(Store::New(dir_).Is(kUnsafePath));
  EXPECT_TRUE(Store::New(file).Is(kUnsafePath));
}

TEST_F(StoreTest, RootWithGroupOrOtherBitsIsRefusedAndKeepsItsMode) {
  for (mode_t mode : {0750, 0701, 0777}) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
    auto s = Store::New(dir_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().StoreError()->Code, kUnsafePermissions);
    EXPECT_EQ(s.error().StoreError()->Message,
              "store root must be private (0700); existing permissions are not changed");
    // The refused root keeps the mode it had.
    EXPECT_EQ(ModeOf(dir_), mode);
    ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  }
}

TEST_F(StoreTest, ParentThatIsAFileIsAPlatformError) {
  WriteTextFile(base_ + "/file", "x");
  auto s = Store::New(base_ + "/file/store");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().StoreError(), nullptr);
  EXPECT_EQ(s.error().SysErrno(), ENOTDIR);
}

TEST_F(StoreTest, ErrorTextAndJson) {
  Error e = failure(kBadLimit, "limit must be 1..100");
  EXPECT_EQ(e.Text(), "BAD_LIMIT: limit must be 1..100");
  EXPECT_EQ(CanonicalJson(e), R"({"code":"BAD_LIMIT","message":"limit must be 1..100"})");
  Failure f(e);
  EXPECT_TRUE(f.IsStore());
  EXPECT_TRUE(f.Is(kBadLimit));
  EXPECT_FALSE(f.NotFound());
  // A passed-through failure with the same text is still not a store error.
  Failure other(tw::Error("BAD_LIMIT: limit must be 1..100"));
  EXPECT_FALSE(other.IsStore());
  EXPECT_FALSE(other.Is(kBadLimit));
  EXPECT_EQ(other.message(), f.message());
}

// After Close, calls fail with the system's EBADF instead of opening the path again.
TEST_F(StoreTest, ClosedStoreFailsInsteadOfTouchingAnotherDirectory) {
  Store& s = Open();
  ASSERT_TRUE(s.Close().ok());
  auto page = s.List("", 10);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().StoreError(), nullptr);
  EXPECT_EQ(page.error().SysErrno(), EBADF);
}

}  // namespace
}  // namespace tw::store::testing
