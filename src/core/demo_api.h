// The demo sessions' operations: ready-made profiles, device commands, periodic sampling,
// fault settings and the monitor's state. A view over the manager's sessions; it holds no
// state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "core/demo_monitor.h"
#include "core/sim_device.h"

namespace tw::core {

class Manager;
struct Session;

struct DemoCommand {
  std::string ID;
  std::string Name;
  std::string Command;
  std::string Description;
};

constexpr auto JsonFields(const DemoCommand*) {
  return std::make_tuple(Field("id", &DemoCommand::ID), Field("name", &DemoCommand::Name),
                         Field("command", &DemoCommand::Command),
                         Field("description", &DemoCommand::Description));
}

struct DemoProfile {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Manual;
  std::vector<DemoCommand> Commands;
};

constexpr auto JsonFields(const DemoProfile*) {
  return std::make_tuple(Field("id", &DemoProfile::ID), Field("name", &DemoProfile::Name),
                         Field("description", &DemoProfile::Description),
                         Field("manual", &DemoProfile::Manual),
                         Field("commands", &DemoProfile::Commands));
}

class Demos {
 public:
  explicit Demos(Manager& m) : m_(m) {}

  static std::vector<DemoProfile> DemoProfiles();
  // Creates and connects a ready-made demo session; removed again when connecting fails.
  Result<std::string> CreateDemo(const std::string& profileID);
  Result<core::DemoState> DemoState(const std::string& id);
  Status SendDemo(const std::string& id, const std::string& command);
  // Sampling in the session's job slot; StopJob ends it.
  Status StartDemo(const std::string& id, int64_t intervalMS, int64_t count);
  Status ConfigureDemo(const std::string& id, DemoFault fault);

  // SendDemo bound to a generation and a job (0, 0: the current connection, no job).
  Status sendDemo(Session& s, const std::string& command, uint64_t generation, uint64_t jobID);

 private:
  Manager& m_;
};

// Connecting a simulated-device session: a fresh monitor for the device (on the device's
// clock), and the timeout task that expires overdue requests every 20 ms while the connection
// lasts.
std::shared_ptr<DemoMonitor> NewDemoMonitor(const std::string& kind, const Transport& conn);
void StartDemoTimeouts(Manager& m, std::shared_ptr<Session> s, uint64_t generation,
                       CancelToken token);

}  // namespace tw::core
