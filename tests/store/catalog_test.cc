// Trash, restore, listing and verified inspection.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tw::store::testing {
namespace {

// A well-formed 64-character lowercase hex value that no staged candidate here has; it serves both
// as a missing ID and as a package hash other than the reviewed one.
const std::string kOtherHash(64, 'a');

// Trash returns the candidate's summary and publishes a deleted marker. Inspect and Stage then
// refuse the candidate until Restore brings the directory back to exactly its pre-trash snapshot.
TEST_F(StoreTest, TrashAndRestore) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  // Taken before trashing; comparing later snapshots to it catches any file that Restore adds,
  // changes or leaves behind.
  const auto visible = Snapshot();

  auto t = s.Trash(c.ID, c.PackageHash);
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(*t, static_cast<Summary&>(c));
  const std::string trashMarker = "deleted-" + c.ID + ".json";
  // The deleted marker is a byte-for-byte copy of the candidate marker, and
  // TrashMarkerMustMatchTheCandidate depends on that when it edits the copy.
  EXPECT_EQ(ReadTextFile(Path(trashMarker)), ReadTextFile(Path("candidate-" + c.ID + ".json")));

  // A trashed candidate is not reported as missing, and staging the same inputs is refused, so
  // trash cannot be bypassed by re-creating the candidate.
  EXPECT_EQ(s.Inspect(c.ID).message(),
            "CANDIDATE_DELETED: candidate is in trash; explicit Restore is required");
  auto staged = s.Stage(CancelToken::Background(), ExamplePackage(), ExampleFixtures());
  EXPECT_TRUE(staged.Is(kCandidateDeleted));
  auto shown = s.InspectDeleted(c.ID);
  ASSERT_TRUE(shown.ok()) << shown.message();
  EXPECT_EQ(shown->ID, c.ID);
  // List shows only visible candidates and ListDeleted only trashed ones.
  EXPECT_TRUE(s.List("", 10)->Items.empty());
  ASSERT_EQ(s.ListDeleted("", 10)->Items.size(), 1u);
  EXPECT_EQ(s.ListDeleted("", 10)->Items[0].ID, c.ID);

  // Trashing again publishes the same bytes and succeeds.
  const auto trashed = Snapshot();
  // Trash is idempotent: a second call rewrites nothing, so the snapshot stays identical.
  EXPECT_TRUE(s.Trash(c.ID, c.PackageHash).ok());
  EXPECT_EQ(Snapshot(), trashed);

  // A stale review changes nothing, either way.
  EXPECT_EQ(s.Restore(c.ID, kOtherHash).message(), "STALE_REVIEW: reviewed package hash changed");
  // Restore first compares the caller's reviewed package hash; on a mismatch no file is touched.
  EXPECT_EQ(Snapshot(), trashed);

  // With the reviewed hash, Restore removes the trash state and the directory equals the snapshot
  // taken before Trash.
  auto r = s.Restore(c.ID, c.PackageHash);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Snapshot(), visible);
  EXPECT_TRUE(s.Inspect(c.ID).ok());
  EXPECT_EQ(s.List("", 10)->Items.size(), 1u);
  EXPECT_TRUE(s.ListDeleted("", 10)->Items.empty());
  // Once restored, InspectDeleted gives its own not-in-trash error rather than not-found.
  EXPECT_EQ(s.InspectDeleted(c.ID).message(), "CANDIDATE_NOT_DELETED: candidate is not in trash");

  // Restoring a visible candidate succeeds without change.
  EXPECT_TRUE(s.Restore(c.ID, c.PackageHash).ok());
  EXPECT_EQ(Snapshot(), visible);
  // Trash checks the reviewed hash as well, and its refusal also leaves the files as they were.
  EXPECT_EQ(s.Trash(c.ID, kOtherHash).message(), "STALE_REVIEW: reviewed package hash changed");
  EXPECT_EQ(Snapshot(), visible);
}

// Every bad ID fails the format check of exactly 64 lowercase hex characters before any file is
// looked up.
TEST_F(StoreTest, IdsAndHashesAreChecked) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  std::string upper = c.ID;
  // Upper-casing keeps the length at 64 but turns hex letters a-f into A-F, which the lowercase
  // rule rejects.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& bad :
       {std::string(), upper, c.ID + "0", c.ID.substr(1), std::string("../") + c.ID.substr(3)}) {
    EXPECT_EQ(s.Inspect(bad).message(), "BAD_ID: candidate id must be lowercase SHA256");
    EXPECT_EQ(s.InspectDeleted(bad).message(), "BAD_ID: candidate id must be lowercase SHA256");
    EXPECT_TRUE(s.Trash(bad, c.PackageHash).Is(kBadID));
    // ReadPackage applies the same format rule, but its message names a package hash.
    EXPECT_EQ(s.ReadPackage(bad).message(), "BAD_ID: package hash must be lowercase SHA256");
  }
  // A well-formed ID without a marker is the platform's not-found error.
  auto missing = s.Inspect(kOtherHash);
  // A well-formed ID with no file gives the platform's not-found error with no store error
  // attached, from Inspect, ReadPackage and Trash alike.
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.NotFound());
  EXPECT_EQ(missing.error().StoreError(), nullptr);
  EXPECT_TRUE(s.ReadPackage(kOtherHash).NotFound());
  EXPECT_TRUE(s.Trash(kOtherHash, c.PackageHash).NotFound());
}

// Seven candidates read three at a time arrive over 3 pages (3 + 3 + 1) in ascending ID order.
TEST_F(StoreTest, PaginationWithCursors) {
  Store& s = Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 7; i++)
    ids.push_back(
        MustStage(ExamplePackage(), FixturesWithProvenance("source " + std::to_string(i))).ID);
  std::sort(ids.begin(), ids.end());

  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    auto p = s.List(cursor, 3);
    ASSERT_TRUE(p.ok()) << p.message();
    for (const Summary& it : p->Items) seen.push_back(it.ID);
    cursor = p->NextCursor;
    if (!cursor.empty()) {
      // A non-empty cursor is always the last ID of the page, and the next page starts strictly
      // after it.
      EXPECT_EQ(cursor, p->Items.back().ID);
    }
    pages++;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, ids);

  auto exact = s.List("", 7);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Items.size(), 7u);
  // A page that is exactly full with nothing after it has no cursor, so callers never fetch an
  // empty final page.
  EXPECT_EQ(exact->NextCursor, "") << "no next cursor when nothing remains";
  // A cursor at the largest ID gives an empty page, and the empty cursor is left out of the JSON
  // entirely.
  EXPECT_EQ(CanonicalJson(*s.List(ids[6], 5)), R"({"items":[]})");
  // Starting after ids[5] leaves only ids[6].
  EXPECT_EQ(s.List(ids[5], 5)->Items.size(), 1u);

  // Limits are valid only in 1..100 inclusive, so 0, 101 and -1 are refused and 100 works; a
  // cursor must have the same form as an ID.
  EXPECT_EQ(s.List("", 0).message(), "BAD_LIMIT: limit must be 1..100");
  EXPECT_EQ(s.List("", 101).message(), "BAD_LIMIT: limit must be 1..100");
  EXPECT_EQ(s.ListDeleted("", -1).message(), "BAD_LIMIT: limit must be 1..100");
  EXPECT_TRUE(s.List("", 100).ok());
  EXPECT_EQ(s.List("zz", 5).message(), "BAD_CURSOR: cursor must be candidate SHA256");
}

// One changed character anywhere in a marker fails verification.
TEST_F(StoreTest, HandEditedMarkerFailsInspectAndListPages) {
  Store& s = Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++)
    ids.push_back(
        MustStage(ExamplePackage(), FixturesWithProvenance("source " + std::to_string(i))).ID);
  std::sort(ids.begin(), ids.end());
  const std::string markerPath = Path("candidate-" + ids[1] + ".json");
  const std::string original = ReadTextFile(markerPath);
  // Each position in turn becomes 'x', or 'y' where it already holds 'x', so every pass really
  // changes one byte. Every such edit must be caught as corrupt, whichever field it falls in.
  for (size_t pos = 0; pos < original.size(); pos++) {
    std::string edited = original;
    edited[pos] = edited[pos] == 'x' ? 'y' : 'x';
    WriteTextFile(markerPath, edited);
    auto r = s.Inspect(ids[1]);
    ASSERT_FALSE(r.ok()) << "edit at " << pos;
    ASSERT_TRUE(r.Is(kCorruptArtifact)) << pos << ": " << r.message();
  }
  // A marker cut to 20 bytes fails while parsing, which gives a different message from a content
  // mismatch.
  WriteTextFile(markerPath, original.substr(0, 20));
  EXPECT_EQ(s.Inspect(ids[1]).message(), "CORRUPT_ARTIFACT: invalid marker JSON");

  std::string edited = original;
  // Changing one letter of the package ID keeps the JSON valid, so only the comparison against the
  // stored package's metadata catches it.
  edited[original.find("independent-binary")] = 'I';
  WriteTextFile(markerPath, edited);
  EXPECT_EQ(s.Inspect(ids[1]).message(), "CORRUPT_ARTIFACT: marker/package metadata mismatch");
  // A page that would include the corrupt candidate fails as a whole; with limit 2 from the start
  // that page is ids[0] and ids[1].
  EXPECT_TRUE(s.List("", 100).Is(kCorruptArtifact));
  EXPECT_TRUE(s.List("", 2).Is(kCorruptArtifact));
  // Pages that do not include it still work.
  auto first = s.List("", 1);
  // Limit 1 stops at ids[0], and the cursor ids[1] starts at ids[2], so neither page reads the
  // edited marker.
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->Items[0].ID, ids[0]);
  auto last = s.List(ids[1], 5);
  ASSERT_TRUE(last.ok()) << last.message();
  EXPECT_EQ(last->Items[0].ID, ids[2]);
  EXPECT_EQ(ReadTextFile(markerPath), edited) << "verification never repairs";
}

// Report and package are checked by hashing their bytes against the hash in their file names.
TEST_F(StoreTest, ReportAndPackageAreVerifiedFromTheirBytes) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  const std::string report = Path("report-" + c.ReportHash + ".json");
  const std::string pkg = Path("package-" + c.PackageHash + ".json");
  const std::string r0 = ReadTextFile(report), p0 = ReadTextFile(pkg);

  // Replacing "passed" with "failed" keeps the length at 6 and the JSON valid, so only the hash
  // check can catch it.
  WriteTextFile(report, std::string(r0).replace(r0.find("passed"), 6, "failed"));
  EXPECT_EQ(s.Inspect(c.ID).message(), "CORRUPT_ARTIFACT: report hash mismatch");
  WriteTextFile(report, r0);
  // One trailing newline is enough to fail both Inspect and a direct ReadPackage.
  WriteTextFile(pkg, p0 + "\n");
  EXPECT_EQ(s.Inspect(c.ID).message(), "CORRUPT_ARTIFACT: package hash mismatch");
  EXPECT_EQ(s.ReadPackage(c.PackageHash).message(), "CORRUPT_ARTIFACT: package hash mismatch");
  WriteTextFile(pkg, p0);
  EXPECT_TRUE(s.Inspect(c.ID).ok());
}

// A marker naming a report whose hash is right but whose content disagrees with the marker.
TEST_F(StoreTest, ReportThatDisagreesWithItsMarker) {
  // Each case writes a report under its true hash, plus a marker whose ID is derived the way
  // staging derives it. Every name check therefore passes, and only the report's content can
  // disagree.
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  struct Case {
    const char* name;
    std::string report;
    std::string message;
  } cases[] = {
      {"not JSON", "{\"packageHash\":", "CORRUPT_ARTIFACT: invalid report JSON"},
      {"wrong type", R"({"expectations":"many"})", "CORRUPT_ARTIFACT: invalid report JSON"},
      {"other provenance",
       [&] {
         // Starting from the staged artifact and changing one field gives a well-formed report
         // that disagrees with the marker's provenance.
         ReportArtifact a = c.Artifact;
         a.Provenance += "!";
         return CanonicalJson(a);
       }(),
       "CORRUPT_ARTIFACT: marker/report mismatch"},
      {"not passed",
       [&] {
         ReportArtifact a = c.Artifact;
         // A status other than "passed" is also treated as a marker/report mismatch.
         a.Report.status = "unverified";
         return CanonicalJson(a);
       }(),
       "CORRUPT_ARTIFACT: marker/report mismatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Summary m = c;
    m.ReportHash = Sha256Hex(k.report);
    m.ID = Sha256Hex(m.PackageHash + ":" + m.ReportHash);
    WriteTextFile(Path("report-" + m.ReportHash + ".json"), k.report);
    WriteTextFile(Path("candidate-" + m.ID + ".json"), CanonicalJson(m));
    EXPECT_EQ(s.Inspect(m.ID).message(), k.message);
  }
}

// Unparseable content or a different ID is an identity mismatch. A parseable summary with changed
// provenance differs from the candidate.
TEST_F(StoreTest, TrashMarkerMustMatchTheCandidate) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  const std::string trash = Path("deleted-" + c.ID + ".json");
  Summary other = c;
  other.Provenance = "changed";
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"not json", "CORRUPT_ARTIFACT: deleted marker identity mismatch"},
      {CanonicalJson(Summary{kOtherHash}), "CORRUPT_ARTIFACT: deleted marker identity mismatch"},
      {CanonicalJson(other), "CORRUPT_ARTIFACT: deleted marker differs from immutable candidate"},
  };
  // Inspect, InspectDeleted, List and Restore all report the same error, and the bad trash marker
  // is left exactly as written.
  for (const auto& k : cases) {
    WriteTextFile(trash, k.content);
    EXPECT_EQ(s.Inspect(c.ID).message(), k.message);
    EXPECT_EQ(s.InspectDeleted(c.ID).message(), k.message);
    EXPECT_EQ(s.List("", 5).message(), k.message);
    EXPECT_EQ(s.Restore(c.ID, c.PackageHash).message(), k.message);
    EXPECT_EQ(ReadTextFile(trash), k.content);
  }
  // A trash marker whose candidate marker is gone: the marker's absence is reported.
  ASSERT_EQ(::unlink(trash.c_str()), 0);
  ASSERT_TRUE(s.Trash(c.ID, c.PackageHash).ok());
  ASSERT_EQ(::unlink(Path("candidate-" + c.ID + ".json").c_str()), 0);
  EXPECT_TRUE(s.InspectDeleted(c.ID).NotFound());
  EXPECT_TRUE(s.ListDeleted("", 5).NotFound());
}

// Only names with the exact prefix and the ".json" suffix take part in the listing; those names
// must then carry a well-formed ID.
TEST_F(StoreTest, FileNamesInTheListing) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  // Names with another prefix or suffix, and leftovers of interrupted publishes, are ignored.
  for (const char* name : {"candidate-abc.txt", "candidate-.jsonx", "notes.json",
                           "tmp-0123456789abcdef0123456789abcdef", "deleted-abc.tmp"})
    WriteTextFile(Path(name), "junk");
  auto p = s.List("", 10);
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->Items.size(), 1u);

  // A short ID under the right prefix and suffix fails every listing of that prefix, including one
  // that starts from a cursor.
  WriteTextFile(Path("candidate-abc.json"), "junk");
  EXPECT_EQ(s.List("", 10).message(), "CORRUPT_ARTIFACT: malformed candidate filename");
  EXPECT_EQ(s.List(c.ID, 10).message(), "CORRUPT_ARTIFACT: malformed candidate filename");
  EXPECT_TRUE(s.ListDeleted("", 10).ok()) << "only its own prefix matters";
  // Uppercase hex of the right length is malformed under the deleted prefix too.
  WriteTextFile(Path("deleted-" + std::string(64, 'A') + ".json"), "junk");
  EXPECT_EQ(s.ListDeleted("", 10).message(), "CORRUPT_ARTIFACT: malformed candidate filename");
  // Inspect reads one named marker, so junk elsewhere in the directory does not affect it.
  EXPECT_TRUE(s.Inspect(c.ID).ok());
}

// The directory scan counts every entry, including the lock file and unrelated names, and allows
// at most 10000.
TEST_F(StoreTest, ListingStopsAtTenThousandEntries) {
  Store& s = Open();
  MustStage(ExamplePackage(), ExampleFixtures());
  size_t have = Snapshot().size();
  // Pads with empty files until exactly 10000 entries exist, which still lists.
  for (size_t i = have; i < 10000; i++)
    WriteTextFile(Path(std::string("x").append(std::to_string(i))), "");
  EXPECT_TRUE(s.List("", 1).ok());
  // The 10001st entry makes both listings refuse.
  WriteTextFile(Path("one-more"), "");
  EXPECT_EQ(s.List("", 1).message(), "LIMIT_EXCEEDED: store exceeds 10000 directory entries");
  EXPECT_TRUE(s.ListDeleted("", 1).Is(kLimitExceeded));
}

}  // namespace
}  // namespace tw::store::testing
