/*
 * Implements the candidate workflow over a lazily opened candidate store and the session manager.
 * Read paths (listing, inspection, import) open the store on demand and recompile stored packages
 * with the current engine, so diagnostics reflect that engine. State-changing paths (enable,
 * disable, reset, delete, restore) hold opMu_ for their whole run, which serialises them against
 * each other. mu_ guards the store reference, its path, the audit map and the last audit error;
 * where both locks are held, opMu_ is taken first. Enable and disable write the session's fresh
 * state into protocol-last-actions.json beside the store, and a failed write is reported in the
 * returned message.
 */
#include "app/protocol_desktop.h"

#include <utility>

#include "base/files.h"
#include "core/manager.h"
#include "protocol/compile.h"
#include "protocol/version.h"

namespace tw::app {
namespace {

// Returned when the caller's reviewed hash no longer equals the candidate's package hash.
constexpr char kHashChanged[] = "reviewed package hash changed";
constexpr char kAuditSuffix[] = " Audit not saved: ";

// The stored package recompiled by the current engine.
struct Recompiled {
  // The stored package text, kept alongside its compile result.
  std::string pkgJSON;
  protocol::CompileResult compiled;
};

// Reads the package stored under packageHash and compiles it again. A read failure is returned as
// an error; compile problems are not errors here and stay in compiled.diagnostics for the caller.
store::Result<Recompiled> recompile(const store::Store& s, const std::string& packageHash) {
  auto pkg = s.ReadPackage(packageHash);
  if (!pkg.ok()) return pkg.error();
  Recompiled r;
  r.pkgJSON = std::move(*pkg);
  r.compiled = protocol::Compile(r.pkgJSON);
  return r;
}

// Whether the candidate's tests were run by this build's engine; both inspection and enable rely
// on it.
bool currentEngine(const store::Summary& s) { return s.EngineVersion == protocol::kEngineVersion; }

}  // namespace

// Example: code A with path "x" and message "m", then code B with no path and message "n", give "A
// at x: m; B: n".
std::string DiagnosticsText(const std::vector<protocol::Diagnostic>& diagnostics) {
  std::string out;
  for (const auto& d : diagnostics) {
    if (!out.empty()) out += "; ";
    out += d.code;
    if (!d.path.empty()) out += " at " + d.path;
    out += ": " + d.message;
  }
  return out;
}

protocolDesktop::protocolDesktop(core::Manager& manager, ProtocolDesktopHooks hooks)
    : manager_(manager), hooks_(std::move(hooks)) {}

// Closes the store even if StoreRefs are still held elsewhere, and prevents any later reopening.
protocolDesktop::~protocolDesktop() { closeProtocolStore(); }

// ---- the store -------------------------------------------------------------------------------

store::Result<protocolDesktop::StoreRef> protocolDesktop::protocolStore() {
  // The whole open runs under mu_, so concurrent first calls open the store only once.
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return tw::Error("desktop protocol store is closed");
  // Once open, every caller shares the same store.
  if (store_) return store_;
  Result<std::string> base = hooks_.baseDir();
  if (!base.ok()) return base.error();
  std::string path = *base + "/protocol-packages";
  auto opened = store::Store::New(path);
  if (!opened.ok()) return opened.error();
  // store_ and path_ are set only after a successful open; a failure leaves both empty, so the
  // next call tries again.
  store_ = StoreRef(std::move(*opened));
  path_ = std::move(path);
  return store_;
}

void protocolDesktop::closeProtocolStore() {
  std::lock_guard<std::mutex> lk(mu_);
  // closed_ is set under mu_ before the store is closed, so a protocolStore call waiting on the
  // lock cannot reopen it afterwards. The status returned by Close is ignored.
  closed_ = true;
  if (store_) (void)store_->Close();
  store_.reset();
}

std::string protocolDesktop::storePath() const {
  std::lock_guard<std::mutex> lk(mu_);
  return path_;
}

// ---- listing, inspection, import ------------------------------------------------------------

namespace {
store::Result<int64_t> pageLimit(int64_t limit) {
  // 0 means the default page of 10; negative values and anything over 20 (e.g. 25) are refused.
  if (limit == 0) return kDefaultCandidatePage;
  if (limit < 0 || limit > kMaxCandidatePage) return tw::Error("limit must be1..20");
  return limit;
}
}  // namespace

store::Result<store::Page> protocolDesktop::ProtocolCandidates(const std::string& cursor,
                                                               int64_t limit) {
  auto s = protocolStore();
  if (!s.ok()) return s.error();
  auto n = pageLimit(limit);
  if (!n.ok()) return n.error();
  return (*s)->List(cursor, *n);
}

store::Result<store::Page> protocolDesktop::DeletedProtocolCandidates(const std::string& cursor,
                                                                      int64_t limit) {
  auto s = protocolStore();
  if (!s.ok()) return s.error();
  auto n = pageLimit(limit);
  if (!n.ok()) return n.error();
  return (*s)->ListDeleted(cursor, *n);
}

store::Result<ProtocolInspection> protocolDesktop::inspectProtocolCandidate(const std::string& id,
                                                                            bool trashed) {
  auto s = protocolStore();
  if (!s.ok()) return s.error();
  // trashed chooses between live and deleted candidates.
  auto c = trashed ? (*s)->InspectDeleted(id) : (*s)->Inspect(id);
  if (!c.ok()) return c.error();
  // Recompiled on every inspection, so diagnostics come from the current engine rather than from
  // the engine that staged the candidate.
  auto r = recompile(**s, c->PackageHash);
  if (!r.ok()) return r.error();
  ProtocolInspection out;
  // Keeps only the summary part of the inspected candidate.
  out.Summary = static_cast<const store::Summary&>(*c);
  out.Artifact = std::move(c->Artifact);
  out.PkgJSON = std::move(r->pkgJSON);
  out.Diagnostics = std::move(r->compiled.diagnostics);
  // Tests from another engine are flagged with an error diagnostic, but the inspection is still
  // returned.
  if (!currentEngine(out.Summary))
    out.Diagnostics.push_back(
        protocol::ErrorDiagnostic("ENGINE_VERSION_CHANGED", "",
                                  "Stored tests belong to another engine; provide fixtures and "
                                  "stage again"));
  return out;
}

store::Result<ProtocolInspection> protocolDesktop::InspectProtocolCandidate(const std::string& id) {
  return inspectProtocolCandidate(id, false);
}

store::Result<ProtocolInspection> protocolDesktop::RevalidateProtocolCandidate(
    const std::string& id) {
  return inspectProtocolCandidate(id, false);
}

store::Result<ProtocolInspection> protocolDesktop::InspectDeletedProtocolCandidate(
    const std::string& id) {
  return inspectProtocolCandidate(id, true);
}

store::Result<ProtocolImport> protocolDesktop::ImportProtocolCandidate(
    const std::string& pkgJSON, const std::string& fixturesJSON) {
  ProtocolImport out;
  // Oversized input is checked before the store is opened and is answered with an "error" status,
  // not a failed result.
  if (pkgJSON.size() > kImportPackageLimit || fixturesJSON.size() > kImportFixtureLimit) {
    out.Status = "error";
    out.Message = "input exceeds package/fixture budget";
    out.Diagnostics.emplace();
    out.Diagnostics->push_back(
        protocol::ErrorDiagnostic(protocol::kLimitExceeded, "", out.Message));
    return out;
  }
  auto s = protocolStore();
  if (!s.ok()) return s.error();
  auto staged = (*s)->Stage(hooks_.token, pkgJSON, fixturesJSON);
  // Success carries an empty diagnostics list rather than null.
  if (staged.ok()) {
    out.Status = "staged";
    out.Summary = static_cast<const store::Summary&>(*staged);
    out.Diagnostics.emplace();
    return out;
  }
  // Only classified store failures become a status; any other error is returned as the result's
  // error.
  const store::Error* e = staged.error().StoreError();
  if (!e) return staged.error();
  // The status is the store's error code; diagnostics stay null when the store gave none.
  out.Status = e->Code;
  if (!e->Diagnostics.empty()) out.Diagnostics = e->Diagnostics;
  out.Message = e->Message;
  return out;
}

// ---- enable, disable, reset, state, audit ----------------------------------------------------

store::Result<core::ProtocolState> protocolDesktop::EnableProtocol(
    const std::string& sessionID, const std::string& candidateID, uint64_t generation,
    const std::string& reviewedHash) {
  // opMu_ is held until the state is returned, so no other enable, disable, reset, delete or
  // restore runs in between.
  std::lock_guard<std::mutex> op(opMu_);
  auto s = protocolStore();
  if (!s.ok()) return s.error();
  auto c = (*s)->Inspect(candidateID);
  if (!c.ok()) return c.error();
  // Checks run in order: engine version, reviewed hash, then a fresh compile. Any failure returns
  // before the manager is touched.
  if (!currentEngine(*c))
    return tw::Error(
        "candidate was tested by another engine version; re-test fixtures and stage with current "
        "engine");
  if (reviewedHash != c->PackageHash) return tw::Error(kHashChanged);
  auto r = recompile(**s, c->PackageHash);
  if (!r.ok()) return r.error();
  // A compile that produced no program is refused, with every diagnostic joined into one text.
  if (!r->compiled.compiled)
    return tw::Error("package incompatible with current engine: " +
                     DiagnosticsText(r->compiled.diagnostics));
  // The manager gets the freshly compiled program, not anything stored with the candidate.
  auto state = manager_.EnableProtocol(sessionID, candidateID, r->compiled.compiled, generation);
  if (!state.ok()) return state.error();
  // The state change has already happened; a failed audit only extends the message.
  noteAuditFailure(*state, auditProtocol(*state));
  return std::move(*state);
}

Result<core::ProtocolState> protocolDesktop::DisableProtocol(const std::string& sessionID,
                                                             uint64_t generation) {
  std::lock_guard<std::mutex> op(opMu_);
  auto state = manager_.DisableProtocol(sessionID, generation);
  if (!state.ok()) return state;
  noteAuditFailure(*state, auditProtocol(*state));
  return state;
}

Result<core::ProtocolState> protocolDesktop::ResetProtocol(const std::string& sessionID,
                                                           uint64_t generation) {
  std::lock_guard<std::mutex> op(opMu_);
  // Reset is not audited.
  return manager_.ResetProtocol(sessionID, generation);
}

Result<core::ProtocolState> protocolDesktop::ProtocolState(const std::string& sessionID) {
  // Reads the manager first without mu_, then appends the last audit failure, if any, under mu_.
  auto state = manager_.ProtocolState(sessionID);
  if (!state.ok()) return state;
  std::lock_guard<std::mutex> lk(mu_);
  if (!auditError_.empty()) state->Message += kAuditSuffix + auditError_;
  return state;
}

void protocolDesktop::noteAuditFailure(core::ProtocolState& state, const Status& audit) {
  if (!audit.ok()) state.Message += kAuditSuffix + audit.message();
}

Status protocolDesktop::auditProtocol(const core::ProtocolState& state) {
  std::lock_guard<std::mutex> lk(mu_);
  // Runs under mu_, so path_ and audits_ are read and written consistently with protocolStore.
  auto attempt = [&]() -> Status {
    if (path_.empty()) return Error("candidate store path unavailable");
    if (audits_.size() >= kMaxAuditSessions) return Error("audit session limit reached");
    // The audit records the manager's state as read now, not the state passed in.
    auto fresh = manager_.ProtocolState(state.SessionID);
    if (!fresh.ok()) return fresh.status();
    protocolAudit& a = audits_[state.SessionID];
    a.SessionID = fresh->SessionID;
    a.Generation = fresh->Generation;
    a.PackageHash = fresh->PackageHash;
    a.CandidateID = fresh->CandidateID;
    a.EngineVersion = protocol::kEngineVersion;
    a.Enabled = fresh->Enabled;
    // The audit file sits beside the store directory, e.g. <base>/protocol-last-actions.json for a
    // store at <base>/protocol-packages.
    std::string dir = path_.substr(0, path_.find_last_of('/'));
    // The whole map is rewritten each time, with one entry per session.
    return AtomicSave(dir + "/protocol-last-actions.json", ToJson(audits_));
  };
  Status st = attempt();
  // A success clears the previous failure that ProtocolState reports.
  auditError_ = st.ok() ? std::string() : st.message();
  return st;
}

// ---- delete and restore ----------------------------------------------------------------------

store::Result<ProtocolCandidateAction> protocolDesktop::DeleteProtocolCandidate(
    const std::string& candidateID, const std::string& reviewedHash) {
  std::lock_guard<std::mutex> op(opMu_);
  auto s = protocolStore();
  if (!s.ok()) return s.error();
  auto c = (*s)->Inspect(candidateID);
  if (!c.ok()) return c.error();
  // The reviewed hash must still match before active sessions are looked up or anything is moved.
  if (reviewedHash != c->PackageHash) return tw::Error(kHashChanged);
  ProtocolCandidateAction out;
  // A candidate still enabled in any session is not trashed. The listed sessions come back with
  // status "active" as a normal result, not an error.
  out.ActiveSessions = manager_.ActiveProtocolCandidate(candidateID);
  if (!out.ActiveSessions.empty()) {
    out.Status = "active";
    out.Summary = static_cast<const store::Summary&>(*c);
    out.Message =
        "Explicitly disable this candidate in every listed session before deletion; no device "
        "was disconnected";
    return out;
  }
  // Trash also receives the reviewed hash.
  auto trashed = (*s)->Trash(candidateID, reviewedHash);
  if (!trashed.ok()) return trashed.error();
  out.Status = "deleted";
  out.Summary = std::move(*trashed);
  out.Message =
      "Moved to recoverable trash. Immutable package/report content remains; this is not secure "
      "erasure.";
  return out;
}

store::Result<ProtocolCandidateAction> protocolDesktop::RestoreProtocolCandidate(
    const std::string& candidateID, const std::string& reviewedHash) {
  std::lock_guard<std::mutex> op(opMu_);
  auto s = protocolStore();
  if (!s.ok()) return s.error();
  // Restoring only brings the candidate back into the list; it enables nothing on any session.
  auto restored = (*s)->Restore(candidateID, reviewedHash);
  if (!restored.ok()) return restored.error();
  ProtocolCandidateAction out;
  out.Status = "restored";
  out.Summary = std::move(*restored);
  out.Message = "Restored candidate visibility only; no observer enabled and no bytes sent";
  return out;
}

}  // namespace tw::app
