// The protocol preference: which candidate a connection remembers, re-checked against the
// store on every read and never activated by itself.
#include <utility>

#include "app/protocol_desktop.h"
#include "core/manager.h"
#include "protocol/compile.h"
#include "protocol/version.h"

namespace tw::app {

// Builds the view of a session's saved preference. It reads the candidate ID and reviewed hash
// from the session config, then re-checks the candidate against the store in a fixed order: not
// trashed or missing, hash equal to the reviewed one, same engine version, and still compiling.
// The first failing check sets Status and Message. Store failures other than deleted or not-found
// come back as errors rather than as a status.
store::Result<ProtocolPreference> protocolDesktop::GetProtocolPreference(
    const std::string& sessionID) {
  auto config = manager_.SessionConfig(sessionID);
  if (!config.ok()) return config.error();
  ProtocolPreference p;
  p.SessionID = sessionID;
  p.CandidateID = config->ProtocolCandidateID;
  p.ReviewedHash = config->ProtocolReviewedHash;
  p.Status = "none";
  // The persistence message is read first so that a status-specific message replaces it, while
  // "none" and "selected" keep it when it is non-empty.
  ProfilePersistence persistence = hooks_.preferencePersistence();
  p.Persisted = persistence.persisted;
  p.Message = persistence.message;
  if (p.CandidateID.empty()) {
    if (p.Message.empty()) p.Message = "No saved protocol preference";
    return p;
  }

  auto s = protocolStore();
  if (!s.ok()) return s.error();
  auto c = (*s)->Inspect(p.CandidateID);
  if (!c.ok()) {
    if (c.Is(store::kCandidateDeleted)) {
      p.Status = "deleted";
      p.Message =
          "Saved candidate is in recoverable trash; restore explicitly or select another. No "
          "protocol was activated.";
    } else if (c.NotFound()) {
      p.Status = "missing";
      p.Message = "Saved candidate is missing; no automatic replacement or activation";
    } else {
      return c.error();
    }
    return p;
  }
  // Summary is filled before the hash and engine checks, so "hash_mismatch" and "incompatible"
  // answers carry the candidate's summary, while "deleted" and "missing" answers do not.
  p.Summary = static_cast<const store::Summary&>(*c);
  if (p.ReviewedHash != c->PackageHash) {
    p.Status = "hash_mismatch";
    p.Message = "Saved reviewed hash differs from candidate; review explicitly";
    return p;
  }
  if (c->EngineVersion != protocol::kEngineVersion) {
    p.Status = "incompatible";
    p.Message = "Stored candidate was tested by a different engine; revalidate/retest explicitly";
    return p;
  }
  auto pkg = (*s)->ReadPackage(c->PackageHash);
  if (!pkg.ok()) return pkg.error();
  if (!protocol::Compile(*pkg).compiled) {
    p.Status = "incompatible";
    p.Message = "Saved candidate cannot compile on this engine; select/retest explicitly";
    return p;
  }
  p.Status = "selected";
  if (p.Message.empty())
    p.Message =
        "Selection restored only; connect and explicitly review/enable before protocol commands";
  return p;
}

// Runs the same checks as GetProtocolPreference, but any failure is returned as an error and
// nothing is saved. An empty candidateID skips the checks and saves a cleared preference.
store::Result<ProtocolPreference> protocolDesktop::SetProtocolPreference(
    const std::string& sessionID, const std::string& candidateID, const std::string& reviewedHash) {
  if (Status st = core::ValidateProtocolPreference(candidateID, reviewedHash); !st.ok())
    return st.error();
  // The lock covers the checks, the save, persistProfiles and the final re-read together.
  std::lock_guard<std::mutex> op(opMu_);
  if (!candidateID.empty()) {
    auto s = protocolStore();
    if (!s.ok()) return s.error();
    auto c = (*s)->Inspect(candidateID);
    if (!c.ok()) return c.error();
    if (reviewedHash != c->PackageHash) return tw::Error("reviewed package hash changed");
    if (c->EngineVersion != protocol::kEngineVersion)
      return tw::Error("candidate engine version differs; re-test before selecting");
    auto pkg = (*s)->ReadPackage(c->PackageHash);
    if (!pkg.ok()) return pkg.error();
    protocol::CompileResult compiled = protocol::Compile(*pkg);
    if (!compiled.compiled)
      return tw::Error("candidate no longer compiles: " + DiagnosticsText(compiled.diagnostics));
  }
  if (Status st = manager_.SetProtocolPreference(sessionID, candidateID, reviewedHash); !st.ok())
    return st.error();
  hooks_.persistProfiles();
  // The answer is re-derived from the saved state, so Persisted and Message come from
  // preferencePersistence after persistProfiles has run.
  return GetProtocolPreference(sessionID);
}

}  // namespace tw::app
