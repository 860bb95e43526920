// Files that a user or another program left in the store directory: refused with the store's
// codes, never followed, never changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "store/store.h"
#include "store_fixture.h"

namespace tw::store::testing {
namespace {

// Replaces name in the store with something that is not a regular file. False when the
// platform does not allow making it here (device nodes need privileges).
using Maker = std::function<bool(const std::string& path, const std::string& outside)>;

// kind is used only in trace output, to name the case that failed.
struct Special {
  const char* kind;
  Maker make;
};

// The two symlink cases differ in whether following the link would reach a readable file; a maker
// that returns false causes that case to be skipped.
const Special kSpecials[] = {
    {"symlink to a file outside",
     [](const std::string& p, const std::string& outside) {
       return ::symlink(outside.c_str(), p.c_str()) == 0;
     }},
    {"dangling symlink",
     [](const std::string& p, const std::string&) {
       return ::symlink("/nonexistent/target", p.c_str()) == 0;
     }},
    {"directory",
     [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700) == 0; }},
    {"fifo",
     [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    {"character device",
     [](const std::string& p, const std::string&) {
       return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
     }},
};

// Each of the candidate's four artifact names is replaced in turn by every special kind. Every
// read that touches the name must then fail with the same UNSAFE_PATH message, while the directory
// snapshot and the outside file stay unchanged.
TEST_F(StoreTest, SpecialFilesUnderArtifactNamesAreRefusedAndLeftAlone) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  const std::string outside = base_ + "/outside.json";
  // The names are built from the candidate's ID and hashes, so they are the exact files the store
  // opens for this candidate.
  const std::string names[] = {"candidate-" + c.ID + ".json", "package-" + c.PackageHash + ".json",
                               "report-" + c.ReportHash + ".json", "deleted-" + c.ID + ".json"};
  for (const std::string& name : names) {
    const std::string path = Path(name);
    const std::string original = ReadTextFile(path);
    for (const Special& sp : kSpecials) {
      SCOPED_TRACE(name + " as " + sp.kind);
      // The outside file holds exactly the right bytes: following the link would "work".
      WriteTextFile(outside, original);
      ::unlink(path.c_str());
      // The entry is unlinked just above because symlink, mkdir, mkfifo and mknod all fail when
      // the path already exists; a maker that still fails skips this kind.
      if (!sp.make(path, outside)) continue;
      const auto before = Snapshot();
      auto inspected = s.Inspect(c.ID);
      EXPECT_EQ(inspected.message(), "UNSAFE_PATH: artifact is not a regular file");
      EXPECT_EQ(s.List("", 10).message(), inspected.message());
      // Only the package file is read by ReadPackage, so this extra check applies to that name
      // alone.
      if (name.rfind("package-", 0) == 0) {
        EXPECT_EQ(s.ReadPackage(c.PackageHash).message(), inspected.message());
      }
      // Staging finds the name taken and refuses instead of replacing or following it.
      auto staged = s.Stage(CancelToken::Background(), ExamplePackage(), ExampleFixtures());
      EXPECT_TRUE(staged.Is(kUnsafePath)) << staged.message();
      EXPECT_EQ(Snapshot(), before);
      EXPECT_EQ(ReadTextFile(outside), original);
      // lstat looks at the entry itself, not at a link's target, so the special file is what gets
      // removed; a directory needs rmdir because unlink refuses it.
      struct stat st;
      ::lstat(path.c_str(), &st);
      if (S_ISDIR(st.st_mode))
        ::rmdir(path.c_str());
      else
        ::unlink(path.c_str());
    }
    // A name whose original read back empty is left absent instead of being recreated as an empty
    // file; restored files get mode 0600 again.
    if (!original.empty()) {
      WriteTextFile(path, original);
      ::chmod(path.c_str(), 0600);
    }
  }
  // Once every name is restored, the candidate inspects cleanly, so the refusals above left no
  // lasting damage.
  EXPECT_TRUE(s.Inspect(c.ID).ok());
}

TEST_F(StoreTest, OversizedFilesAreRefusedByTheirReadBudget) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  const std::string marker = Path("candidate-" + c.ID + ".json");
  const std::string original = ReadTextFile(marker);
  // Padding with spaces brings the marker to exactly 16384 bytes and keeps it valid JSON, so
  // reading the whole budget must not count as exceeding it.
  WriteTextFile(marker, original + std::string(16384 - original.size(), ' '));
  EXPECT_FALSE(s.Inspect(c.ID).Is(kLimitExceeded)) << "exactly the budget is read";
  // One byte more, 16385, is refused by its size.
  WriteTextFile(marker, original + std::string(16385 - original.size(), ' '));
  EXPECT_EQ(s.Inspect(c.ID).message(), "LIMIT_EXCEEDED: artifact exceeds read budget");
  WriteTextFile(marker, original);

  // 262145 is one byte over the 262144 packageBytes limit in the capabilities document, and
  // ReadPackage refuses it by size.
  WriteTextFile(Path("package-" + c.PackageHash + ".json"), std::string(262145, ' '));
  EXPECT_EQ(s.ReadPackage(c.PackageHash).message(), "LIMIT_EXCEEDED: artifact exceeds read budget");
}

TEST_F(StoreTest, CatalogLockMustBeAPrivateRegularFile) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  const std::string lock = Path("catalog.lock");
  const std::string outside = base_ + "/outside.lock";
  // Each special kind in place of catalog.lock must block Inspect, List, Trash and Stage with
  // UNSAFE_PATH and change nothing in the store.
  for (const Special& sp : kSpecials) {
    SCOPED_TRACE(sp.kind);
    WriteTextFile(outside, "");
    ::unlink(lock.c_str());
    if (!sp.make(lock, outside)) continue;
    const auto before = Snapshot();
    EXPECT_EQ(s.Inspect(c.ID).message(), "UNSAFE_PATH: catalog lock must be a regular file");
    EXPECT_TRUE(s.List("", 5).Is(kUnsafePath));
    EXPECT_TRUE(s.Trash(c.ID, c.PackageHash).Is(kUnsafePath));
    EXPECT_TRUE(
        s.Stage(CancelToken::Background(), ExamplePackage(), ExampleFixtures()).Is(kUnsafePath));
    EXPECT_TRUE(s.ReadPackage(c.PackageHash).ok()) << "package reads take no lock";
    EXPECT_EQ(Snapshot(), before);
    struct stat st;
    ::lstat(lock.c_str(), &st);
    if (S_ISDIR(st.st_mode))
      ::rmdir(lock.c_str());
    else
      ::unlink(lock.c_str());
  }
  // Recreated as a regular file but with mode 0640, the lock is still refused; restoring 0600
  // makes Inspect succeed again, so only the permission bits made the difference.
  WriteTextFile(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0640), 0);
  EXPECT_EQ(s.Inspect(c.ID).message(), "UNSAFE_PATH: catalog lock identity/permissions changed");
  struct stat st;
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the store never changes permissions";
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  EXPECT_TRUE(s.Inspect(c.ID).ok());
}

TEST_F(StoreTest, GarbageMarkersNeverCrash) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  const std::string marker = Path("candidate-" + c.ID + ".json");
  // The junk covers an empty file, the wrong JSON type, a wrong or null id type, invalid UTF-8,
  // unterminated deep nesting, trailing data and a duplicate id key; each must give
  // CORRUPT_ARTIFACT and never crash.
  for (const std::string& junk :
       {std::string(), std::string("null"), std::string("[]"), std::string("\"x\""),
        std::string("{\"id\":7}"), std::string("{\"id\":null}"), std::string("\xff\xfe{}"),
        std::string(200, '['), std::string("{\"id\":\"") + c.ID + "\"}{}",
        std::string("{\"id\":\"") + c.ID + "\",\"id\":\"" + c.ID + "\"}"}) {
    WriteTextFile(marker, junk);
    auto r = s.Inspect(c.ID);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.Is(kCorruptArtifact)) << r.message();
    // List reads the same marker, so one corrupt candidate makes the whole listing fail with the
    // same code.
    EXPECT_TRUE(s.List("", 5).Is(kCorruptArtifact));
    // The store must leave the junk in place: the file still holds exactly the bytes that were
    // written.
    EXPECT_EQ(ReadTextFile(marker), junk);
  }
}

}  // namespace
}  // namespace tw::store::testing
