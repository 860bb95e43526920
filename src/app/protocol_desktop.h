// The desktop side of the candidate workflow: the lazily opened candidate store, listing,
// inspection and import of candidates, enabling a reviewed candidate on a session, deleting and
// restoring candidates, the per-connection protocol preference and the audit file of the last
// protocol action per session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "core/protocol_types.h"
#include "protocol/diagnostic.h"
#include "store/store.h"

namespace tw::core {
class Manager;
}

namespace tw::app {

inline constexpr size_t kImportPackageLimit = 262144;
inline constexpr size_t kImportFixtureLimit = 4194304;
inline constexpr size_t kMaxAuditSessions = 512;
inline constexpr int64_t kDefaultCandidatePage = 10;
inline constexpr int64_t kMaxCandidatePage = 20;

struct ProtocolInspection {
  store::Summary Summary;
  store::ReportArtifact Artifact;
  std::string PkgJSON;
  std::vector<protocol::Diagnostic> Diagnostics;
};
constexpr auto JsonFields(const ProtocolInspection*) {
  using I = ProtocolInspection;
  return std::make_tuple(Field("summary", &I::Summary), Field("artifact", &I::Artifact),
                         Field("pkgJSON", &I::PkgJSON), Field("diagnostics", &I::Diagnostics));
}

struct ProtocolImport {
  std::string Status;
  store::Summary Summary;
  // Null when a classified store failure carried no diagnostics.
  std::optional<std::vector<protocol::Diagnostic>> Diagnostics;
  std::string Message;
};
constexpr auto JsonFields(const ProtocolImport*) {
  using I = ProtocolImport;
  return std::make_tuple(Field("status", &I::Status), Field("summary", &I::Summary),
                         Field("diagnostics", &I::Diagnostics), Field("message", &I::Message));
}

struct ProtocolCandidateAction {
  std::string Status;  // "active", "deleted" or "restored"
  store::Summary Summary;
  std::vector<core::ProtocolState> ActiveSessions;
  std::string Message;
};
constexpr auto JsonFields(const ProtocolCandidateAction*) {
  using A = ProtocolCandidateAction;
  return std::make_tuple(Field("status", &A::Status), Field("summary", &A::Summary),
                         Field("activeSessions", &A::ActiveSessions),
                         Field("message", &A::Message));
}

struct ProtocolPreference {
  std::string SessionID;
  std::string CandidateID;
  std::string ReviewedHash;
  // "none", "selected", "deleted", "missing", "hash_mismatch" or "incompatible".
  std::string Status;
  store::Summary Summary;
  std::string Message;
  bool Persisted = false;
};
constexpr auto JsonFields(const ProtocolPreference*) {
  using P = ProtocolPreference;
  return std::make_tuple(Field("sessionID", &P::SessionID), Field("candidateID", &P::CandidateID),
                         Field("reviewedHash", &P::ReviewedHash), Field("status", &P::Status),
                         Field("summary", &P::Summary), Field("message", &P::Message),
                         Field("persisted", &P::Persisted));
}

// One entry of "protocol-last-actions.json".
struct protocolAudit {
  std::string SessionID;
  uint64_t Generation = 0;
  std::string PackageHash;
  std::string CandidateID;
  std::string EngineVersion;
  bool Enabled = false;
};
constexpr auto JsonFields(const protocolAudit*) {
  using A = protocolAudit;
  return std::make_tuple(Field("sessionID", &A::SessionID), Field("generation", &A::Generation),
                         Field("packageHash", &A::PackageHash),
                         Field("candidateID", &A::CandidateID),
                         Field("engineVersion", &A::EngineVersion), Field("enabled", &A::Enabled));
}

// Whether the saved connections are being written, and why not.
struct ProfilePersistence {
  bool persisted = false;
  std::string message;
};

// What the workflow needs of the rest of the application.
struct ProtocolDesktopHooks {
  // The configuration base directory; the store lives in its "protocol-packages".
  std::function<Result<std::string>()> baseDir;
  // Saves every session's configuration (the saved connections).
  std::function<void()> persistProfiles;
  // Reads the state of the saved connections under their own lock.
  std::function<ProfilePersistence()> preferencePersistence;
  // The application's cancellation token for staging.
  CancelToken token;
};

class protocolDesktop {
 public:
  using StoreRef = std::shared_ptr<store::Store>;

  protocolDesktop(core::Manager& manager, ProtocolDesktopHooks hooks);
  ~protocolDesktop();
  protocolDesktop(const protocolDesktop&) = delete;
  protocolDesktop& operator=(const protocolDesktop&) = delete;

  // The open store, opened on first use. A failed opening is returned and retried by the
  // next call; after closeProtocolStore every call fails. The store stays usable by holders
  // of the reference until it is closed.
  store::Result<StoreRef> protocolStore();
  // At shutdown: no store is opened again, and the open one is closed.
  void closeProtocolStore();
  // The store directory once opened, else empty.
  std::string storePath() const;

  store::Result<store::Page> ProtocolCandidates(const std::string& cursor, int64_t limit);
  store::Result<store::Page> DeletedProtocolCandidates(const std::string& cursor, int64_t limit);
  store::Result<ProtocolInspection> InspectProtocolCandidate(const std::string& id);
  store::Result<ProtocolInspection> RevalidateProtocolCandidate(const std::string& id);
  store::Result<ProtocolInspection> InspectDeletedProtocolCandidate(const std::string& id);
  store::Result<ProtocolImport> ImportProtocolCandidate(const std::string& pkgJSON,
                                                        const std::string& fixturesJSON);

  store::Result<core::ProtocolState> EnableProtocol(const std::string& sessionID,
                                                    const std::string& candidateID,
                                                    uint64_t generation,
                                                    const std::string& reviewedHash);
  Result<core::ProtocolState> DisableProtocol(const std::string& sessionID, uint64_t generation);
  Result<core::ProtocolState> ResetProtocol(const std::string& sessionID, uint64_t generation);
  Result<core::ProtocolState> ProtocolState(const std::string& sessionID);

  store::Result<ProtocolCandidateAction> DeleteProtocolCandidate(const std::string& candidateID,
                                                                 const std::string& reviewedHash);
  store::Result<ProtocolCandidateAction> RestoreProtocolCandidate(const std::string& candidateID,
                                                                  const std::string& reviewedHash);

  store::Result<ProtocolPreference> GetProtocolPreference(const std::string& sessionID);
  store::Result<ProtocolPreference> SetProtocolPreference(const std::string& sessionID,
                                                          const std::string& candidateID,
                                                          const std::string& reviewedHash);

 private:
  store::Result<ProtocolInspection> inspectProtocolCandidate(const std::string& id, bool trashed);
  // Records the session's state in the audit file; the failure text, if any.
  Status auditProtocol(const core::ProtocolState& state);
  // Appends " Audit not saved: <text>" to the message when the last audit failed.
  void noteAuditFailure(core::ProtocolState& state, const Status& audit);

  core::Manager& manager_;
  ProtocolDesktopHooks hooks_;

  std::mutex opMu_;
  std::string auditError_;
  bool closed_ = false;
  std::map<std::string, protocolAudit> audits_;
  mutable std::mutex mu_;
  StoreRef store_;
  std::string path_;
};

// The diagnostics as one text: "CODE at path: message", joined by "; ".
std::string DiagnosticsText(const std::vector<protocol::Diagnostic>& diagnostics);

}  // namespace tw::app
