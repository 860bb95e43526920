/*
 * The candidate store: staging validates a package and its fixtures, replays them, and publishes
 * the package, a report artifact and a candidate marker as immutable files named by their hashes;
 * later calls read them back and re-verify every hash and cross-field agreement. A candidate
 * counts as trashed when a deleted- file holds a summary equal to its candidate- marker. Staging,
 * trashing and restoring hold the exclusive catalog lock, inspection and listing hold it shared,
 * and ReadPackage takes none. Every call works through an Ops that wraps a Root on the descriptor
 * opened by New.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "protocol/compile.h"
#include "protocol/replay.h"
#include "store/records.h"
#include "store/root.h"

namespace tw::store {
namespace {

constexpr char kIndependent[] = "independent";

// For example packageName(h) gives "package-" + h + ".json".
std::string artifactName(std::string_view prefix, std::string_view hash) {
  std::string n(prefix);
  n += hash;
  n += ".json";
  return n;
}
std::string packageName(std::string_view h) { return artifactName("package-", h); }
std::string reportName(std::string_view h) { return artifactName("report-", h); }
std::string markerName(std::string_view id) { return artifactName("candidate-", id); }
std::string trashName(std::string_view id) { return artifactName("deleted-", id); }

// Every id, package hash and cursor goes through this check before it is used in a file name.
bool validHash(std::string_view s) { return IsLowerHex64(s); }

// Creates path and its missing parents with mode 0700. An existing name, whatever it is, is
// left for the caller's checks.
Result<Done> mkdirAll(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes were stripped while a lone "/" is kept, so only an empty input gets here; it
  // fails with ENOENT.
  if (path.empty()) return sysFailure("mkdir", path, ENOENT);
  struct stat st;
  // Any existing name, even a symbolic link, ends the recursion; New checks what it is.
  if (::lstat(path.c_str(), &st) == 0) return Done{};
  size_t slash = path.find_last_of('/');
  // slash > 0 keeps "/a" from recursing to an empty parent. For "a/b/c" the recursion creates a,
  // then a/b, then a/b/c.
  if (slash != std::string::npos && slash > 0) {
    Result<Done> parent = mkdirAll(path.substr(0, slash));
    if (!parent.ok()) return parent;
  }
  // EEXIST is tolerated so a concurrent creator does not cause a failure.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysFailure("mkdir", path, errno);
  return Done{};
}

// The store's view of one call: its root and the operations of a verified read.
class Ops {
 public:
  explicit Ops(int fd) : root_(fd) {}
  const Root& root() const { return root_; }

  // True when the candidate is trashed by a valid trash marker.
  Result<bool> deleted(std::string_view id) const {
    // No trash file means not trashed; any other read failure is passed on.
    Result<std::string> tb = root_.read(trashName(id), kMarkerReadLimit);
    if (!tb.ok()) {
      if (tb.NotFound()) return false;
      return tb.error();
    }
    Summary trash;
    // The trash marker must decode, name this id, and re-derive the id from its own two hashes.
    if (!decodeSummary(*tb, trash) || trash.ID != id ||
        candidateID(trash.PackageHash, trash.ReportHash) != id)
      return failure(kCorruptArtifact, "deleted marker identity mismatch");
    // A trash marker whose candidate marker is missing fails with the read error rather than
    // counting as trashed.
    Result<std::string> cb = root_.read(markerName(id), kMarkerReadLimit);
    if (!cb.ok()) return cb.error();
    Summary marker;
    if (decodeSummary(*cb, marker) && marker == trash) return true;
    return failure(kCorruptArtifact, "deleted marker differs from immutable candidate");
  }

  Result<std::string> readPackage(std::string_view packageHash) const {
    if (!validHash(packageHash)) return failure(kBadID, "package hash must be lowercase SHA256");
    Result<std::string> b = root_.read(packageName(packageHash), kPackageReadLimit);
    if (!b.ok()) return b;
    // The package is re-hashed on every read, so altered bytes under a valid name are caught.
    if (Sha256Hex(*b) != packageHash) return failure(kCorruptArtifact, "package hash mismatch");
    return b;
  }

  Result<Candidate> inspect(std::string_view id, bool admitTrashed) const {
    // Verification runs id, trash state, marker, package, then report; the first mismatch fails
    // the whole inspection.
    if (!validHash(id)) return failure(kBadID, "candidate id must be lowercase SHA256");
    Result<bool> trashed = deleted(id);
    if (!trashed.ok()) return trashed.error();
    if (*trashed && !admitTrashed)
      return failure(kCandidateDeleted, "candidate is in trash; explicit Restore is required");
    Result<std::string> mb = root_.read(markerName(id), kMarkerReadLimit);
    if (!mb.ok()) return mb.error();
    Candidate c;
    // The marker is decoded straight into the candidate's Summary part.
    Summary& s = c;
    if (!decodeSummary(*mb, s)) return failure(kCorruptArtifact, "invalid marker JSON");
    if (s.ID != id || !validHash(s.PackageHash) || !validHash(s.ReportHash) ||
        !validHash(s.FixtureHash) || candidateID(s.PackageHash, s.ReportHash) != id)
      return failure(kCorruptArtifact, "invalid marker hash identity");
    Result<std::string> pkg = readPackage(s.PackageHash);
    if (!pkg.ok()) return pkg.error();
    tw::Result<PackageMeta> meta = decodePackageMeta(*pkg);
    // Only the package's id and version are compared with the marker.
    if (!meta.ok() || meta->id != s.PackageID || meta->version != s.Version)
      return failure(kCorruptArtifact, "marker/package metadata mismatch");
    Result<std::string> rb = root_.read(reportName(s.ReportHash), kReportReadLimit);
    if (!rb.ok()) return rb.error();
    if (Sha256Hex(*rb) != s.ReportHash) return failure(kCorruptArtifact, "report hash mismatch");
    ReportArtifact& a = c.Artifact;
    if (!decodeArtifact(*rb, a)) return failure(kCorruptArtifact, "invalid report JSON");
    // Every identity field must agree between the marker, the artifact and the stored report, and
    // the report must have passed.
    if (a.PackageHash != s.PackageHash || a.FixtureHash != s.FixtureHash ||
        a.EngineVersion != s.EngineVersion || a.Oracle != s.Oracle ||
        a.Provenance != s.Provenance || a.Report.packageHash != s.PackageHash ||
        a.Report.engineVersion != s.EngineVersion || a.Report.status != protocol::kStatusPassed ||
        a.Report.oracle != s.Oracle)
      return failure(kCorruptArtifact, "marker/report mismatch");
    return c;
  }

  Result<Page> list(std::string_view cursor, int64_t limit, bool trashedOnly) const {
    if (!cursor.empty() && !validHash(cursor))
      return failure(kBadCursor, "cursor must be candidate SHA256");
    if (limit < 1 || limit > kMaxPageLimit) return failure(kBadLimit, "limit must be 1..100");
    // Asks for one more entry than allowed so an overflowing directory is detected instead of
    // silently truncated.
    Result<std::vector<std::string>> names = root_.entries(kMaxDirectoryEntries + 1);
    if (!names.ok()) return names.error();
    if (names->size() > kMaxDirectoryEntries)
      return failure(kLimitExceeded, "store exceeds " + std::to_string(kMaxDirectoryEntries) +
                                         " directory entries");
    const std::string_view prefix = trashedOnly ? "deleted-" : "candidate-";
    constexpr std::string_view suffix = ".json";
    std::vector<std::string> kept;
    for (const std::string& n : *names) {
      std::string_view v = n;
      // The size check keeps prefix and suffix from overlapping on a short name.
      if (!v.starts_with(prefix) || !v.ends_with(suffix) ||
          v.size() < prefix.size() + suffix.size())
        continue;
      std::string_view id = v.substr(prefix.size(), v.size() - prefix.size() - suffix.size());
      // A matching name with a malformed id fails the whole listing instead of being skipped.
      if (!validHash(id)) return failure(kCorruptArtifact, "malformed candidate filename");
      Result<bool> trashed = deleted(id);
      if (!trashed.ok()) return trashed.error();
      // For candidate- names a missing trash file gives false, which matches trashedOnly = false;
      // for deleted- names a valid trash file gives true. An empty cursor compares below every id,
      // so all are kept.
      if (*trashed == trashedOnly && id > cursor) kept.emplace_back(id);
    }
    // Directory order is unspecified, so ids are sorted to make cursors stable.
    std::sort(kept.begin(), kept.end());
    Page page;
    const size_t take = std::min(kept.size(), static_cast<size_t>(limit));
    page.Items.reserve(take);
    // Each returned item is fully inspected, so one corrupt candidate fails the page.
    for (size_t i = 0; i < take; i++) {
      Result<Candidate> c = inspect(kept[i], trashedOnly);
      if (!c.ok()) return c.error();
      page.Items.push_back(static_cast<Summary&&>(std::move(*c)));
    }
    // The cursor is set only when more ids remain: with 5 kept and limit 2, items 0 and 1 are
    // returned and the next call keeps ids greater than kept[1].
    if (take < kept.size()) page.NextCursor = kept[take - 1];
    return page;
  }

 private:
  Root root_;
};

// A shared default token for calls that receive none from their caller.
const CancelToken& background() {
  static const CancelToken token;
  return token;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::New(std::string_view path) {
  std::string p(path);
  // Missing directories are created with mode 0700 first, so a new store passes the checks below.
  if (Result<Done> made = mkdirAll(p); !made.ok()) return made.error();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat before;
  if (::lstat(p.c_str(), &before) != 0) return sysFailure("lstat", p, errno);
  // The root is checked without following links: it must be a directory with no group or other
  // permission bits.
  if (S_ISLNK(before.st_mode) || !S_ISDIR(before.st_mode))
    return failure(kUnsafePath, "store root must be a directory, not symlink");
  if ((before.st_mode & 077) != 0)
    return failure(kUnsafePermissions,
                   "store root must be private (0700); existing permissions are not changed");
  // O_NOFOLLOW plus the identity and mode comparison below refuses a root swapped between the
  // check and the open.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(kUnsafePath, "store root changed while opening");
  struct stat opened;
  if (::fstatat(fd, ".", &opened, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(opened.st_mode) ||
      !sameFile(before, opened) || (opened.st_mode & 077) != 0) {
    ::close(fd);
    return failure(kUnsafePath, "store root changed while opening");
  }
  return std::unique_ptr<Store>(new Store(fd));
}

Store::Store(int fd) : fd_(fd) {}

Store::~Store() { (void)Close(); }

tw::Status Store::Close() {
  // exchange leaves -1 behind, so a second Close or the destructor after Close does nothing and
  // returns success.
  int fd = fd_.exchange(-1);
  if (fd < 0) return {};
  if (::close(fd) != 0) return sysFailure("close", ".", errno).AsError();
  return {};
}

Result<Candidate> Store::Stage(const CancelToken& ctx, std::string_view pkgJSON,
                               std::string_view fixturesJSON) const {
  if (tw::Status s = ctx.Err(); !s.ok()) return s.error();
  // Input sizes are checked before any compiling or parsing.
  if (pkgJSON.size() > kPackageReadLimit || fixturesJSON.size() > kFixtureInputLimit)
    return failure(kLimitExceeded, "package or fixture input too large");

  protocol::CompileResult compiled = protocol::Compile(pkgJSON);
  // Any diagnostic fails staging, even when a compiled package was produced.
  if (!compiled.diagnostics.empty() || !compiled.compiled) {
    Error e = failure(kInvalidPackage, "package validation failed");
    e.Diagnostics = std::move(compiled.diagnostics);
    return e;
  }
  protocol::ParsedFixtures parsed = protocol::ParseFixtures(fixturesJSON);
  if (!parsed.diagnostics.empty()) {
    Error e = failure(kInvalidFixtures, "fixture validation failed");
    e.Diagnostics = std::move(parsed.diagnostics);
    return e;
  }
  const protocol::FixtureSet& fx = parsed.fixtures;
  tw::Result<PackageMeta> meta = decodePackageMeta(pkgJSON);
  if (!meta.ok()) return meta.error();

  // Both provenances must be non-blank after trimming Unicode white space, the fixture provenance
  // is also bounded in raw bytes, and the oracle must be exactly "independent".
  if (trimSpace(meta->provenance).empty() || trimSpace(fx.provenance).empty() ||
      fx.provenance.size() > kMaxProvenanceBytes || fx.oracle != kIndependent)
    return failure(kMissingOracle,
                   "stage requires package/fixture provenance and independent oracle "
                   "declaration; declaration is not authentication");

  const protocol::Expectation& ex = fx.expect;
  // An absent list counts as 0.
  auto count = [](const auto& list) -> int64_t {
    return list ? static_cast<int64_t>(list->size()) : 0;
  };
  ExpectationSummary expectations{ex.resultCount, count(ex.outcomes), count(ex.metricValues),
                                  count(ex.diagnosticCodes), count(ex.encoded)};
  // Staging needs at least one kind of expectation: a ResultCount that tests true or a non-zero
  // count in any list.
  if (!expectations.ResultCount && expectations.OutcomeCount == 0 &&
      expectations.MetricCount == 0 && expectations.DiagnosticCount == 0 &&
      expectations.EncodingCount == 0)
    return failure(kMissingExpectations, "stage requires explicit test expectations");

  if (tw::Status s = ctx.Err(); !s.ok()) return s.error();
  // Cancellation is checked on both sides of the replay, so a replay cut short is not judged.
  protocol::Report report = protocol::Replay(ctx, compiled.compiled, fx);
  if (tw::Status s = ctx.Err(); !s.ok()) return s.error();
  if (report.status != protocol::kStatusPassed) {
    Error e = failure(kTestFailed, "candidate replay did not pass");
    e.Diagnostics = report.diagnostics;
    return e;
  }

  Candidate c;
  ReportArtifact& a = c.Artifact;
  // The hashes cover the exact input bytes, which are also the bytes published for the package.
  a.PackageHash = Sha256Hex(pkgJSON);
  a.FixtureHash = Sha256Hex(fixturesJSON);
  a.EngineVersion = protocol::kEngineVersion;
  a.Oracle = fx.oracle;
  a.Provenance = fx.provenance;
  a.Expectations = expectations;
  a.Report = std::move(report);
  // The report hash covers these canonical bytes, and the id derives from the package and report
  // hashes, so staging the same package to the same artifact bytes yields the same id and names.
  const std::string artifactBytes = CanonicalJson(a);
  if (artifactBytes.size() > kReportReadLimit)
    return failure(kLimitExceeded, "report exceeds persistent artifact budget");

  Summary& s = c;
  s.ReportHash = Sha256Hex(artifactBytes);
  s.PackageHash = a.PackageHash;
  s.ID = candidateID(s.PackageHash, s.ReportHash);
  s.PackageID = meta->id;
  s.Version = meta->version;
  s.EngineVersion = a.EngineVersion;
  s.FixtureHash = a.FixtureHash;
  s.Oracle = a.Oracle;
  s.Provenance = a.Provenance;
  const std::string summaryBytes = CanonicalJson(s);

  // The lock is taken only after validation and replay, so replay runs without holding it.
  Ops ops(fd_.load());
  Result<CatalogLock> lock = ops.root().catalog(ctx, true);
  if (!lock.ok()) return lock.error();
  Result<bool> trashed = ops.deleted(s.ID);
  if (!trashed.ok()) return trashed.error();
  // A trashed candidate cannot be staged again; Restore must be used first.
  if (*trashed)
    return failure(kCandidateDeleted, "candidate is in trash; explicit Restore is required");
  // Package and report are published before the marker, so a marker never names a missing file; an
  // interrupted stage leaves files without a marker, which listing ignores.
  if (Result<Done> r = ops.root().publish(ctx, packageName(s.PackageHash), pkgJSON); !r.ok())
    return r.error();
  if (Result<Done> r = ops.root().publish(ctx, reportName(s.ReportHash), artifactBytes); !r.ok())
    return r.error();
  if (Result<Done> r = ops.root().publish(ctx, markerName(s.ID), summaryBytes); !r.ok())
    return r.error();
  return c;
}

Result<Candidate> Store::Inspect(std::string_view id) const {
  Ops ops(fd_.load());
  Result<CatalogLock> lock = ops.root().catalog(background(), false);
  if (!lock.ok()) return lock.error();
  return ops.inspect(id, false);
}

Result<Candidate> Store::InspectDeleted(std::string_view id) const {
  // The id is checked before deleted builds a file name from it.
  if (!validHash(id)) return failure(kBadID, "candidate id must be lowercase SHA256");
  Ops ops(fd_.load());
  Result<CatalogLock> lock = ops.root().catalog(background(), false);
  if (!lock.ok()) return lock.error();
  Result<bool> trashed = ops.deleted(id);
  if (!trashed.ok()) return trashed.error();
  if (!*trashed) return failure(kCandidateNotDeleted, "candidate is not in trash");
  return ops.inspect(id, true);
}

Result<Page> Store::List(std::string_view cursor, int64_t limit) const {
  Ops ops(fd_.load());
  Result<CatalogLock> lock = ops.root().catalog(background(), false);
  if (!lock.ok()) return lock.error();
  return ops.list(cursor, limit, false);
}

Result<Page> Store::ListDeleted(std::string_view cursor, int64_t limit) const {
  Ops ops(fd_.load());
  Result<CatalogLock> lock = ops.root().catalog(background(), false);
  if (!lock.ok()) return lock.error();
  return ops.list(cursor, limit, true);
}

Result<std::string> Store::ReadPackage(std::string_view packageHash) const {
  // No catalog lock is taken; readPackage checks the hash and re-hashes the bytes.
  return Ops(fd_.load()).readPackage(packageHash);
}

Result<Summary> Store::Trash(std::string_view id, std::string_view expectedPackageHash) const {
  Ops ops(fd_.load());
  Result<CatalogLock> lock = ops.root().catalog(background(), true);
  if (!lock.ok()) return lock.error();
  // Trashed candidates are admitted, so trashing twice publishes identical bytes and succeeds.
  Result<Candidate> c = ops.inspect(id, true);
  if (!c.ok()) return c.error();
  Summary s = std::move(static_cast<Summary&>(*c));
  // The caller's reviewed package hash must still match, otherwise the request is refused as
  // stale.
  if (s.PackageHash != expectedPackageHash)
    return failure(kStaleReview, "reviewed package hash changed");
  if (Result<Done> r = ops.root().publish(background(), trashName(s.ID), CanonicalJson(s)); !r.ok())
    return r.error();
  return s;
}

Result<Summary> Store::Restore(std::string_view id, std::string_view expectedPackageHash) const {
  Ops ops(fd_.load());
  Result<CatalogLock> lock = ops.root().catalog(background(), true);
  if (!lock.ok()) return lock.error();
  Result<Candidate> c = ops.inspect(id, true);
  if (!c.ok()) return c.error();
  Summary s = std::move(static_cast<Summary&>(*c));
  if (s.PackageHash != expectedPackageHash)
    return failure(kStaleReview, "reviewed package hash changed");
  Result<bool> trashed = ops.deleted(s.ID);
  if (!trashed.ok()) return trashed.error();
  // Restoring a candidate that is not trashed returns its summary without changing anything.
  if (*trashed) {
    if (Result<Done> r = ops.root().remove(trashName(s.ID)); !r.ok()) return r.error();
    // The directory is synced so the removal of the trash file is durable.
    if (Result<Done> r = ops.root().syncDir(); !r.ok()) return r.error();
  }
  return s;
}

}  // namespace tw::store
