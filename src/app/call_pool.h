// The threads that run bound-method calls for a shell (the browser bridge and the window),
// arranged so that a device that stops taking data can never stop the user's way out.
//
// Lanes, decided from the method name and the first argument alone:
//  - Prompt calls (IsPromptMethod: Snapshot, SnapshotAfter, SnapshotSince, Disconnect,
//    RemoveSession, StopJob and the other calls that never wait on a device) run on a lane of
//    their own: at most `prompt_threads` at once, the rest wait in order. Never refused.
//  - Device calls: any other call that names a session (SessionKey: the first argument is the
//    session ID, or a record with "sessionID"). At most `per_session` of them may run or wait
//    on one session at once; more are refused at once with BusyText(id), so a stuck writer
//    holds at most that many threads and every other session keeps its own.
//  - General calls (no session: CreateSession, Ports, the protocol library...): at most
//    `general_threads` at once, the rest wait in order.
// Threads start when a call needs one and end after `idle_exit` without work.
#pragma once

#include <boost/json/array.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "base/cancel.h"

namespace tw::app {

struct CallPoolOptions {
  // Prompt calls are short but some (a snapshot of a large log) are CPU-bound: more threads than
  // this only share the same cores, and a burst of them would hold more memory at once.
  size_t prompt_threads = 4;
  size_t general_threads = 32;
  size_t per_session = 8;
  // Calls waiting for a prompt or general thread beyond this are refused with QueueFullText.
  size_t max_waiting = 1024;
  std::chrono::milliseconds idle_exit{10000};
};

class CallPool {
 public:
  // Called exactly once per Submit with the call's result: on a pool thread when the call
  // ran; with an error result when it was refused (on the submitting thread, before Submit
  // returns), withdrawn before it started (WithdrawnText) or dropped by Shutdown
  // (ShutdownText). Exceptions from the dispatcher become "internal error: <what>".
  using Reply = std::function<void(CallResult)>;

  explicit CallPool(Dispatcher& dispatcher, CallPoolOptions options = {});
  ~CallPool();  // Shutdown()

  // Never blocks. When `withdrawn` fires before the call starts (its client went away), the
  // dispatcher never sees the call.
  void Submit(std::string method, boost::json::array args, Reply reply,
              CancelToken withdrawn = CancelToken());

  // Refuses new calls, drops waiting ones, and returns once running calls have finished and
  // every thread has ended. Idempotent.
  void Shutdown();

  // Running or waiting calls, all lanes (tests, diagnostics).
  size_t InFlight() const;

  static bool IsPromptMethod(std::string_view method);
  // The session a device call is for; empty for prompt and general calls.
  static std::string SessionKey(std::string_view method, const boost::json::array& args);
  static std::string BusyText(std::string_view session, size_t limit);
  static constexpr std::string_view kQueueFullText = "too many calls waiting; try again";
  static constexpr std::string_view kWithdrawnText = "call withdrawn: its client went away";
  static constexpr std::string_view kShutdownText = "shutting down";

 private:
  enum class Lane { kPrompt, kSession, kGeneral };
  struct Task {
    std::string method;
    boost::json::array args;
    Reply reply;
    CancelToken withdrawn;
    Lane lane = Lane::kGeneral;
    std::string session;
  };

  void Admit(Task task);  // mu_ held: into ready_, spawning a thread when none is idle
  void Finished(const Task& task);
  void Work(uint64_t id);
  void JoinExited();  // mu_ held on entry and exit

  Dispatcher& dispatcher_;
  const CallPoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> ready_;  // admitted, waiting for a thread
  std::deque<Task> prompt_waiting_, general_waiting_;
  size_t prompt_admitted_ = 0, general_admitted_ = 0, session_admitted_ = 0;
  std::map<std::string, size_t, std::less<>> per_session_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> exited_;
  uint64_t next_thread_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace tw::app
