/*
 * Runs dispatcher calls on worker threads, split into three lanes. A call's lane comes from its
 * method name and its first argument. Prompt calls and general calls each have a capped number of
 * running slots plus a bounded waiting queue. Session calls are capped per session and have no
 * queue, so an excess call is refused at once. Submit admits, queues or refuses a call under
 * `mu_`. Admit puts the call on `ready_` and starts or wakes a worker. Work runs the call outside
 * the lock, then calls Finished, which passes the freed slot to the next waiting call. Shutdown
 * answers every queued call and joins every thread.
 */
#include "app/call_pool.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace tw::app {
namespace {

// Calls that take at most a session's `mu` (or `lifecycle`, which is never held across a
// wait on a device) and never its `write`: the user's view and the user's way out. Sorted.
constexpr std::array<std::string_view, 28> kPromptMethods = {
    "AIModels",
    "ApplyAIDraft",
    "AskAI",
    "AskZolvaAI",
    "BindZolva",
    "CancelAI",
    "Clear",
    "ConnectionStorageError",
    "DeleteLogRecords",
    "DemoProfiles",
    "DemoState",
    "Disconnect",
    "ProtocolLoopState",
    "ProtocolState",
    "RemoveSession",
    "ResetCounters",
    "SetLocale",
    "Snapshot",
    "SnapshotAfter",
    "SnapshotSince",
    "StartZolvaPlan",
    "StopJob",
    "StopProtocolLoop",
    "StopZolvaPlan",
    "ValidateAIDraft",
    "ValidateZolvaPlan",
    "ZolvaReference",
    "ZolvaState",
};

// Calls whose first argument is a text that is not a session ID.
constexpr std::array<std::string_view, 13> kNotSessionMethods = {
    "CreateDemo",
    "DeleteProtocolCandidate",
    "DeletedProtocolCandidates",
    "DiscoverBLE",
    "ImportProtocolCandidate",
    "ImportSequenceText",
    "InspectDeletedProtocolCandidate",
    "InspectProtocolCandidate",
    "ProtocolCandidates",
    "RestoreProtocolCandidate",
    "RevalidateProtocolCandidate",
    "ScanBLE",
    "UpdateMCPSettings",
};

// Contains uses binary_search, so an unsorted entry would make lookups miss; these asserts stop
// the build instead.
static_assert(std::is_sorted(kPromptMethods.begin(), kPromptMethods.end()));
static_assert(std::is_sorted(kNotSessionMethods.begin(), kNotSessionMethods.end()));

template <size_t N>
bool Contains(const std::array<std::string_view, N>& sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

CallResult Failed(std::string_view text) {
  CallResult r;
  r.ok = false;
  r.json.clear();
  r.error = std::string(text);
  return r;
}

}  // namespace

bool CallPool::IsPromptMethod(std::string_view method) { return Contains(kPromptMethods, method); }

// Examples: Send with ["s1", {...}] gives "s1"; PreviewProtocolCommand with [{"sessionID":"s1"}]
// gives "s1"; ScanBLE, any prompt method, or no arguments give "", which sends the call to the
// general lane.
std::string CallPool::SessionKey(std::string_view method, const boost::json::array& args) {
  if (IsPromptMethod(method) || Contains(kNotSessionMethods, method) || args.empty()) return {};
  const boost::json::value& first = args[0];
  if (const boost::json::string* id = first.if_string()) return std::string(*id);
  if (const boost::json::object* record = first.if_object()) {
    if (const boost::json::value* id = record->if_contains("sessionID"))
      if (const boost::json::string* s = id->if_string()) return std::string(*s);
  }
  return {};
}

std::string CallPool::BusyText(std::string_view session, size_t limit) {
  return "session " + std::string(session) + " already has " + std::to_string(limit) +
         " calls waiting for its device; wait for them or disconnect the session";
}

CallPool::CallPool(Dispatcher& dispatcher, CallPoolOptions options)
    : dispatcher_(dispatcher), options_(options) {}

CallPool::~CallPool() { Shutdown(); }

// Threads that ended while idle are collected under the lock but joined only after it is released,
// because joining while holding `mu_` would wait on threads that may need the lock. A refusal is
// likewise answered after the lock is released, so a reply callback never runs under `mu_`.
void CallPool::Submit(std::string method, boost::json::array args, Reply reply,
                      CancelToken withdrawn) {
  Task task;
  task.session = SessionKey(method, args);
  task.lane = IsPromptMethod(method)  ? Lane::kPrompt
              : !task.session.empty() ? Lane::kSession
                                      : Lane::kGeneral;
  task.method = std::move(method);
  task.args = std::move(args);
  task.reply = std::move(reply);
  task.withdrawn = std::move(withdrawn);

  std::string refusal;
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : exited_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      exited.push_back(std::move(it->second));
      threads_.erase(it);
    }
    exited_.clear();
    if (stop_) {
      refusal = kShutdownText;
    } else if (task.lane == Lane::kPrompt) {
      // A configured count of 0 still allows one running call; for example, prompt_threads 0 with
      // max_waiting 4 runs one call, queues four and refuses the sixth.
      if (prompt_admitted_ < std::max<size_t>(1, options_.prompt_threads)) {
        ++prompt_admitted_;
        Admit(std::move(task));
      } else if (prompt_waiting_.size() < options_.max_waiting) {
        prompt_waiting_.push_back(std::move(task));
      } else {
        refusal = kQueueFullText;
      }
    } else if (task.lane == Lane::kSession) {
      // The map entry is created at zero on first use and removed again by Finished when its count
      // returns to zero.
      size_t& n = per_session_[task.session];
      if (n < std::max<size_t>(1, options_.per_session)) {
        ++n;
        ++session_admitted_;
        Admit(std::move(task));
      } else {
        refusal = BusyText(task.session, options_.per_session);
      }
    } else {
      if (general_admitted_ < std::max<size_t>(1, options_.general_threads)) {
        ++general_admitted_;
        Admit(std::move(task));
      } else if (general_waiting_.size() < options_.max_waiting) {
        general_waiting_.push_back(std::move(task));
      } else {
        refusal = kQueueFullText;
      }
    }
  }
  for (std::thread& t : exited) t.join();
  if (!refusal.empty()) task.reply(Failed(refusal));
}

// Must be called with `mu_` held. A new thread is started only when there are fewer idle workers
// than ready calls; otherwise one idle worker is woken.
void CallPool::Admit(Task task) {
  ready_.push_back(std::move(task));
  if (idle_ < ready_.size()) {
    uint64_t id = ++next_thread_;
    threads_.emplace(id, std::thread([this, id] { Work(id); }));
  } else {
    cv_.notify_one();
  }
}

// A lane's slot is free again: the next waiting call of that lane takes it.
void CallPool::Finished(const Task& task) {
  switch (task.lane) {
    case Lane::kPrompt:
      if (!prompt_waiting_.empty() && !stop_) {
        Task next = std::move(prompt_waiting_.front());
        prompt_waiting_.pop_front();
        Admit(std::move(next));
      } else {
        --prompt_admitted_;
      }
      break;
    case Lane::kGeneral:
      if (!general_waiting_.empty() && !stop_) {
        Task next = std::move(general_waiting_.front());
        general_waiting_.pop_front();
        Admit(std::move(next));
      } else {
        --general_admitted_;
      }
      break;
    case Lane::kSession: {
      --session_admitted_;
      auto it = per_session_.find(task.session);
      if (it != per_session_.end() && --it->second == 0) per_session_.erase(it);
      break;
    }
  }
}

// The wait wakes on stop_, on new work, or after idle_exit with nothing ready. If stop_ is set
// while work remains ready, the loop keeps taking calls.
void CallPool::Work(uint64_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait_for(lock, options_.idle_exit, [&] { return stop_ || !ready_.empty(); });
    --idle_;
    if (ready_.empty()) {
      // Ending after a quiet spell gives the thread's stack back; the next Submit joins it
      // (Shutdown joins every thread).
      if (!stop_) exited_.push_back(id);
      return;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();

    CallResult result;
    // A call withdrawn before it starts is answered without reaching the dispatcher; one withdrawn
    // while it runs still completes.
    if (task.withdrawn.Cancelled()) {
      result = Failed(kWithdrawnText);
    } else {
      try {
        result = dispatcher_.Call(task.method, task.args);
      } catch (const std::exception& e) {
        result = Failed(std::string("internal error: ") + e.what());
      } catch (...) {
        result = Failed("internal error");
      }
    }
    // The arguments and the reply callback are released before the lock is taken again, so their
    // destructors never run under `mu_`.
    task.args = boost::json::array();
    task.reply(std::move(result));
    task.reply = nullptr;

    lock.lock();
    Finished(task);
  }
}

// Calls already taken by workers finish normally. Calls that were queued, or ready but not yet
// taken, get the shutdown text. Those replies run after the lock is released, and before the
// threads are joined.
void CallPool::Shutdown() {
  std::deque<Task> dropped;
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    for (auto* q : {&prompt_waiting_, &general_waiting_, &ready_}) {
      for (Task& t : *q) dropped.push_back(std::move(t));
      q->clear();
    }
    threads.swap(threads_);
    exited_.clear();
  }
  cv_.notify_all();
  for (Task& t : dropped) t.reply(Failed(kShutdownText));
  dropped.clear();
  for (auto& [id, t] : threads) t.join();
}

// Counts calls that are running or ready plus those waiting; refused calls are not included.
size_t CallPool::InFlight() const {
  std::lock_guard lock(mu_);
  return prompt_admitted_ + general_admitted_ + session_admitted_ + prompt_waiting_.size() +
         general_waiting_.size();
}

}  // namespace tw::app
