// The session manager: owns every session, its connection, log and job slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "core/config.h"
#include "core/log_types.h"
#include "core/protocol_types.h"
#include "core/send.h"
#include "core/transport.h"

namespace tw::protocol {
class Compiled;
}

namespace tw::core {

struct Session;
class BLEManager;
struct RawSessionSnapshot;

// Opens the link of one connection attempt. Platform transports plug in here so tests can
// put fakes in their place.
struct TransportFactory {
  // kind "serial": the validated configuration.
  std::function<Result<std::unique_ptr<Transport>>(const Config&)> serial;
  // kinds "sim-at", "sim-binary": the token and receive callback of the attempt.
  std::function<Result<std::unique_ptr<Transport>>(const Config&, const CancelToken&, RxCallback)>
      simulated;
  // kind "ble": also a callback for a lost link.
  std::function<Result<std::unique_ptr<Transport>>(const Config&, const CancelToken&, RxCallback,
                                                   std::function<void(const Error&)>)>
      ble;
  // The serial port list.
  std::function<Result<std::vector<std::string>>()> ports;
};

// The real platform transports; "ble" sessions need the program's BLE manager.
TransportFactory DefaultTransports(std::shared_ptr<BLEManager> ble = nullptr);

class Manager {
 public:
  explicit Manager(TransportFactory transports = DefaultTransports());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<std::string> CreateSession(Config config);
  Status UpdateSession(const std::string& id, Config config);
  Status Remove(const std::string& id);
  void Shutdown();
  Result<Config> SessionConfig(const std::string& id);

  core::Snapshot Snapshot();
  core::Snapshot SnapshotAfter(const std::map<std::string, uint64_t>& after);
  core::Snapshot SnapshotSince(const std::map<std::string, LogCursor>& cursors);
  // The same two snapshots as compact JSON text, written straight from the retained records
  // (what the bound methods answer): the records' views are never built as separate strings.
  std::string SnapshotAfterJson(const std::map<std::string, uint64_t>& after);
  std::string SnapshotSinceJson(const std::map<std::string, LogCursor>& cursors);
  Result<core::SessionSnapshot> SessionSnapshot(const std::string& id);
  Status Clear(const std::string& id);
  Status ResetCounters(const std::string& id);
  Result<core::SessionSnapshot> DeleteLogRecords(const LogSelection& selection);
  Result<std::string> ExportLogRecords(const LogSelection& selection);
  Result<std::string> ExportLog(const std::string& id);

  Status Connect(const std::string& id);
  Status Disconnect(const std::string& id);
  Result<std::vector<Port>> Ports();

  Status Send(const std::string& id, const SendRequest& request);
  Status StartJob(const std::string& id, const Job& job);
  Status StopJob(const std::string& id);

  // The passive protocol observer of a connected session.
  Result<core::ProtocolState> EnableProtocol(const std::string& id, const std::string& candidateID,
                                             std::shared_ptr<const protocol::Compiled> compiled,
                                             uint64_t generation);
  Result<core::ProtocolState> DisableProtocol(const std::string& id, uint64_t generation);
  Result<core::ProtocolState> ResetProtocol(const std::string& id, uint64_t generation);
  Result<core::ProtocolState> ProtocolState(const std::string& id);
  Result<core::ProtocolState> ClearProtocolHistory(const std::string& id, uint64_t generation,
                                                   const std::string& instanceID);
  std::vector<core::ProtocolState> ActiveProtocolCandidate(const std::string& candidateID);
  // Remembers a candidate and its reviewed hash for the session (both empty: forgets it).
  Status SetProtocolPreference(const std::string& id, const std::string& candidateID,
                               const std::string& reviewedHash);

  // The retired ZOLVA binding: detaching clears the marker (nothing is sent); no plan can run.
  Status UnbindZolva(const std::string& id);
  Status StopZolvaPlan(const std::string& id);
  Result<ProtocolPreview> PreviewProtocolEncode(const std::string& id, const std::string& command,
                                                int64_t sequence,
                                                const std::map<std::string, int64_t>& args,
                                                const std::string& packageHash,
                                                uint64_t generation);

  // Protocol commands and loops.
  Result<ProtocolCommandPreview> PreviewProtocolCommand(const ProtocolCommandRequest& request);
  Result<ProtocolCommandPrepared> PrepareProtocolCommand(const ProtocolCommandRequest& request);
  Result<ProtocolCommandSendResult> SendProtocolCommand(const ProtocolCommandRequest& request);
  Result<core::ProtocolLoopState> StartProtocolLoop(const ProtocolCommandRequest& request,
                                                    int64_t intervalMS, int64_t count);
  Result<core::ProtocolLoopState> StopProtocolLoop(const std::string& id, const std::string& jobID);
  Result<core::ProtocolLoopState> ProtocolLoopState(const std::string& id);

 private:
  // The session core's own entry points (session lookup, the single write path, background
  // threads) are declared in core/manager_internal.h.
  friend class ManagerInternal;

  // Each session's snapshot taken under its mu, records still raw, in ascending ID order.
  std::vector<RawSessionSnapshot> collectRaw(
      const std::function<RawSessionSnapshot(Session&)>& one);
  core::Snapshot collect(const std::function<RawSessionSnapshot(Session&)>& one);
  void receiveLoop(std::shared_ptr<Session> s, std::shared_ptr<Transport> t, uint64_t generation,
                   CancelToken token);
  void jobLoop(std::shared_ptr<Session> s, Job job, std::vector<std::string> bytes, uint64_t jobID,
               uint64_t generation, CancelToken token);

  TransportFactory transports_;
  // The session map only; released before any session lock is taken.
  SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_ TW_GUARDED_BY(mu_);
  std::atomic<uint64_t> next_{0};
  bool closed_ TW_GUARDED_BY(mu_) = false;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex workersMu_;
  std::vector<Worker> workers_ TW_GUARDED_BY(workersMu_);
};

}  // namespace tw::core
