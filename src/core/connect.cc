// Connecting, disconnecting, link failure and the receive path.
#include <utility>

#include "core/ble_manager.h"
#include "core/demo_api.h"
#include "core/loopback.h"
#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/passive_observer.h"
#include "core/protocol_loop.h"
#include "core/serial_port.h"
#include "core/session.h"
#include "core/sim_device.h"

namespace tw::core {
namespace {

// The strings are matched exactly, so "None" or "1.0" are rejected. For example, 9600 baud, 8 data
// bits, "none" and "1" pass, while 9 data bits fail the first check.
Status ValidateSerial(const Config& c) {
  if (c.Baud <= 0 || c.DataBits < 5 || c.DataBits > 8) return Error("invalid baud/data bits");
  if (c.Parity != "none" && c.Parity != "odd" && c.Parity != "even" && c.Parity != "mark" &&
      c.Parity != "space")
    return Error("invalid parity");
  if (c.StopBits != "1" && c.StopBits != "1.5" && c.StopBits != "2")
    return Error("invalid stop bits");
  return {};
}

// The receive callback of one connection: records only while that connection is current.
RxCallback MakeRx(const std::shared_ptr<Session>& s, uint64_t generation) {
  // A weak pointer keeps the transport's callback from holding the session alive; once the session
  // is gone, incoming bytes are dropped.
  std::weak_ptr<Session> weak = s;
  return [weak, generation](std::string_view bytes) {
    auto s = weak.lock();
    if (!s) return;
    tw::MutexLock lk(s->mu);
    // Bytes from an older connection (callback generation 3, session at 4) are discarded. So are
    // bytes that arrive while the state is still "connecting", such as from a loopback before
    // `Connect` finishes.
    if (s->generation != generation || s->state != "connected") return;
    s->record("rx", bytes);
  };
}

}  // namespace

TransportFactory DefaultTransports(std::shared_ptr<BLEManager> ble) {
  TransportFactory f;
  f.serial = [](const Config& c) -> Result<std::unique_ptr<Transport>> {
    SerialMode mode{c.Baud, static_cast<int>(c.DataBits), c.Parity, c.StopBits};
    auto port = SerialPort::Open(c.Port, mode);
    if (!port.ok()) return port.error();
    (void)(*port)->SetReadTimeout(250);
    return std::unique_ptr<Transport>(std::move(*port));
  };
  f.simulated = [](const Config& c, const CancelToken& token,
                   RxCallback rx) -> Result<std::unique_ptr<Transport>> {
    return OpenSimulated(c.Kind, token, std::move(rx), SystemDemoClock());
  };
  f.ble = [ble](const Config& c, const CancelToken& token, RxCallback rx,
                std::function<void(const Error&)> lost) -> Result<std::unique_ptr<Transport>> {
    // Without a BLE manager, every "ble" connect fails with this error.
    if (!ble) return Error("BLE is not available in this build");
    return ble->connect(token, std::move(rx), std::move(lost), c);
  };
  f.ports = [] { return ListSerialPorts(); };
  return f;
}

void Session::fail(uint64_t gen, const Error& err) {
  tw::MutexLock lk(mu);
  // Failures reported by an old connection, or after a disconnect, change nothing. The transport
  // is not closed here and stays in `conn` until the next `Connect` or `Disconnect`.
  if (gen != generation || (state != "connected" && state != "connecting")) return;
  cancelLoopLocked("Connection failed");
  state = "error";
  haltObserverLocked();
  if (zolva) zolva->Failed(err.message());
  error = err.message();
  stopJobLocked();
}

Status Manager::Connect(const std::string& id) {
  {
    tw::ReaderLock lk(mu_);
    if (closed_) return Error("manager shut down");
  }
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  std::shared_ptr<Session> s = *found;

  std::shared_ptr<Transport> old;
  uint64_t generation;
  Config config;
  CancelSource attempt;
  {
    tw::MutexLock lk(s->mu);
    {
      tw::ReaderLock mlk(mu_);
      // Checked again under the session lock, because shutdown may have happened since the first
      // check.
      if (closed_) return Error("manager shut down");
    }
    if (s->removed) return Error("session removed");
    if (s->state == "connecting") return Error("connection already in progress");
    // Connecting an already connected session succeeds without doing anything.
    if (s->state == "connected") return {};
    // The old transport is taken out here but closed only after `s->mu` is released.
    old = std::move(s->conn);
    if (s->cancel) s->cancel();
    s->cancelLoopLocked("Connection generation changed");
    // Raising the generation makes the rx callbacks, lost callbacks and receive loops of earlier
    // connections ignore their bytes and failures.
    generation = ++s->generation;
    s->haltObserverLocked();
    s->log.ResetCarryOver();
    s->attachLegacyLocked();
    if (s->zolva) s->zolva->NewGeneration(generation);
    s->state = "connecting";
    s->error.clear();
    // Each attempt gets its own cancel source; a later `Connect` or a `Disconnect` calls
    // `s->cancel` to abort an open that is still running.
    attempt = WithCancel(CancelToken::Background());
    s->cancel = attempt.cancel;
    s->connToken = attempt.token;
    config = s->config;
  }

  if (old) (void)old->Close();
  RxCallback rx = MakeRx(s, generation);
  Result<std::unique_ptr<Transport>> opened = Error("unsupported connection kind");
  if (config.Kind == "serial") {
    if (Status st = ValidateSerial(config); !st.ok()) {
      opened = st.error();
    } else {
      opened = transports_.serial(config);
    }
  } else if (config.Kind == "loopback") {
    opened = std::unique_ptr<Transport>(std::make_unique<Loopback>(rx));
  } else if (config.Kind == "sim-at" || config.Kind == "sim-binary") {
    opened = transports_.simulated(config, attempt.token, rx);
  } else if (config.Kind == "ble") {
    std::weak_ptr<Session> weak = s;
    // The lost callback keeps only a weak pointer and this generation, so `fail` ignores it once
    // the session has moved on.
    opened = transports_.ble(config, attempt.token, rx, [weak, generation](const Error& e) {
      if (auto live = weak.lock()) live->fail(generation, e);
    });
  }
  std::shared_ptr<Transport> conn;
  if (opened.ok()) conn = std::move(*opened);

  tw::UniqueLock lk(s->mu);
  // While the transport was being opened without the lock, the session may have been removed,
  // disconnected or reconnected. The new transport is then closed and the attempt reports
  // cancellation.
  if (s->removed || s->generation != generation || s->state != "connecting") {
    lk.unlock();
    attempt.cancel();
    if (conn) (void)conn->Close();
    return Error("connection cancelled");
  }
  if (!opened.ok()) {
    s->cancelLoopLocked("Connection failed");
    s->state = "error";
    s->haltObserverLocked();
    s->error = opened.message();
    attempt.cancel();
    return opened.error();
  }
  s->conn = conn;
  // A transport may report the settings it actually used; these replace the session's stored
  // config.
  if (auto resolved = conn->ResolvedConfig()) s->config = *resolved;
  const bool simulated = config.Kind == "sim-at" || config.Kind == "sim-binary";
  if (simulated) {
    s->demo = NewDemoMonitor(config.Kind, *conn);
  } else {
    s->demo.reset();
  }
  s->state = "connected";
  lk.unlock();

  // Transports with a blocking read get a receive thread; the others deliver bytes through `rx`
  // themselves.
  if (conn->HasBlockingRead()) {
    CancelToken token = attempt.token;
    ManagerInternal::spawn(
        *this, [this, s, conn, generation, token] { receiveLoop(s, conn, generation, token); });
  }
  if (simulated) StartDemoTimeouts(*this, s, generation, attempt.token);
  return {};
}

void Manager::receiveLoop(std::shared_ptr<Session> s, std::shared_ptr<Transport> t,
                          uint64_t generation, CancelToken token) {
  RxCallback rx = MakeRx(s, generation);
  char buf[4096];
  while (!token.Cancelled()) {
    Result<size_t> n = t->Read(buf, sizeof buf);
    if (!n.ok()) {
      // After cancellation a read error is expected, because the transport is being closed, so it
      // is reported only while the token is live.
      if (!token.Cancelled()) s->fail(generation, n.error());
      return;
    }
    // Zero-byte reads are skipped and the loop checks the token again.
    if (*n > 0) rx(std::string_view(buf, *n));
  }
}

Status Manager::Disconnect(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  // `lifecycle` stays held for the whole teardown, including the waits below.
  tw::MutexLock life(s.lifecycle);
  std::shared_ptr<Transport> conn;
  std::shared_ptr<PassiveProtocol> passive;
  std::shared_ptr<ProtocolLoop> loop;
  {
    tw::MutexLock lk(s.mu);
    s.cancelLoopLocked("Connection generation changed");
    // The generation is raised and the state set to "disconnected" whatever the previous state
    // was, even for a session that was never connected.
    uint64_t generation = ++s.generation;
    s.haltObserverLocked();
    if (s.zolva) s.zolva->Disconnected(generation);
    if (s.cancel) s.cancel();
    s.stopJobLocked();
    conn = std::move(s.conn);
    s.state = "disconnected";
    passive = s.passive;
    loop = s.protocolLoop;
  }
  // The observer's threads and a protocol loop's thread end with the connection.
  if (passive) passive->waitStopped();
  // The close status becomes the result; with no transport, the result is success.
  Status closed = conn ? conn->Close() : Status();
  if (loop) loop->waitDone();
  return closed;
}

Result<std::vector<Port>> Manager::Ports() {
  auto names = transports_.ports();
  std::vector<Port> out;
  if (!names.ok()) return names.error();
  for (auto& n : *names) out.push_back(Port{std::move(n)});
  return out;
}

}  // namespace tw::core
