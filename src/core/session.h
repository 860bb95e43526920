// One session: configuration, connection state, log, job slot. Internal to the session core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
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
  // Hook points, guarded by mu.
  std::shared_ptr<ProtocolLoop> protocolLoop;  // the last loop, kept until replaced
  std::shared_ptr<PassiveProtocol> passive;    // a halted observer stays until replaced
  std::shared_ptr<LegacyHook> zolva;
  std::shared_ptr<DemoHook> demo;

  std::mutex mu;         // all session state below
  std::mutex lifecycle;  // whole of Disconnect and UpdateSession
  std::mutex write;      // whole of one transport write

  // Public state (the snapshot's fields apart from the log's).
  std::string id;
  core::Config config;
  std::string state = "disconnected";
  uint64_t generation = 0;
  std::string error;
  bool jobRunning = false;
  SessionLog log;

  std::shared_ptr<Transport> conn;
  std::function<void()> cancel;  // cancels the current connection's token
  CancelToken connToken;
  std::function<void()> jobCancel;
  uint64_t jobID = 0;
  bool removed = false;
  // Protocol history shows only results of requests after this record sequence.
  uint64_t historyWatermark = 0;

  // mu held.
  void record(std::string_view direction, std::string_view bytes);
  RawSessionSnapshot snapshotLocked(bool full, uint64_t after) const;
  Status selectionLocked(const LogSelection& selection) const;
  void fail(uint64_t generation, const Error& err);  // takes mu itself
  // mu held: cancels the job token and frees the slot.
  void stopJobLocked();
  // mu held: the protocol loop is "running" or "stopping".
  bool loopActiveLocked() const;
  // mu held: cancels a running protocol loop with the reason.
  void cancelLoopLocked(const std::string& reason);
  // mu held: halts the passive observer, if any.
  void haltObserverLocked();
  // mu held: makes the legacy engine when the configuration carries the binding.
  void attachLegacyLocked();
};

}  // namespace tw::core
