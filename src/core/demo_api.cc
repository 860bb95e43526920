/*
 * Implements the demo operations over sessions that hold a simulated-device connection. Each
 * operation looks the session up, takes `s.mu` and gets its `DemoMonitor` by casting `s.demo`; no
 * monitor or a state other than "connected" means "not a connected demo". Commands take `s.write`
 * before `s.mu` and are written through `ManagerInternal::sendLockedOutcome`. `StartDemo` runs
 * `SampleLoop` in the session's job slot, tagged by `jobID`. `StartDemoTimeouts` runs a task that
 * calls `Expire` on the monitor every 20 ms of the monitor's clock, until the token is cancelled
 * or the connection is no longer current.
 */
#include "core/demo_api.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/session.h"
#include "core/sim_frame.h"

namespace tw::core {
namespace {

// Interval of the timeout task, measured on the monitor's clock.
constexpr auto kDemoTick = std::chrono::milliseconds(20);

// The session's monitor; mu held.
std::shared_ptr<DemoMonitor> MonitorOf(const Session& s) TW_REQUIRES(s.mu) {
  // Null when `demo` is empty or holds another monitor type.
  return std::dynamic_pointer_cast<DemoMonitor>(s.demo);
}

bool ValidFaultMode(const std::string& m) {
  return m == "none" || m == "crc" || m == "delay" || m == "spike" || m == "drop";
}

bool SupportedAtCommand(const std::string& c) {
  if (c == "AT" || c == "AT+VERSION?" || c == "AT+TEMP?") return true;
  // The 8-character prefix "AT+RATE=" must match exactly, and the remainder must pass
  // `IsRateValue`; "AT+RATE" alone fails the comparison.
  return c.compare(0, 8, "AT+RATE=") == 0 && IsRateValue(std::string_view(c).substr(8));
}

void SampleLoop(Manager& m, std::shared_ptr<Session> s, std::string command, int64_t intervalMS,
                int64_t count, uint64_t jobID, uint64_t generation, CancelToken token) {
  Demos demos(m);
  // With count 0 the loop runs until cancelled or a send fails. Every send but the first is
  // preceded by a pause: count 3 gives send, pause, send, pause, send.
  for (int64_t i = 0; count == 0 || i < count; i++) {
    if (i > 0 && !Pause(token, intervalMS)) break;
    if (token.Cancelled()) break;
    Status st = demos.sendDemo(*s, command, generation, jobID);
    if (!st.ok()) {
      tw::MutexLock lk(s->mu);
      // The error is recorded only if this job still owns the slot.
      if (s->jobID == jobID) s->error = st.message();
      break;
    }
  }
  tw::MutexLock lk(s->mu);
  // The slot is cleared only if no newer job has replaced this one.
  if (s->jobID == jobID) {
    s->jobRunning = false;
    s->jobCancel = nullptr;
  }
}

}  // namespace

std::vector<DemoProfile> Demos::DemoProfiles() {
  return {
      {"sim-at",
       "AT 温度设备",
       "本地确定性 AT 设备，真实字节链路，无需硬件",
       "AT commands end with CRLF. Responses: +SEQ:<request counter> CRLF [data CRLF] OK|ERROR "
       "CRLF. AT / AT+VERSION? / AT+TEMP? / AT+RATE=1..100. Deadline 400ms. CRC fault applies "
       "only to binary profile.",
       {
           {"ping", "握手", "AT", "返回 OK"},
           {"version", "固件版本", "AT+VERSION?", "返回 Quennet/1.0"},
           {"temp", "读取温度", "AT+TEMP?", "确定性摄氏温度"},
           {"rate", "配置采样率", "AT+RATE=10", "设备参数示例；采样轮询由主机间隔决定"},
       }},
      {"sim-binary",
       "二进制温度设备",
       "A5 5A 帧头、自动序号、Modbus CRC16",
       "Frame A5 5A SEQ CMD LEN PAYLOAD CRClo CRChi. CRC16 Modbus covers header through "
       "payload. TEMP request CMD=01 LEN=00; response CMD=81 LEN=02 signed int16 LE temperature "
       "x10. Auto sequence wraps 255→0 after successful writes. Deadline 400ms.",
       {
           {"temp", "读取温度", "TEMP", "程序自动分配序号并计算 CRC16"},
       }},
  };
}

Result<std::string> Demos::CreateDemo(const std::string& profileID) {
  Config config;
  if (profileID == "sim-at") {
    config.Kind = "sim-at";
    config.Name = "AT 温度实验";
  } else if (profileID == "sim-binary") {
    config.Kind = "sim-binary";
    config.Name = "Binary 温度实验";
  } else {
    return Error("unknown demo profile");
  }
  auto id = m_.CreateSession(config);
  if (!id.ok()) return id.error();
  if (Status st = m_.Connect(*id); !st.ok()) {
    (void)m_.Remove(*id);
    return st.error();
  }
  return id;
}

Result<core::DemoState> Demos::DemoState(const std::string& id) {
  auto found = ManagerInternal::get(m_, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock lk(s.mu);
  auto mon = MonitorOf(s);
  if (!mon) return Error("session is not a connected protocol demo");
  return mon->state();
}

Status Demos::SendDemo(const std::string& id, const std::string& command) {
  auto found = ManagerInternal::get(m_, id);
  if (!found.ok()) return found.error();
  // Generation 0 and job 0 bind the send to whatever connection is current, with no job.
  return sendDemo(**found, command, 0, 0);
}

Status Demos::sendDemo(Session& s, const std::string& command, uint64_t generation,
                       uint64_t jobID) {
  // `write` is taken before `mu`, in the same order as in `ConfigureDemo`.
  tw::MutexLock w(s.write);
  std::string bytes;
  {
    tw::MutexLock lk(s.mu);
    auto mon = MonitorOf(s);
    if (!mon || s.state != "connected") return Error("not a connected demo");
    if (mon->kind() == "sim-binary") {
      if (command != "TEMP") return Error("binary command must be TEMP");
      // The monitor advances NextSequence when it sees the request in the TX record.
      const uint8_t seq = mon->state().NextSequence;
      // A sequence number still awaiting its reply is not reused; the caller must wait for a reply
      // or a timeout.
      if (mon->Pending(seq)) return Error("sequence still pending; wait before reusing");
      // Command 0x01 with an empty payload; `BuildBinaryFrame` adds the header and CRC.
      bytes = BuildBinaryFrame(seq, 0x01, {});
    } else {
      if (!SupportedAtCommand(command)) return Error("unsupported AT command");
      bytes = command + "\r\n";
    }
  }
  // The write happens after `mu` is released, while `write` is still held.
  return ManagerInternal::sendLockedOutcome(m_, s, bytes, generation, jobID, "").status;
}

Status Demos::StartDemo(const std::string& id, int64_t intervalMS, int64_t count) {
  // For example, an interval of 40 ms is rejected; count 0 means sample until stopped.
  if (intervalMS < 50 || intervalMS > 60000 || count < 0 || count > 100000)
    return Error("interval must be 50..60000ms; count 0..100000");
  auto found = ManagerInternal::get(m_, id);
  if (!found.ok()) return found.error();
  std::shared_ptr<Session> s = *found;
  std::string command;
  CancelSource src;
  uint64_t jobID, generation;
  {
    tw::MutexLock lk(s->mu);
    auto mon = MonitorOf(*s);
    if (!mon || s->state != "connected") return Error("not a connected demo");
    // A sampling job and a protocol loop exclude each other.
    if (s->jobRunning || s->loopActiveLocked()) return Error("job already running");
    command = mon->kind() == "sim-at" ? "AT+TEMP?" : "TEMP";
    src = WithCancel(CancelToken::Background());
    s->jobCancel = src.cancel;
    // The new job id makes any earlier `SampleLoop` leave the slot and the error alone.
    jobID = ++s->jobID;
    s->jobRunning = true;
    // The generation captured here ties every sample to this connection.
    generation = s->generation;
  }
  Manager* m = &m_;
  ManagerInternal::spawn(m_,
                         [m, s, command, intervalMS, count, jobID, generation, token = src.token] {
                           SampleLoop(*m, s, command, intervalMS, count, jobID, generation, token);
                         });
  return {};
}

Status Demos::ConfigureDemo(const std::string& id, DemoFault fault) {
  auto found = ManagerInternal::get(m_, id);
  if (!found.ok()) return found.error();
  // An empty mode is treated as "none".
  if (fault.Mode.empty()) fault.Mode = "none";
  if (!ValidFaultMode(fault.Mode)) return Error("invalid fault mode");
  if (fault.Every < 1 || fault.Every > 100000) return Error("fault frequency must be 1..100000");
  Session& s = **found;
  // `write` keeps the change from landing in the middle of a write.
  tw::MutexLock w(s.write);
  tw::MutexLock lk(s.mu);
  auto mon = MonitorOf(s);
  if (!mon || s.state != "connected") return Error("not a connected demo");
  if (fault.Mode == "crc" && mon->kind() == "sim-at")
    return Error("CRC corruption requires binary profile");
  mon->SetFault(fault);
  // The fault goes to the monitor and, when the connection is a `SimDevice`, to the device as
  // well.
  if (auto* dev = dynamic_cast<SimDevice*>(s.conn.get())) dev->SetFault(fault);
  return {};
}

std::shared_ptr<DemoMonitor> NewDemoMonitor(const std::string& kind, const Transport& conn) {
  const auto* dev = dynamic_cast<const SimDevice*>(&conn);
  // Without a `SimDevice`, the monitor uses the system clock.
  return std::make_shared<DemoMonitor>(kind, dev ? dev->clock() : SystemDemoClock());
}

void StartDemoTimeouts(Manager& m, std::shared_ptr<Session> s, uint64_t generation,
                       CancelToken token) {
  std::shared_ptr<DemoClock> clock;
  {
    tw::MutexLock lk(s->mu);
    auto mon = MonitorOf(*s);
    if (!mon || s->generation != generation) return;
    clock = mon->clock();
  }
  ManagerInternal::spawn(m, [s, generation, token, clock] {
    struct Wake {
      std::mutex mu;
      std::condition_variable cv;
    };
    auto wake = std::make_shared<Wake>();
    // Cancellation wakes the wait below at once instead of after the tick.
    uint64_t callback = token.OnCancel([wake] {
      std::lock_guard<std::mutex> lk(wake->mu);
      wake->cv.notify_all();
    });
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(wake->mu);
        // The loop guards against early wakeups: it waits until the clock reaches `next` or the
        // token is cancelled.
        const Clock::time_point next = clock->Now() + kDemoTick;
        while (!token.Cancelled() && clock->Now() < next) clock->WaitUntil(lk, wake->cv, next);
      }
      if (token.Cancelled()) break;
      tw::MutexLock lk(s->mu);
      // A connection that failed or was replaced never becomes current again; its token is
      // cancelled by the next Connect or Disconnect, so the task can end now.
      auto mon = MonitorOf(*s);
      if (s->generation != generation || s->state != "connected" || !mon) break;
      // Overdue requests are expired against the current clock time.
      mon->Expire(clock->Now());
    }
    // The cancel callback is removed only when registration returned a non-zero id.
    if (callback != 0) token.RemoveCallback(callback);
  });
}

}  // namespace tw::core
