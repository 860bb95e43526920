// The retired ZOLVA binding: a marker in the configuration that blocks writes, jobs and
// protocol packages on its session, the engine object kept per session, detaching, and the
// per-connection protocol preference that lives beside it in the configuration.
#include <utility>

#include "base/crypto.h"
#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/session.h"

namespace tw::core {
namespace {

// The legacy engine. It follows the session's connections and sees its records, but the
// binding interprets no frame and reports nothing: it only remembers enough to say that
// earlier requests ended unknown.
class zolvaEngine : public LegacyHook {
 public:
  void Feed(bool tx, std::string_view bytes) override {
    (tx ? txBytes_ : rxBytes_) += bytes.size();
  }
  void NewGeneration(uint64_t generation) override {
    generation_ = generation;
    lastError_.clear();
  }
  void Failed(const std::string& error) override { lastError_ = error; }
  void Disconnected(uint64_t generation) override { generation_ = generation; }
  void PriorRequestsUnknown() override { ++unknownMarks_; }

 private:
  uint64_t generation_ = 0;
  uint64_t txBytes_ = 0;
  uint64_t rxBytes_ = 0;
  uint64_t unknownMarks_ = 0;
  std::string lastError_;
};

}  // namespace

Status ValidateProtocolPreference(const std::string& candidateID, const std::string& reviewedHash) {
  if (candidateID.empty() && reviewedHash.empty()) return {};
  if (IsLowerHex64(candidateID) && IsLowerHex64(reviewedHash)) return {};
  return Error(
      "protocol preference requires both lowercase64hex candidateID and reviewedHash, or both "
      "empty");
}

void Session::attachLegacyLocked() {
  if (config.Protocol == "zolva" && !zolva) zolva = std::make_shared<zolvaEngine>();
}

Status Manager::UnbindZolva(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock w(s.write);
  tw::MutexLock lk(s.mu);
  if (s.config.Protocol != "zolva") return {};
  if (s.jobCancel) s.jobCancel();
  s.jobCancel = nullptr;
  ++s.jobID;
  s.jobRunning = false;
  if (s.zolva) s.zolva->PriorRequestsUnknown();
  s.config.Protocol.clear();
  return {};
}

Status Manager::StopZolvaPlan(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  tw::MutexLock lk((*found)->mu);
  // No plan can run: a session that ever had the binding has nothing to stop.
  if (!(*found)->zolva) return Error("ZOLVA is not bound");
  return {};
}

Status Manager::SetProtocolPreference(const std::string& id, const std::string& candidateID,
                                      const std::string& reviewedHash) {
  if (Status st = ValidateProtocolPreference(candidateID, reviewedHash); !st.ok()) return st;
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock lk(s.mu);
  if (s.removed) return Error("session removed");
  s.config.ProtocolCandidateID = candidateID;
  s.config.ProtocolReviewedHash = reviewedHash;
  return {};
}

}  // namespace tw::core
