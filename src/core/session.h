// One session: configuration, connection state, log, job slot. Internal to the session core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/config.h"
#include "core/log_types.h"
#include "core/session_hooks.h"
#include "core/session_log.h"
#include "core/transport.h"

namespace tw::core {

// A session snapshot taken under mu with its records still raw; Finish renders them, with no
// lock held.
struct RawSessionSnapshot {
  SessionSnapshot head;  // every field but Records
  std::vector<StoredRecord> records;

  SessionSnapshot Finish() &&;
  // Writes what WriteJson(w, Finish()) would, rendering the records straight into w.
  void WriteJson(JsonWriter& w) const;
};

struct Session {
  // Lock order: lifecycle → mu and write → mu; mu is never held across a transport write,
  // close or wait.
  tw::Mutex lifecycle TW_ACQUIRED_BEFORE(mu);  // whole of Disconnect and UpdateSession
  tw::Mutex write TW_ACQUIRED_BEFORE(mu);      // whole of one transport write
  tw::Mutex mu;                                // all session state below but id

  // Hook points: the last protocol loop, kept until replaced, and the passive observer (a
  // halted one stays until replaced).
  std::shared_ptr<ProtocolLoop> protocolLoop TW_GUARDED_BY(mu);
  std::shared_ptr<PassiveProtocol> passive TW_GUARDED_BY(mu);
  std::shared_ptr<LegacyHook> zolva TW_GUARDED_BY(mu);
  std::shared_ptr<DemoHook> demo TW_GUARDED_BY(mu);

  // Fixed when the session is made, before anyone else can see it.
  std::string id;

  // Public state (the snapshot's fields apart from the log's).
  core::Config config TW_GUARDED_BY(mu);
  std::string state TW_GUARDED_BY(mu) = "disconnected";
  uint64_t generation TW_GUARDED_BY(mu) = 0;
  std::string error TW_GUARDED_BY(mu);
  bool jobRunning TW_GUARDED_BY(mu) = false;
  SessionLog log TW_GUARDED_BY(mu);

  std::shared_ptr<Transport> conn TW_GUARDED_BY(mu);
  std::function<void()> cancel TW_GUARDED_BY(mu);  // cancels the current connection's token
  CancelToken connToken TW_GUARDED_BY(mu);
  std::function<void()> jobCancel TW_GUARDED_BY(mu);
  uint64_t jobID TW_GUARDED_BY(mu) = 0;
  bool removed TW_GUARDED_BY(mu) = false;
  // Protocol history shows only results of requests after this record sequence.
  uint64_t historyWatermark TW_GUARDED_BY(mu) = 0;

  void record(std::string_view direction, std::string_view bytes) TW_REQUIRES(mu);
  RawSessionSnapshot snapshotLocked(bool full, uint64_t after) const TW_REQUIRES(mu);
  Status selectionLocked(const LogSelection& selection) const TW_REQUIRES(mu);
  // Takes mu itself.
  void fail(uint64_t generation, const Error& err) TW_EXCLUDES(mu);
  // Cancels the job token and frees the slot.
  void stopJobLocked() TW_REQUIRES(mu);
  // The protocol loop is "running" or "stopping".
  bool loopActiveLocked() const TW_REQUIRES(mu);
  // Cancels a running protocol loop with the reason.
  void cancelLoopLocked(const std::string& reason) TW_REQUIRES(mu);
  // Halts the passive observer, if any.
  void haltObserverLocked() TW_REQUIRES(mu);
  // Makes the legacy engine when the configuration carries the binding.
  void attachLegacyLocked() TW_REQUIRES(mu);
};

}  // namespace tw::core
