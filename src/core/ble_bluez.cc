// The BLE central on BlueZ over the system D-Bus (GDBus). The only file that sees GLib.
//
// Method calls are synchronous on the caller's thread. Signals (objects added and removed,
// property changes) arrive on one GLib main-loop thread owned by the central, which keeps a
// cache of device state and hands advertisements, connection changes and notifications to
// the registered callbacks without holding its lock.
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ble_system.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;

// These are the D-Bus names used throughout: the BlueZ bus name, the BlueZ interfaces read or
// called, and the two standard interfaces whose signals and calls feed the device cache.
constexpr char kBus[] = "org.bluez";
constexpr char kAdapterIface[] = "org.bluez.Adapter1";
constexpr char kDeviceIface[] = "org.bluez.Device1";
constexpr char kServiceIface[] = "org.bluez.GattService1";
constexpr char kCharIface[] = "org.bluez.GattCharacteristic1";
constexpr char kPropsIface[] = "org.freedesktop.DBus.Properties";
constexpr char kObjectsIface[] = "org.freedesktop.DBus.ObjectManager";
// Every synchronous call waits up to 30 s. kResolveWait bounds the wait for services after
// Connect, and kFindWait bounds the short discovery for an address BlueZ does not list.
constexpr int kCallTimeoutMs = 30000;
constexpr auto kResolveWait = 30s;
constexpr auto kFindWait = 5s;

// Owns one GVariant reference.
struct Var {
  GVariant* v = nullptr;
  Var() = default;
  explicit Var(GVariant* p) : v(p) {}
  // Copying is deleted so that no two Vars unref the same reference; a null v is skipped on
  // destruction.
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ~Var() {
    if (v) g_variant_unref(v);
  }
};

// "name: message" from a D-Bus error, or the plain message.
Error FromGError(GError* err) {
  // Takes ownership of err and frees it. A remote error name goes in front, as in
  // "org.bluez.Error.AlreadyConnected: ...", which Connect matches by prefix.
  if (!err) return Error("unknown D-Bus error");
  std::string text;
  if (gchar* name = g_dbus_error_get_remote_error(err)) {
    g_dbus_error_strip_remote_error(err);
    text = std::string(name) + ": " + err->message;
    g_free(name);
  } else {
    text = err->message;
  }
  g_error_free(err);
  return Error(std::move(text));
}

// Returns an empty string when the dictionary is null, the key is absent or the value is not a
// string; the borrowed "&s" text is copied into the result.
std::string Str(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  if (dict && g_variant_lookup(dict, key, "&s", &s) && s) return s;
  return {};
}

std::string ObjPath(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  if (dict && g_variant_lookup(dict, key, "&o", &s) && s) return s;
  return {};
}

// Maps BlueZ flag names to GATT property bits and ignores unknown names. For example, ["read",
// "notify"] gives 0x02|0x10 = 0x12.
uint8_t FlagBits(GVariant* flags) {
  static const std::pair<const char*, uint8_t> kBits[] = {
      {"broadcast", 0x01},
      {"read", 0x02},
      {"write-without-response", 0x04},
      {"write", 0x08},
      {"notify", 0x10},
      {"indicate", 0x20},
      {"authenticated-signed-writes", 0x40},
      {"extended-properties", 0x80},
  };
  uint8_t bits = 0;
  GVariantIter it;
  const gchar* f = nullptr;
  g_variant_iter_init(&it, flags);
  while (g_variant_iter_next(&it, "&s", &f)) {
    for (const auto& [name, bit] : kBits)
      if (g_strcmp0(f, name) == 0) bits |= bit;
  }
  return bits;
}

// Addresses are stored and compared in upper case, so every lookup by address passes through here.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One object of GetManagedObjects with the interfaces we read.
struct Object {
  std::string path;
  // A Var stays null when the object lacks that interface; callers test .v to tell an object's
  // kind.
  Var device, service, characteristic, adapter;  // property dictionaries a{sv}, when present
};

class BlueZCentral;

// Updated only by noteDevice, which merges whatever keys a property dictionary carries.
struct DeviceState {
  std::string address;  // upper case
  bool random = false;
  std::string name;
  bool connected = false;
  bool resolved = false;
};

// enable_shared_from_this lets the signal callbacks take a strong reference, and lets Connect hand
// its own pointer to the device objects. The central must therefore be owned by a shared_ptr.
class BlueZCentral : public BLECentral, public std::enable_shared_from_this<BlueZCentral> {
 public:
  ~BlueZCentral() override {
    // loop_ is set only once Enable got past the bus connection, so a central whose Enable failed
    // before that skips stopping the thread.
    if (loop_) {
      // A quit before the thread entered the loop would be lost; an idle source is not.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      // Attaching the source wakes the loop; the quit then runs inside g_main_loop_run even if the
      // thread had not entered it yet.
      g_source_attach(quit, ctx_);
      g_source_unref(quit);
      if (thread_.joinable()) {
        // The last reference may be dropped by a callback on the loop thread itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
          thread_.detach();
          loop_ = nullptr;  // still in use by the running loop: left to the process
          ctx_ = nullptr;
        } else {
          thread_.join();
        }
      }
    }
    // Unsubscribing first stops the callbacks that carry this pointer as user data, before the
    // connection is closed.
    if (conn_) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_, id);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    // These are null after a detach, so the still-running loop keeps its loop and context.
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  // Opens a separate connection to the system bus rather than the shared one, so closing it in the
  // destructor affects no other GDBus user.
  Status Enable() override {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!address) return FromGError(err);
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!conn_) return FromGError(err);

    // Subscribe before reading the objects so that no change falls in between.
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // GDBus delivers signals on the thread-default context in force at subscribe time, so ctx_ is
    // pushed around the subscriptions to route them to the loop thread.
    g_main_context_push_thread_default(ctx_);
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        conn_, kBus, kObjectsIface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &BlueZCentral::OnObjects, this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        conn_, kBus, kPropsIface, "PropertiesChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &BlueZCentral::OnProperties, this, nullptr));
    g_main_context_pop_thread_default(ctx_);
    // The thread never touches the central itself: the last reference may be dropped on it,
    // and the destructor then leaves the loop and context to it.
    thread_ = std::thread([ctx = ctx_, loop = loop_] {
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });

    // The snapshot is read after the loop thread started. Both the snapshot and any signals go
    // through noteDevice, which only overwrites the keys it finds.
    auto objects = managedObjects();
    if (!objects.ok()) return objects.error();
    std::string adapter;
    bool powered = false;
    for (const auto& o : *objects) {
      // The first adapter in sorted path order is chosen, and later adapters are ignored.
      if (o->adapter.v && adapter.empty()) {
        adapter = o->path;
        gboolean p = FALSE;
        g_variant_lookup(o->adapter.v, "Powered", "b", &p);
        powered = p;
      }
      if (o->device.v) noteDevice(o->path, o->device.v);
    }
    if (adapter.empty()) return Error("no Bluetooth adapter");
    // Powering on is a Set on the Properties interface of the adapter object.
    if (!powered) {
      Status st =
          call(adapter, kPropsIface, "Set",
               g_variant_new("(ssv)", kAdapterIface, "Powered", g_variant_new_boolean(TRUE)));
      if (!st.ok()) return Wrap("power on Bluetooth adapter", st.error());
    }
    // adapter_ is published only on success, so Scan and StopScan on a failed central call with an
    // empty path.
    std::lock_guard<std::mutex> lk(mu_);
    adapter_ = adapter;
    return {};
  }

  void SetConnectionHandler(ConnectionHandler handler) override {
    std::lock_guard<std::mutex> lk(mu_);
    onConnection_ = std::move(handler);
  }

  // Blocks until StopScan, or until the chosen adapter is removed or powered off. Meanwhile,
  // advertisements arrive on the loop thread through onAdvert_.
  Status Scan(AdvertHandler onAdvert) override {
    {
      std::lock_guard<std::mutex> lk(scanMu_);
      onAdvert_ = std::move(onAdvert);
    }
    std::string adapter;
    {
      std::lock_guard<std::mutex> lk(mu_);
      adapter = adapter_;
      // Both flags are reset before discovery starts, so a stop or end from an earlier scan does
      // not end this one at once.
      stopRequested_ = false;
      scanEnded_ = false;
    }
    auto finish = [&](Status st) {
      std::lock_guard<std::mutex> lk(scanMu_);
      onAdvert_ = nullptr;  // no advertisement reaches the caller after Scan returns
      return st;
    };
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    // DuplicateData turns off duplicate filtering, so repeated advertisements keep refreshing the
    // RSSI, which propertiesChanged passes to advertise.
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
    (void)call(adapter, kAdapterIface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter));
    // A failed filter is ignored, but a failed StartDiscovery ends the scan with its error.
    if (Status st = call(adapter, kAdapterIface, "StartDiscovery", nullptr); !st.ok())
      return finish(st);
    // Devices the stack already heard during this discovery carry an RSSI.
    if (auto objects = managedObjects(); objects.ok()) {
      for (const auto& o : *objects) {
        if (!o->device.v) continue;
        noteDevice(o->path, o->device.v);
        gint16 rssi = 0;
        if (g_variant_lookup(o->device.v, "RSSI", "n", &rssi)) advertise(o->path, rssi);
      }
    }
    std::unique_lock<std::mutex> lk(mu_);
    // The wait releases mu_ so that signals can update the cache. A stop wins over an end, so
    // StopScan after the adapter vanished still yields success.
    cv_.wait(lk, [&] { return stopRequested_ || scanEnded_; });
    const bool ended = scanEnded_ && !stopRequested_;
    // Copied while locked, because the loop thread writes it.
    const std::string why = scanEndReason_;
    lk.unlock();
    return finish(ended ? Status(Error(why)) : Status());
  }

  // StopDiscovery is called before the flag is set, so when it fails, Scan keeps waiting.
  Status StopScan() override {
    std::string adapter;
    {
      std::lock_guard<std::mutex> lk(mu_);
      adapter = adapter_;
    }
    if (Status st = call(adapter, kAdapterIface, "StopDiscovery", nullptr); !st.ok()) return st;
    std::lock_guard<std::mutex> lk(mu_);
    stopRequested_ = true;
    cv_.notify_all();
    return {};
  }

  Result<std::shared_ptr<CentralDevice>> Connect(const BLEAddr& addr) override;

  // Used by the device, service and characteristic objects.
  Status call(const std::string& path, const char* iface, const char* method, GVariant* params) {
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, kBus, path.c_str(), iface, method, params, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!reply) return FromGError(err);
    g_variant_unref(reply);
    return {};
  }
  Result<std::vector<std::unique_ptr<Object>>> managedObjects();
  // There is one callback per characteristic path: a new one replaces the old, and an empty
  // function removes it.
  void watchNotifications(const std::string& charPath,
                          std::function<void(std::string_view)> onData) {
    std::lock_guard<std::mutex> lk(mu_);
    if (onData) {
      notify_[charPath] = std::move(onData);
    } else {
      notify_.erase(charPath);
    }
  }
  // Drops the notification callbacks of a device's characteristics.
  void forgetNotifications(const std::string& devicePath) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = notify_.begin(); it != notify_.end();) {
      // Matching devicePath plus "/" covers the characteristics below the device. It never matches
      // a sibling whose path merely begins the same way, such as dev_1 against dev_10/char.
      if (it->first.rfind(devicePath + "/", 0) == 0) {
        it = notify_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  // A handler called from here may drop the last reference to the central (and to its
  // manager): the signal keeps it alive until the handling is over. A central already being
  // destroyed on another thread ignores the signal; its destructor waits for this thread.
  static void OnObjects(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* params, gpointer self) {
    if (auto alive = static_cast<BlueZCentral*>(self)->weak_from_this().lock())
      alive->objectsChanged(signal, params);
  }
  static void OnProperties(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                           const gchar*, GVariant* params, gpointer self) {
    if (auto alive = static_cast<BlueZCentral*>(self)->weak_from_this().lock())
      alive->propertiesChanged(path, params);
  }

  // Creates the entry on first sight and keeps the keys props lacks, so an RSSI-only change leaves
  // name and state alone. Each call wakes Scan, waitResolved and discoverDevice to recheck.
  void noteDevice(const std::string& path, GVariant* props) {
    std::lock_guard<std::mutex> lk(mu_);
    DeviceState& d = devices_[path];
    if (std::string a = Str(props, "Address"); !a.empty()) d.address = Upper(a);
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "AddressType", "&s", &type) && type)
      d.random = g_strcmp0(type, "random") == 0;
    const gchar* name = nullptr;
    if (g_variant_lookup(props, "Name", "&s", &name) && name) d.name = name;
    gboolean b = FALSE;
    if (g_variant_lookup(props, "Connected", "b", &b)) d.connected = b;
    if (g_variant_lookup(props, "ServicesResolved", "b", &b)) d.resolved = b;
    cv_.notify_all();
  }

  // The advert is built under mu_ and delivered under scanMu_ only. A device whose address is not
  // yet known is not reported.
  void advertise(const std::string& path, int16_t rssi) {
    BLEAdvert ad;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = devices_.find(path);
      if (it == devices_.end() || it->second.address.empty()) return;
      ad = BLEAdvert{BLEAddr{it->second.address, it->second.random}, rssi, it->second.name};
    }
    // Holding scanMu_ during delivery makes Scan's finish wait for a running handler before
    // clearing onAdvert_.
    std::lock_guard<std::mutex> lk(scanMu_);
    if (onAdvert_) onAdvert_(ad);
  }

  // InterfacesAdded brings a new device with its first properties, so it may also yield an
  // advertisement. InterfacesRemoved drops the cached state and reports a lost connection.
  void objectsChanged(const gchar* signal, GVariant* params) {
    if (g_strcmp0(signal, "InterfacesAdded") == 0) {
      const gchar* path = nullptr;
      GVariant* ifaces = nullptr;
      g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
      // The "@" format hands out a new reference, which hold releases.
      Var hold(ifaces);
      Var props(g_variant_lookup_value(ifaces, kDeviceIface, G_VARIANT_TYPE("a{sv}")));
      if (props.v) {
        noteDevice(path, props.v);
        gint16 rssi = 0;
        if (g_variant_lookup(props.v, "RSSI", "n", &rssi)) advertise(path, rssi);
      }
      return;
    }
    if (g_strcmp0(signal, "InterfacesRemoved") == 0) {
      const gchar* path = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(&o@as)", &path, &names);
      Var hold(names);
      bool adapterGone = false, deviceGone = false;
      GVariantIter it;
      const gchar* name = nullptr;
      g_variant_iter_init(&it, names);
      while (g_variant_iter_next(&it, "&s", &name)) {
        adapterGone |= g_strcmp0(name, kAdapterIface) == 0;
        deviceGone |= g_strcmp0(name, kDeviceIface) == 0;
      }
      std::string address;
      bool wasConnected = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // A notification keyed by the removed path itself, such as a removed characteristic, is
        // dropped here.
        notify_.erase(path);
        if (deviceGone) {
          if (auto d = devices_.find(path); d != devices_.end()) {
            address = d->second.address;
            wasConnected = d->second.connected;
            devices_.erase(d);
          }
        }
        // Only the adapter chosen in Enable ends the scan.
        if (adapterGone && path == adapter_) {
          scanEnded_ = true;
          scanEndReason_ = "Bluetooth adapter removed";
          cv_.notify_all();
        }
      }
      if (deviceGone) forgetNotifications(path);
      // Called after mu_ is released, because the handler runs caller code.
      if (wasConnected) connectionChanged(address, false);
    }
  }

  // The signal's object path picks the target. Characteristic Value changes go to the notification
  // callback, adapter power-off ends the scan, and device changes update the cache and report
  // connection and RSSI.
  void propertiesChanged(const gchar* path, GVariant* params) {
    const gchar* iface = nullptr;
    GVariant* changed = nullptr;
    g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, nullptr);
    Var hold(changed);
    if (g_strcmp0(iface, kCharIface) == 0) {
      // A change without Value has nothing to deliver.
      Var value(g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING));
      if (!value.v) return;
      std::function<void(std::string_view)> cb;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // The callback is copied out so it runs without mu_; one removed meanwhile may still
        // receive this value.
        if (auto it = notify_.find(path); it != notify_.end()) cb = it->second;
      }
      gsize n = 0;
      // The bytes stay owned by value, which lives until the callback returns.
      const void* data = g_variant_get_fixed_array(value.v, &n, 1);
      if (cb) cb(std::string_view(static_cast<const char*>(data), n));
      return;
    }
    if (g_strcmp0(iface, kAdapterIface) == 0) {
      // A scan cannot be stopped on an adapter that was switched off: it has ended.
      gboolean powered = TRUE;
      if (g_variant_lookup(changed, "Powered", "b", &powered) && !powered) {
        std::lock_guard<std::mutex> lk(mu_);
        if (path == adapter_) {
          scanEnded_ = true;
          scanEndReason_ = "Bluetooth adapter powered off";
          cv_.notify_all();
        }
      }
      return;
    }
    if (g_strcmp0(iface, kDeviceIface) != 0) return;
    noteDevice(path, changed);
    gboolean connected = FALSE;
    if (g_variant_lookup(changed, "Connected", "b", &connected)) {
      std::string address;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // noteDevice above already created this entry.
        address = devices_[path].address;
      }
      // Notification callbacks end with the link, so a reconnect needs new Subscribe calls.
      if (!connected) forgetNotifications(path);
      connectionChanged(address, connected);
    }
    gint16 rssi = 0;
    if (g_variant_lookup(changed, "RSSI", "n", &rssi)) advertise(path, rssi);
  }

  void connectionChanged(const std::string& address, bool connected) {
    ConnectionHandler h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      h = onConnection_;
    }
    // Changes for devices whose address is still unknown are not reported.
    if (h && !address.empty()) h(address, connected);
  }

 public:
  // Waits until the device at path is connected with its services resolved.
  Status waitResolved(const std::string& path) {
    // The wait also ends when the device disconnects or vanishes. That is checked first below, so
    // a disconnect is reported as such even after the timeout.
    std::unique_lock<std::mutex> lk(mu_);
    bool done = cv_.wait_for(lk, kResolveWait, [&] {
      auto it = devices_.find(path);
      return it == devices_.end() || !it->second.connected || it->second.resolved;
    });
    auto it = devices_.find(path);
    if (it == devices_.end() || !it->second.connected)
      return Error("BLE device disconnected while resolving services");
    if (!done) return Error("BLE services were not resolved within 30 seconds");
    return {};
  }
  // Linear search of the cache; an empty result means the address is unknown.
  std::string findDevice(const std::string& address) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [path, d] : devices_)
      if (d.address == Upper(address)) return path;
    return {};
  }
  // Looks for an address the stack has forgotten, with a short discovery.
  std::string discoverDevice(const std::string& address) {
    std::string adapter;
    {
      std::lock_guard<std::mutex> lk(mu_);
      adapter = adapter_;
    }
    // A failed StartDiscovery makes the device count as unknown.
    if (!call(adapter, kAdapterIface, "StartDiscovery", nullptr).ok()) return {};
    std::string path;
    {
      std::unique_lock<std::mutex> lk(mu_);
      // The predicate is rechecked on each noteDevice wake-up, so the wait ends as soon as the
      // address appears, or after kFindWait.
      cv_.wait_for(lk, kFindWait, [&] {
        for (const auto& [p, d] : devices_)
          if (d.address == Upper(address)) path = p;
        return !path.empty();
      });
    }
    (void)call(adapter, kAdapterIface, "StopDiscovery", nullptr);
    return path;
  }
  // Asks the stack directly: the signal cache may lag behind a call's reply.
  bool connectedNow(const std::string& path) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, kBus, path.c_str(), kPropsIface, "Get",
                                                  g_variant_new("(ss)", kDeviceIface, "Connected"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &err);
    // Any error counts as not connected.
    if (!reply) {
      g_error_free(err);
      return false;
    }
    Var hold(reply);
    Var boxed(g_variant_get_child_value(reply, 0));
    Var value(g_variant_get_variant(boxed.v));
    // Anything other than a boolean true gives false.
    return g_variant_is_of_type(value.v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.v);
  }
  // Reloads all device properties into the cache and ignores errors.
  void refreshDevice(const std::string& path) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, kBus, path.c_str(), kPropsIface, "GetAll", g_variant_new("(s)", kDeviceIface),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!reply) {
      g_error_free(err);
      return;
    }
    Var hold(reply);
    Var props(g_variant_get_child_value(reply, 0));
    noteDevice(path, props.v);
  }

 private:
  GDBusConnection* conn_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::vector<guint> subscriptions_;

  std::mutex mu_;  // guards what follows; never held across a call or a callback
  std::condition_variable cv_;
  std::string adapter_;
  std::map<std::string, DeviceState> devices_;                           // object path → state
  std::map<std::string, std::function<void(std::string_view)>> notify_;  // char path → callback
  ConnectionHandler onConnection_;
  // StopScan sets stopRequested_; adapter removal or power-off sets scanEnded_ together with
  // scanEndReason_. Scan resets both on entry.
  bool stopRequested_ = false;
  bool scanEnded_ = false;
  std::string scanEndReason_;

  std::mutex scanMu_;  // held while an advertisement is delivered
  // Cleared when Scan returns; advertise checks it before each delivery.
  AdvertHandler onAdvert_;
};

// Fetches every BlueZ object in one call. Each Object holds its own references to its interface
// dictionaries, so the result outlives the reply.
Result<std::vector<std::unique_ptr<Object>>> BlueZCentral::managedObjects() {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn_, kBus, "/", kObjectsIface, "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!reply) return FromGError(err);
  Var hold(reply);
  Var all(g_variant_get_child_value(reply, 0));
  std::vector<std::unique_ptr<Object>> out;
  GVariantIter it;
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  g_variant_iter_init(&it, all.v);
  // The "@" format gives ifaces a new reference on each turn, released by ifs at the end of the
  // body.
  while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    Var ifs(ifaces);
    auto o = std::make_unique<Object>();
    o->path = path;
    o->adapter.v = g_variant_lookup_value(ifaces, kAdapterIface, G_VARIANT_TYPE("a{sv}"));
    o->device.v = g_variant_lookup_value(ifaces, kDeviceIface, G_VARIANT_TYPE("a{sv}"));
    o->service.v = g_variant_lookup_value(ifaces, kServiceIface, G_VARIANT_TYPE("a{sv}"));
    o->characteristic.v = g_variant_lookup_value(ifaces, kCharIface, G_VARIANT_TYPE("a{sv}"));
    out.push_back(std::move(o));
  }
  // Object paths carry the attribute handles: sorting them gives discovery order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->path < b->path; });
  return out;
}

// Holds the central by shared_ptr, so the bus connection outlives every characteristic handed out;
// the flags are read once, at discovery.
class BlueZCharacteristic : public CentralCharacteristic {
 public:
  BlueZCharacteristic(std::shared_ptr<BlueZCentral> c, std::string path, std::string uuid,
                      bool known, uint8_t bits)
      : central_(std::move(c)),
        path_(std::move(path)),
        uuid_(std::move(uuid)),
        known_(known),
        bits_(bits) {}
  std::string UUID() const override { return uuid_; }
  // known_ tells a missing Flags property apart from an empty flag list.
  Result<uint8_t> Properties() override {
    if (!known_) return Error("characteristic flags unavailable");
    return bits_;
  }
  // "request" asks BlueZ for a write with response and "command" for one without; on success the
  // whole input counts as written.
  Result<int64_t> Write(std::string_view bytes, bool withResponse) override {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "type",
                          g_variant_new_string(withResponse ? "request" : "command"));
    // The floating array and options dictionary are consumed by the outer g_variant_new.
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    Status st = central_->call(path_, kCharIface, "WriteValue",
                               g_variant_new("(@ay@a{sv})", value, g_variant_builder_end(&opts)));
    if (!st.ok()) return st.error();
    return static_cast<int64_t>(bytes.size());
  }
  Status Subscribe(std::function<void(std::string_view)> onData) override {
    // Registered first so that nothing sent right after StartNotify is lost.
    central_->watchNotifications(path_, std::move(onData));
    Status st = central_->call(path_, kCharIface, "StartNotify", nullptr);
    // Removes the callback registered above when StartNotify fails.
    if (!st.ok()) central_->watchNotifications(path_, nullptr);
    return st;
  }

 private:
  std::shared_ptr<BlueZCentral> central_;
  std::string path_, uuid_;
  bool known_;
  uint8_t bits_;
};

class BlueZService : public CentralService {
 public:
  BlueZService(std::shared_ptr<BlueZCentral> c, std::string path, std::string uuid,
               std::string device)
      : central_(std::move(c)),
        path_(std::move(path)),
        uuid_(std::move(uuid)),
        device_(std::move(device)) {}
  std::string UUID() const override { return uuid_; }
  // Re-reads all objects and keeps the characteristics whose Service property names this service;
  // present confirms that the service itself still exists.
  Result<std::vector<std::shared_ptr<CentralCharacteristic>>> Characteristics() override {
    auto objects = central_->managedObjects();
    if (!objects.ok()) return objects.error();
    bool present = false;
    std::vector<std::shared_ptr<CentralCharacteristic>> out;
    for (const auto& o : *objects) {
      if (o->path == path_ && o->service.v) present = true;
      if (!o->characteristic.v || ObjPath(o->characteristic.v, "Service") != path_) continue;
      Var flags(g_variant_lookup_value(o->characteristic.v, "Flags", G_VARIANT_TYPE("as")));
      out.push_back(std::make_shared<BlueZCharacteristic>(
          central_, o->path, Str(o->characteristic.v, "UUID"), flags.v != nullptr,
          flags.v ? FlagBits(flags.v) : 0));
    }
    // The two failure causes are told apart by asking BlueZ directly whether the device is still
    // connected.
    if (!present) {
      if (!central_->connectedNow(device_))
        return Error("BLE device disconnected while discovering channels");
      return Error("BLE service disappeared during discovery");
    }
    return out;
  }

 private:
  std::shared_ptr<BlueZCentral> central_;
  std::string path_, uuid_, device_;
};

class BlueZDevice : public CentralDevice {
 public:
  BlueZDevice(std::shared_ptr<BlueZCentral> c, std::string path)
      : central_(std::move(c)), path_(std::move(path)) {}
  // Each call reads the current objects and keeps the services whose Device property is this
  // device.
  Result<std::vector<std::shared_ptr<CentralService>>> Services() override {
    auto objects = central_->managedObjects();
    if (!objects.ok()) return objects.error();
    std::vector<std::shared_ptr<CentralService>> out;
    for (const auto& o : *objects) {
      if (!o->service.v || ObjPath(o->service.v, "Device") != path_) continue;
      out.push_back(
          std::make_shared<BlueZService>(central_, o->path, Str(o->service.v, "UUID"), path_));
    }
    return out;
  }
  // Callbacks are dropped before the call, even when the call then fails.
  Status Disconnect() override {
    central_->forgetNotifications(path_);
    return central_->call(path_, kDeviceIface, "Disconnect", nullptr);
  }

 private:
  std::shared_ptr<BlueZCentral> central_;
  std::string path_;
};

// Looks the address up in the cache, falls back to a short discovery, connects, then waits for
// services. On a failed wait the link is dropped again.
Result<std::shared_ptr<CentralDevice>> BlueZCentral::Connect(const BLEAddr& addr) {
  std::string path = findDevice(addr.mac);
  if (path.empty()) path = discoverDevice(addr.mac);
  if (path.empty()) return Error("BLE device " + Upper(addr.mac) + " is not known to BlueZ");
  // A link the stack already holds (another program, or one we lost track of) is usable.
  if (Status st = call(path, kDeviceIface, "Connect", nullptr);
      !st.ok() && st.message().rfind("org.bluez.Error.AlreadyConnected", 0) != 0)
    return st.error();
  // Refreshing before the wait covers a link that was already up, whose property signals may have
  // arrived before this central was listening.
  refreshDevice(path);
  if (Status st = waitResolved(path); !st.ok()) {
    (void)call(path, kDeviceIface, "Disconnect", nullptr);
    return st.error();
  }
  // shared_from_this needs the central to be owned by a shared_ptr, which NewSystemCentral
  // provides.
  return std::shared_ptr<CentralDevice>(std::make_shared<BlueZDevice>(shared_from_this(), path));
}

}  // namespace

// The class lives in an anonymous namespace and is created only here, so shared_from_this and
// weak_from_this always have an owner.
std::shared_ptr<BLECentral> NewSystemCentral() { return std::make_shared<BlueZCentral>(); }

}  // namespace tw::core
