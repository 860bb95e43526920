// The catalog lock between threads and between processes, and concurrent staging.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "store/root.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tw::store::testing {
namespace {

using namespace std::chrono_literals;

// The store's own view of its directory, for driving the lock directly.
class RootTest : public StoreTest {
 protected:
  // Opens the store first so its directory and lock file exist, then keeps a directory descriptor
  // for building Root objects directly.
  void SetUp() override {
    StoreTest::SetUp();
    Open();
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    StoreTest::TearDown();
  }
  int fd_ = -1;
};

// As these tests use it, the second argument of catalog selects exclusive (true) or shared (false)
// mode.
TEST_F(RootTest, ThreadsOfOneProgramExcludeEachOther) {
  Root root(fd_);
  auto held = root.catalog(CancelToken::Background(), true);
  ASSERT_TRUE(held.ok()) << held.message();

  // Another thread of this process waits and gives up with the caller's deadline.
  std::string message;
  // A shared request from another thread blocks on the exclusive holder, and when the 60 ms
  // deadline passes it fails with the deadline error instead of being granted.
  std::thread other([&] {
    CancelSource ctx = WithTimeout(CancelToken::Background(), 60ms);
    auto r = root.catalog(ctx.token, false);
    message = r.ok() ? "granted" : r.message();
    ctx.cancel();
  });
  other.join();
  EXPECT_EQ(message, "context deadline exceeded");

  // Closing another descriptor of the lock file drops nothing: with process-owned record
  // locks this close would have released the lock above.
  int extra = ::openat(fd_, "catalog.lock", O_RDWR | O_CLOEXEC);
  // Opening and closing a second descriptor on the lock file must not drop the held lock, so a
  // fresh probe still cannot lock.
  ASSERT_GE(extra, 0);
  ::close(extra);
  int probe = ::openat(fd_, "catalog.lock", O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // tryCatalogLock returns 0 when it gets the lock and nonzero when the lock is held.
  EXPECT_NE(Root::tryCatalogLock(probe, false), 0);

  held->release();
  // After release, an exclusive try succeeds at once.
  EXPECT_EQ(Root::tryCatalogLock(probe, true), 0);
  ::close(probe);
}

// Two shared holders coexist. An exclusive request then waits until it is cancelled after about 30
// ms.
TEST_F(RootTest, SharedHoldersShareAndCancellationIsNotBusy) {
  Root root(fd_);
  auto a = root.catalog(CancelToken::Background(), false);
  auto b = root.catalog(CancelToken::Background(), false);
  ASSERT_TRUE(a.ok() && b.ok());

  CancelSource ctx = WithCancel(CancelToken::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto w = root.catalog(ctx.token, true);
  canceller.join();
  ASSERT_FALSE(w.ok());
  // Cancellation comes back as the context error, not as a store error such as busy.
  EXPECT_EQ(w.error().StoreError(), nullptr);
  EXPECT_EQ(w.message(), "context canceled");

  struct stat st;
  // The lock file must be a regular, owner-only, empty file.
  ASSERT_EQ(::fstatat(fd_, "catalog.lock", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// publish goes through a "tmp-" temporary, and whatever the outcome, no such name may remain
// afterwards.
TEST_F(RootTest, PublishRemovesItsTemporaryOnEveryPath) {
  Root root(fd_);
  ASSERT_TRUE(root.publish(CancelToken::Background(), "a.json", "abc").ok());
  // Identical bytes succeed again and bytes of the same length that differ are corrupt. An
  // existing file longer than the new bytes ("abc" against "ab") is reported as a limit error.
  EXPECT_TRUE(root.publish(CancelToken::Background(), "a.json", "abc").ok());
  EXPECT_TRUE(root.publish(CancelToken::Background(), "a.json", "abd").Is(kCorruptArtifact));
  EXPECT_TRUE(root.publish(CancelToken::Background(), "a.json", "ab").Is(kLimitExceeded));
  ASSERT_EQ(::mkdirat(fd_, "d.json", 0700), 0);
  // A directory at the target is unsafe, a missing parent gives the system's ENOENT, and an
  // already cancelled token stops before anything is written.
  EXPECT_TRUE(root.publish(CancelToken::Background(), "d.json", "x").Is(kUnsafePath));
  auto missingDir = root.publish(CancelToken::Background(), "no/such.json", "x");
  EXPECT_EQ(missingDir.error().SysErrno(), ENOENT);
  CancelSource ctx = WithCancel(CancelToken::Background());
  ctx.cancel();
  EXPECT_EQ(root.publish(ctx.token, "c.json", "x").message(), "context canceled");
  EXPECT_TRUE(Names("tmp-").empty());
  EXPECT_EQ(ReadTextFile(Path("a.json")), "abc");
  EXPECT_TRUE(Names("c.json").empty());
}

// Waits for one byte from fd.
bool WaitReady(int fd) {
  // Returns false on end-of-file or error, for example when the child exits without writing.
  char b;
  return ::read(fd, &b, 1) == 1;
}

// A forked process takes an open-file-description write lock on the first byte of the lock file,
// and the store's catalog reads must then time out as busy.
TEST_F(StoreTest, AnotherProgramHoldingTheExclusiveLockMakesReadersBusy) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only the parent may hold the write end, or the read below would never see its close.
    ::close(release[1]);
    ::close(ready[0]);
    // The child exits with status 1 if it cannot take the lock, so the parent's WaitReady sees
    // end-of-file instead of hanging.
    int fd = ::open(Path("catalog.lock").c_str(), O_RDWR);
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    char b;
    (void)!::read(release[0], &b, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  // Timing starts only once the child really holds the lock.
  ASSERT_TRUE(WaitReady(ready[0]));

  const auto start = std::chrono::steady_clock::now();
  auto r = s.Inspect(c.ID);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.message(), "STORE_BUSY: catalog lock unavailable within operation deadline");
  // Waiting at least 4900 ms shows the store retries across its whole deadline instead of failing
  // on the first attempt.
  EXPECT_GE(waited, 4900ms) << "it keeps retrying for the whole deadline";
  EXPECT_TRUE(s.ReadPackage(c.PackageHash).ok()) << "package reads take no lock";

  ::close(release[1]);
  // Closing the parent's write end is what ends the child's blocking read; the child then exits
  // and its lock is released with it.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  EXPECT_TRUE(s.Inspect(c.ID).ok()) << "the lock died with its holder";
}

// Each file the store holds is whole and matches its name.
void VerifyEveryFile(const StoreTest& t, const std::map<std::string, std::string>& files) {
  // Names come from Snapshot. Package and report names embed the SHA-256 of their content as 64
  // characters after the prefix, and a "tmp-" name means a publish was left unfinished.
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_NE(name.rfind("tmp-", 0), 0u) << "temporary left behind";
    struct stat st;
    ASSERT_EQ(::lstat(t.Path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto hashOf = [&](const char* prefix) { return name.substr(strlen(prefix), 64); };
    if (name.rfind("package-", 0) == 0) {
      EXPECT_EQ(Sha256Hex(bytes), hashOf("package-"));
    }
    if (name.rfind("report-", 0) == 0) {
      EXPECT_EQ(Sha256Hex(bytes), hashOf("report-"));
    }
  }
}

// Two forked processes each stage 12 distinct fixture sets for three rounds, the later rounds
// repeating the first. Meanwhile the parent keeps listing and inspecting.
TEST_F(StoreTest, TwoProcessesStagingConcurrently) {
  Store& s = Open();
  constexpr int kProcesses = 2, kCandidates = 12, kRounds = 3;
  const std::string pkg = ExamplePackage();
  std::vector<std::vector<std::string>> fixtures(kProcesses);
  for (int p = 0; p < kProcesses; p++)
    for (int i = 0; i < kCandidates; i++)
      fixtures[p].push_back(
          FixturesWithProvenance("process " + std::to_string(p) + " set " + std::to_string(i)));
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A store of its own, as another program would open it.
      auto own = Store::New(dir_);
      // Exit codes 2, 3 and 4 show which step failed in the child.
      if (!own.ok()) ::_exit(2);
      for (int round = 0; round < kRounds; round++)
        for (const std::string& fx : fixtures[p]) {
          auto c = (*own)->Stage(CancelToken::Background(), pkg, fx);
          if (!c.ok()) ::_exit(3);
          auto page = (*own)->List("", 100);
          if (!page.ok()) ::_exit(4);
        }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  // This process reads meanwhile.
  std::vector<int> statuses(pids.size(), -1);
  int reads = 0;
  // Reaps children without blocking and does one list-and-inspect pass per loop until both have
  // exited, so every reader pass runs while staging may be in progress.
  for (;;) {
    bool running = false;
    for (size_t i = 0; i < pids.size(); i++) {
      if (statuses[i] != -1) continue;
      int status = 0;
      if (::waitpid(pids[i], &status, WNOHANG) == pids[i])
        statuses[i] = status;
      else
        running = true;
    }
    if (!running) break;
    auto page = s.List("", 100);
    ASSERT_TRUE(page.ok()) << page.message();
    for (const Summary& it : page->Items) ASSERT_TRUE(s.Inspect(it.ID).ok());
    reads++;
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto page = s.List("", 100);
  ASSERT_TRUE(page.ok()) << page.message();
  // Repeats are idempotent, so there are 2 × 12 = 24 candidates and 24 reports but a single shared
  // package.
  EXPECT_EQ(page->Items.size(), static_cast<size_t>(kProcesses * kCandidates));
  for (const Summary& it : page->Items) {
    auto c = s.Inspect(it.ID);
    EXPECT_TRUE(c.ok()) << c.message();
  }
  auto files = Snapshot();
  EXPECT_EQ(Names("package-").size(), 1u);
  EXPECT_EQ(Names("report-").size(), static_cast<size_t>(kProcesses * kCandidates));
  VerifyEveryFile(*this, files);
  RecordProperty("concurrent_reads", reads);
}

// Four threads stage identical inputs five times each. All must get the same ID, and the directory
// must hold only the package, report, marker and lock file.
TEST_F(StoreTest, ThreadsStagingTheSameCandidate) {
  Store& s = Open();
  const std::string pkg = ExamplePackage(), fx = ExampleFixtures();
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); i++)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; round++) {
        auto c = s.Stage(CancelToken::Background(), pkg, fx);
        // On failure the message is stored instead of an ID, so a mismatch shows the error text.
        ids[i] = c.ok() ? c->ID : c.message();
      }
    });
  for (auto& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Snapshot().size(), 4u);
  VerifyEveryFile(*this, Snapshot());
}

}  // namespace
}  // namespace tw::store::testing
