// The manager's entry points for the other parts of the session core (the demo operations, the
// protocol observer, commands and loops) and for core's own tests and benchmarks. The shells
// use manager.h only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "core/manager.h"
#include "core/session.h"

namespace tw::core {

class ManagerInternal {
 public:
  // The session with this ID, or "session not found".
  static Result<std::shared_ptr<Session>> get(Manager& m, const std::string& id);
  // The single write path; `write` must be held. generation 0 = current, jobID 0 = not a job,
  // an empty instanceID = a raw send.
  static SendOutcome sendLockedOutcome(Manager& m, Session& s, std::string_view bytes,
                                       uint64_t generation, uint64_t jobID,
                                       const std::string& instanceID) TW_REQUIRES(s.write);
  // Takes `write` and performs one raw send.
  static Status send(Manager& m, Session& s, std::string_view bytes, uint64_t generation,
                     uint64_t jobID) TW_EXCLUDES(s.write);
  // Starts a background thread that is joined when the manager is destroyed.
  static void spawn(Manager& m, std::function<void()> fn);
};

}  // namespace tw::core
