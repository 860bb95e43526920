/*
 * Runs every BLE operation of the program over one BLECentral: scanning, GATT discovery,
 * connecting a session and closing it. Each public entry point first takes the operation gate and
 * enables the stack once. It then works on per-address state kept under mu_: scan addresses, open
 * devices, a connection number per device, cached services, lost-link callbacks and pending
 * disconnect signals. The stack's connection handler feeds didDisconnect, which clears that state
 * and raises the signal that closeIdentityLocked waits on. BLETransport sends a session's bytes in
 * fixed pieces and closes through the manager.
 */
#include "core/ble_manager.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>
#include <utility>

#include "core/ble_channel.h"

namespace tw::core {
namespace {

// Writes go out in pieces of at most this many bytes: 45 bytes become 20, 20 and 5.
constexpr size_t kPiece = 20;

const char kPendingText[] =
    "BLE disconnect confirmation pending; wait for OS to finish disconnecting before retrying";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Releases the gate on every way out of an operation.
struct GateHold {
  OperationGate::Release release;
  ~GateHold() {
    if (release) release();
  }
};

}  // namespace

// A one-shot signal raised when the stack confirms a requested disconnection.
struct BLEManager::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;

  void Raise() {
    std::lock_guard<std::mutex> lk(mu);
    raised = true;
    cv.notify_all();
  }
  // True when raised within d. Once raised, the signal stays raised, so later waits return at
  // once.
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, d, [&] { return raised; });
  }
};

// Built inside a shared_ptr because enable takes weak_from_this, and connect and closeDevice take
// shared_from_this.
std::shared_ptr<BLEManager> BLEManager::Create(std::shared_ptr<BLECentral> central,
                                               BLETimings timings) {
  return std::shared_ptr<BLEManager>(new BLEManager(std::move(central), timings));
}

BLEManager::BLEManager(std::shared_ptr<BLECentral> central, BLETimings timings)
    : central_(std::move(central)), timings_(timings), operation_(timings.gateWait) {}

// Runs only once under initMu_. Every later call returns the first outcome, an error included,
// without retrying.
Status BLEManager::enable() {
  std::lock_guard<std::mutex> lk(initMu_);
  if (init_) return err_;
  init_ = true;
  if (!central_) {
    err_ = Error("enable BLE; check Bluetooth power and app permission: no Bluetooth stack");
    return err_;
  }
  if (Status st = central_->Enable(); !st.ok()) {
    err_ = Wrap("enable BLE; check Bluetooth power and app permission", st.error());
    return err_;
  }
  // The handler holds a weak pointer, so it does not keep the manager alive and does nothing once
  // the manager is gone. Connection events are ignored; only losses matter.
  std::weak_ptr<BLEManager> weak = weak_from_this();
  central_->SetConnectionHandler([weak](const std::string& address, bool connected) {
    if (connected) return;
    if (auto self = weak.lock()) self->didDisconnect(address);
  });
  return err_;
}

// ---- scanning --------------------------------------------------------------------------------

Result<std::vector<BLEDevice>> BLEManager::ScanBLE(int64_t seconds) { return scan(seconds); }

Result<std::vector<BLEDevice>> BLEManager::scan(int64_t seconds) {
  if (seconds < 1 || seconds > 30) return Error("scan duration must be 1..30 seconds");
  // With the background token, only the gate's wait limit bounds the wait for a running operation.
  auto gate = operation_.waitContext(CancelToken::Background());
  if (!gate.ok()) return gate.error();
  GateHold hold{*gate};
  if (Status st = enable(); !st.ok()) return st.error();
  Status err;
  auto found = scanLocked(seconds, &err);
  // Found devices are dropped when the scan or its stop failed.
  if (!err.ok()) return err.error();
  return found;
}

// Needs the caller to hold the operation gate; deviceContext calls it directly for refresh scans.
// Devices and errors come back separately so that caller can ignore the list.
Result<std::vector<BLEDevice>> BLEManager::scanLocked(int64_t seconds, Status* error) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::map<std::string, BLEDevice> found;
  };
  // Shared with the advertisement callback. The ended flag tells the stopper that Scan has
  // returned.
  auto state = std::make_shared<State>();
  Status stopError;
  // Stops the scan when the time is up, retrying a failed stop until one succeeds or the scan
  // ends on its own.
  std::thread stopper([&, state] {
    std::unique_lock<std::mutex> lk(state->mu);
    // With seconds = 3 and a scanSecond of one second, the stopper waits 3 s. If Scan returns
    // earlier, it exits without stopping anything.
    if (state->cv.wait_for(lk, seconds * timings_.scanSecond, [&] { return state->ended; })) return;
    for (;;) {
      // The mutex is released around StopScan, so advertisements arriving meanwhile are not held
      // up by the stopper.
      lk.unlock();
      Status st = central_->StopScan();
      lk.lock();
      stopError = st;
      if (st.ok()) return;
      if (state->cv.wait_for(lk, timings_.stopRetry, [&] { return state->ended; })) return;
    }
  });
  Status scanError = central_->Scan([this, state](const BLEAdvert& ad) {
    std::string text = Upper(ad.addr.mac);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The stack's address, random flag included, is remembered under the lower-case key for a
      // later Connect.
      addresses_[addressKey(text)] = ad.addr;
    }
    std::lock_guard<std::mutex> lk(state->mu);
    // Keyed by the upper-case text, so repeated adverts from one device keep its latest name and
    // signal strength.
    state->found[text] = BLEDevice{ad.name, text, ad.rssi};
  });
  {
    std::lock_guard<std::mutex> lk(state->mu);
    // Marks the end before join, so the stopper's timed waits return at once instead of running
    // out.
    state->ended = true;
    state->cv.notify_all();
  }
  stopper.join();

  std::vector<BLEDevice> out;
  {
    std::lock_guard<std::mutex> lk(state->mu);
    for (auto& [text, d] : state->found) out.push_back(d);
  }
  // Strongest signal first, then by address: -40 comes before -70, and two devices at -60 are
  // ordered by their text.
  std::stable_sort(out.begin(), out.end(), [](const BLEDevice& a, const BLEDevice& b) {
    if (a.RSSI != b.RSSI) return a.RSSI > b.RSSI;
    return a.Address < b.Address;
  });
  // A scan failure wins over a stop failure; the list is returned either way.
  if (!scanError.ok()) {
    *error = scanError;
  } else if (!stopError.ok()) {
    *error = Wrap("stop BLE scan", stopError.error());
  }
  return out;
}

// ---- devices ---------------------------------------------------------------------------------

Status BLEManager::awaitPending(const std::string& key) {
  // A disconnect still awaiting confirmation blocks new work on the address for at most
  // confirmWait.
  std::shared_ptr<Signal> pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) pending = it->second;
  }
  if (pending && !pending->WaitFor(timings_.confirmWait)) return Error(kPendingText);
  return {};
}

// Needs the gate held. An open device is returned with created false. Otherwise it connects, first
// running a refresh scan when the address was never seen, and stores the device under a new
// connection number.
Result<BLEManager::Acquired> BLEManager::deviceContext(const CancelToken& token,
                                                       const std::string& address) {
  if (token.Cancelled()) return token.Err().error();
  const std::string key = addressKey(address);
  if (Status st = awaitPending(key); !st.ok()) return st.error();
  BLEAddr addr;
  bool known = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = devices_.find(key); it != devices_.end()) {
      return Acquired{it->second, identities_[key], false};
    }
    if (auto it = addresses_.find(key); it != addresses_.end()) {
      addr = it->second;
      known = true;
    }
  }
  if (!known) {
    Status err;
    (void)scanLocked(timings_.refreshScanSeconds, &err);
    if (!err.ok()) return Wrap("refresh saved BLE address", err.error());
    std::lock_guard<std::mutex> lk(mu_);
    auto it = addresses_.find(key);
    if (it == addresses_.end())
      return Error(
          "saved BLE device was not seen during a 5-second refresh scan; wake the device, scan "
          "again and select its current address");
    addr = it->second;
  }
  // Checked again because the refresh scan runs for refreshScanSeconds.
  if (token.Cancelled()) return token.Err().error();
  auto device = central_->Connect(addr);
  if (!device.ok()) return device.error();
  if (!*device) return Error("BLE connect: no device");
  std::lock_guard<std::mutex> lk(mu_);
  devices_[key] = *device;
  // Each connection gets a new number, so close requests and link checks made for an older
  // connection of the same address do nothing to this one.
  uint64_t identity = ++nextIdentity_;
  identities_[key] = identity;
  return Acquired{*device, identity, true};
}

// Returns the service records and a table from "service/characteristic" keys to the stack's
// characteristic objects. The keys use normalized UUIDs, the form connect uses for its lookups.
Result<BLEManager::Discovered> BLEManager::discoverGATT(const CancelToken& token,
                                                        CentralDevice& device) {
  auto services = device.Services();
  if (!services.ok()) return services.error();
  Discovered out;
  for (const auto& service : *services) {
    if (token.Cancelled()) return token.Err().error();
    if (!service) continue;
    BLEService rec;
    rec.UUID = normalizeUUID(service->UUID());
    auto chars = service->Characteristics();
    if (!chars.ok()) return chars.error();
    for (const auto& c : *chars) {
      if (!c) continue;
      BLECharacteristic d;
      d.UUID = normalizeUUID(c->UUID());
      // When the properties cannot be read, PropertiesKnown stays false and the characteristic is
      // left out of every candidate pair.
      if (auto props = c->Properties(); props.ok()) {
        d.Write = (*props & kPropWrite) != 0;
        d.WriteWithoutResponse = (*props & kPropWriteWithoutResponse) != 0;
        d.Notify = (*props & kPropNotify) != 0;
        d.Indicate = (*props & kPropIndicate) != 0;
        d.PropertiesKnown = true;
      }
      rec.Characteristics.push_back(d.UUID);
      rec.Details.push_back(d);
      // A characteristic listed twice keeps its first entry; the channel rules then see two
      // candidates and ask the user to choose.
      out.table.emplace(rec.UUID + "/" + d.UUID, c);
    }
    rec.Candidates = channelCandidates(rec.UUID, rec.Details);
    out.services.push_back(std::move(rec));
  }
  return out;
}

// An already connected device answers from the cached services. Otherwise a temporary connection
// is made, discovered and cached, and it is closed again only if this call opened it.
Result<std::vector<BLEService>> BLEManager::DiscoverBLE(const std::string& address) {
  auto gate = operation_.waitContext(CancelToken::Background());
  if (!gate.ok()) return gate.error();
  GateHold hold{*gate};
  if (Status st = enable(); !st.ok()) return st.error();
  const std::string key = addressKey(address);
  if (key.empty()) return Error("select a BLE device address");
  if (Status st = awaitPending(key); !st.ok()) return st.error();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (devices_.count(key)) {
      if (auto it = metadata_.find(key); it != metadata_.end()) return it->second;
      return Error("device is connected; disconnect before rediscovering services");
    }
  }
  auto acquired = deviceContext(CancelToken::Background(), address);
  if (!acquired.ok()) return acquired.error();
  auto found = discoverGATT(CancelToken::Background(), *acquired->device);
  if (found.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    metadata_[key] = found->services;
  }
  if (acquired->created) {
    Status closed = closeIdentityLocked(key, acquired->identity);
    // A close failure is reported only when discovery succeeded; otherwise the discovery error is
    // returned.
    if (found.ok() && !closed.ok()) return closed.error();
  }
  if (!found.ok()) return found.error();
  return std::move(found->services);
}

// ---- connecting ------------------------------------------------------------------------------

Result<std::unique_ptr<Transport>> BLEManager::connect(const CancelToken& token, RxCallback rx,
                                                       LostCallback lost, const Config& config) {
  auto gate = operation_.waitContext(token);
  if (!gate.ok()) return gate.error();
  GateHold hold{*gate};
  if (token.Cancelled()) return token.Err().error();
  if (Status st = enable(); !st.ok()) return st.error();
  const std::string key = addressKey(config.BLEAddress);
  if (key.empty()) return Error("select a BLE device address");
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A device whose disconnect is still pending may proceed; deviceContext waits for that
    // confirmation.
    if (devices_.count(key) && !pending_.count(key))
      return Error("BLE device already connected in another session");
  }
  auto acquired = deviceContext(token, config.BLEAddress);
  if (!acquired.ok()) return acquired.error();
  const uint64_t identity = acquired->identity;
  // Every failure from here on closes this connection again. A failure caused by the link
  // going down is reported as such, whatever the stack said about the call it broke.
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<Transport>> {
    bool current;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = identities_.find(key);
      current = it != identities_.end() && it->second == identity;
    }
    // Once didDisconnect has run, the connection number is gone or different, so there is nothing
    // left to close.
    if (!current) return Error("BLE device disconnected while discovering channels");
    (void)closeIdentityLocked(key, identity);
    return e;
  };
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Registered before discovery, so a link lost during discovery reaches the session's lost
    // callback.
    callbacks_[key] = lost;
  }
  auto found = discoverGATT(token, *acquired->device);
  if (!found.ok()) return fail(found.error());
  if (token.Cancelled()) return fail(token.Err().error());
  auto resolved = chooseBLEChannel(found->services, config);
  if (!resolved.ok()) return fail(resolved.error());
  // Keys are built from normalized UUIDs, as discoverGATT stored them, so configured short forms
  // such as "ffe1" still find their characteristic.
  const std::string service = normalizeUUID(resolved->ServiceUUID) + "/";
  auto w = found->table.find(service + normalizeUUID(resolved->WriteUUID));
  auto n = found->table.find(service + normalizeUUID(resolved->NotifyUUID));
  if (w == found->table.end() || n == found->table.end())
    return fail(
        Error("no verified write + notify/indicate pair in the same service matches this "
              "configuration; discover services and select the device's documented UART UUIDs"));
  if (Status st = n->second->Subscribe(rx); !st.ok())
    return fail(Wrap("subscribe notify/indicate characteristic", st.error()));
  // The link may drop while subscribing. The device must still be open under the same connection
  // number before the session is handed out.
  bool linkLost = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = identities_.find(key);
    linkLost = it == identities_.end() || it->second != identity || !devices_.count(key);
    if (!linkLost) {
      metadata_[key] = found->services;
      callbacks_[key] = lost;
    }
  }
  if (linkLost) return Error("BLE device disconnected while discovering channels");
  return std::unique_ptr<Transport>(
      std::make_unique<BLETransport>(shared_from_this(), acquired->device, w->second,
                                     resolved->WriteWithoutResponse, *resolved, key, identity));
}

// ---- disconnecting ---------------------------------------------------------------------------

Status BLEManager::closeDevice(const std::string& key, uint64_t identity) {
  {
    // A stale connection number means this connection is already gone, so closing succeeds without
    // doing anything.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = identities_.find(key);
    if (it == identities_.end() || it->second != identity) return {};
  }
  auto gate = operation_.waitContext(CancelToken::Background());
  // The detached thread waits with no time limit and keeps the manager alive through self until it
  // gets the gate.
  if (!gate.ok()) {
    // Finish the close once the gate is free; the caller learns of the wait now.
    std::shared_ptr<BLEManager> self = shared_from_this();
    std::thread([self, key, identity] {
      auto g = self->operation_.acquire(CancelToken::Background());
      if (!g.ok()) return;
      GateHold hold{*g};
      (void)self->closeIdentityLocked(key, identity);
    }).detach();
    return gate.error();
  }
  GateHold hold{*gate};
  return closeIdentityLocked(key, identity);
}

// Expects the operation gate to be held, not mu_. It waits out an earlier disconnect, then
// registers a fresh signal before calling Disconnect so that didDisconnect can find and raise it.
Status BLEManager::closeIdentityLocked(const std::string& key, uint64_t identity) {
  auto current = [&] {
    auto it = identities_.find(key);
    return it != identities_.end() && it->second == identity;
  };
  std::shared_ptr<Signal> pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!current()) return {};
    if (auto it = pending_.find(key); it != pending_.end()) pending = it->second;
  }
  if (pending && !pending->WaitFor(timings_.confirmWait)) return Error(kPendingText);
  std::shared_ptr<CentralDevice> device;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Checked again because didDisconnect may have cleared this connection during the wait.
    if (!current()) return {};
    auto it = devices_.find(key);
    if (it == devices_.end()) return {};
    device = it->second;
    pending = std::make_shared<Signal>();
    pending_[key] = pending;
    // A disconnection the program asked for does not fail the session.
    callbacks_.erase(key);
  }
  if (Status st = device->Disconnect(); !st.ok()) {
    // No confirmation will come for a disconnect the stack refused.
    std::lock_guard<std::mutex> lk(mu_);
    // Only this call's own signal is removed, never a newer one.
    if (auto it = pending_.find(key); it != pending_.end() && it->second == pending)
      pending_.erase(it);
    return Wrap("BLE disconnect", st.error());
  }
  // On time-out the signal stays in pending_, so later work on this address waits in awaitPending.
  if (!pending->WaitFor(timings_.confirmWait)) return Error(kPendingText);
  return {};
}

// Clears every record of the address and raises any pending signal. The lost callback is taken out
// of the map and called after mu_ is released, so it runs at most once per registration and may
// call back into the manager.
void BLEManager::didDisconnect(const std::string& address) {
  const std::string key = addressKey(address);
  LostCallback callback;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = callbacks_.find(key); it != callbacks_.end()) {
      callback = std::move(it->second);
      callbacks_.erase(it);
    }
    devices_.erase(key);
    identities_.erase(key);
    if (auto it = pending_.find(key); it != pending_.end()) {
      it->second->Raise();
      pending_.erase(it);
    }
  }
  if (callback) callback(Error("BLE disconnected"));
}

// ---- transport -------------------------------------------------------------------------------

BLETransport::BLETransport(std::shared_ptr<BLEManager> manager,
                           std::shared_ptr<CentralDevice> device,
                           std::shared_ptr<CentralCharacteristic> writeChar, bool noResponse,
                           Config config, std::string key, uint64_t identity)
    : manager_(std::move(manager)),
      device_(std::move(device)),
      char_(std::move(writeChar)),
      noResponse_(noResponse),
      config_(std::move(config)),
      key_(std::move(key)),
      identity_(identity) {}

// Stops at the first failure and reports the bytes accepted before it. Sending 45 bytes where the
// second piece takes only 12 gives 32 and "short BLE write".
WriteOutcome BLETransport::Write(std::string_view bytes) {
  int64_t total = 0;
  for (size_t off = 0; off < bytes.size(); off += kPiece) {
    std::string_view piece = bytes.substr(off, kPiece);
    // withResponse is the opposite of the configured no-response mode.
    auto n = char_->Write(piece, !noResponse_);
    if (!n.ok()) return {total, n.error()};
    if (*n < static_cast<int64_t>(piece.size()))
      return {total + std::max<int64_t>(*n, 0), Error("short BLE write")};
    total += *n;
  }
  return {total, {}};
}

// Goes through the manager with this session's connection number, so closing after the link was
// lost or replaced does nothing.
Status BLETransport::Close() { return manager_->closeDevice(key_, identity_); }

}  // namespace tw::core
