/*
 * Simulates a device behind a transport. Write appends bytes to a shared buffer and cuts complete
 * AT lines or binary request frames out of it. For each one, prepare builds a response with a due
 * time. AfterWrite moves these into a map ordered by due time, and a worker thread started by the
 * constructor waits on the clock and hands each due response to the receive callback, whole or in
 * pieces. All mutable state lives in Shared under its mutex, and Close and the destructor empty
 * both queues and wake the worker so it returns.
 */
#include "core/sim_device.h"

#include <utility>

#include "core/sim_frame.h"

namespace tw::core {
namespace {

// 230 + (n mod 21) tenths of a degree: 23.1, 23.2, ..., 25.0, 23.0, 23.1, ...
int16_t Temperature(uint64_t n, bool spike) {
  // The spike value 950 is written as 95.0, far outside the 23.0 to 25.0 cycle; in binary replies
  // it becomes the bytes B6 03.
  return spike ? 950 : static_cast<int16_t>(230 + n % 21);
}

// The temperature in tenths written with one decimal, as %.1f writes the degrees.
std::string Tenths(int t) {
  std::string s = t < 0 ? "-" : "";
  // Working on the magnitude keeps / and % non-negative: -5 gives "-0.5" and 231 gives "23.1".
  int a = t < 0 ? -t : t;
  return s + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

bool ValidMode(const std::string& m) {
  return m == "none" || m == "crc" || m == "delay" || m == "spike" || m == "drop";
}

}  // namespace

SimDevice::SimDevice(std::string kind, CancelToken token, RxCallback rx,
                     std::shared_ptr<DemoClock> clock)
    : kind_(std::move(kind)),
      token_(std::move(token)),
      rx_(std::move(rx)),
      clock_(std::move(clock)),
      sh_(std::make_shared<Shared>()) {
  // A cancelled connection ends waiting deliveries at once.
  std::weak_ptr<Shared> weak = sh_;
  // Only a weak pointer is captured, so a call after the device is gone does nothing; notifying
  // under the mutex keeps the wake-up from landing between the worker's cancel check and its wait.
  cancelCallback_ = token_.OnCancel([weak] {
    if (auto sh = weak.lock()) {
      std::lock_guard<std::mutex> lk(sh->mu);
      sh->cv.notify_all();
    }
  });
  worker_ = std::thread([this] { deliverLoop(); });
}

SimDevice::~SimDevice() {
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    sh_->closed = true;
    sh_->queued.clear();
    sh_->scheduled.clear();
    sh_->cv.notify_all();
  }
  if (cancelCallback_ != 0) token_.RemoveCallback(cancelCallback_);
  // The last owner could in principle be the delivery thread itself (through the receive
  // callback); it must not join itself.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

WriteOutcome SimDevice::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(sh_->mu);
  if (sh_->closed) return {0, Error("simulator closed")};
  sh_->buf.append(bytes);
  // The limit covers the buffered unconsumed bytes plus this write, and going over it also drops
  // any partial request already buffered.
  if (sh_->buf.size() > kSimBufferLimit) {
    sh_->buf.clear();
    return {0, Error("simulator request buffer exceeded 4096 bytes")};
  }
  const Clock::time_point now = clock_->Now();
  if (kind_ == "sim-at") {
    TakeLines(sh_->buf, [&](std::string_view line) {
      if (!line.empty()) prepare(line, 0, now);
    });
  } else {
    TakeBinaryFrames(sh_->buf, [&](const BinaryFrame& f) {
      // Only an intact frame with command 0x01 and no payload counts as a request, and its
      // sequence byte is echoed in the reply; any other complete frame is consumed and ignored.
      if (f.crcValid() && f.cmd() == 0x01 && f.len() == 0) prepare({}, f.seq(), now);
    });
  }
  return {static_cast<int64_t>(bytes.size()), {}};
}

void SimDevice::prepare(std::string_view request, uint8_t seq, Clock::time_point now) {
  Shared& sh = *sh_;
  // Every accepted request takes a number, faulted ones included, so with Every 3 the faults hit
  // requests 3, 6, 9 and so on.
  const uint64_t n = ++sh.counter;
  const DemoFault& fault = sh.fault;
  const bool hit =
      fault.Mode != "none" && fault.Every > 0 && n % static_cast<uint64_t>(fault.Every) == 0;
  const std::string_view mode = hit ? std::string_view(fault.Mode) : std::string_view();
  if (mode == "drop") return;

  Response r;
  const int16_t temp = Temperature(n, mode == "spike");
  if (kind_ == "sim-at") {
    std::string data;
    std::string status = "OK";
    if (request == "AT") {
    } else if (request == "AT+VERSION?") {
      data = "+VERSION:Quennet/1.0\r\n";
    } else if (request == "AT+TEMP?") {
      data = "+TEMP:" + Tenths(temp) + "\r\n";
    } else if (request.substr(0, 8) == "AT+RATE=" && IsRateValue(request.substr(8))) {
      data = "+RATE:" + std::string(request.substr(8)) + "\r\n";
    } else {
      status = "ERROR";
    }
    // Request 4 sent as AT+TEMP? gives "+SEQ:4\r\n+TEMP:23.4\r\nOK\r\n"; ERROR replies carry the
    // number too.
    r.data = "+SEQ:" + std::to_string(n) + "\r\n" + data + status + "\r\n";
  } else {
    // The value is sent low byte first, so 231 becomes E7 00.
    const auto t = static_cast<uint16_t>(temp);
    char payload[2] = {static_cast<char>(t & 0xFF), static_cast<char>(t >> 8)};
    r.data = BuildBinaryFrame(seq, 0x81, std::string_view(payload, 2));
    // Flipping a bit of the CRC high byte makes crcValid fail on the reply while its header and
    // length stay intact.
    if (mode == "crc") r.data.back() = static_cast<char>(r.data.back() ^ 0x80);
  }
  r.due = now + (mode == "delay" ? kSimFaultDelay : kSimReplyDelay);
  r.split = fault.Split;
  // Responses wait here until AfterWrite, so no reply can be delivered ahead of its own write.
  sh.queued.push_back(std::move(r));
}

void SimDevice::AfterWrite() {
  std::lock_guard<std::mutex> lk(sh_->mu);
  if (sh_->queued.empty()) return;
  for (auto& r : sh_->queued) {
    auto due = r.due;
    // The scheduling counter keeps equal due times from colliding in the map and preserves the
    // order in which they were scheduled.
    sh_->scheduled.emplace(std::make_pair(due, ++sh_->scheduledSeq), std::move(r));
  }
  sh_->queued.clear();
  sh_->cv.notify_all();
}

Status SimDevice::Close() {
  std::lock_guard<std::mutex> lk(sh_->mu);
  sh_->closed = true;
  sh_->queued.clear();
  sh_->scheduled.clear();
  sh_->cv.notify_all();
  return {};
}

void SimDevice::SetFault(const DemoFault& fault) {
  std::lock_guard<std::mutex> lk(sh_->mu);
  sh_->fault = fault;
  if (!ValidMode(sh_->fault.Mode)) sh_->fault.Mode = "none";
}

uint64_t SimDevice::counter() {
  std::lock_guard<std::mutex> lk(sh_->mu);
  return sh_->counter;
}

// One delivery thread per device hands out the scheduled responses in order of their due
// time, so a delayed response is overtaken by later ones and two responses never interleave.
void SimDevice::deliverLoop() {
  Shared& sh = *sh_;
  std::unique_lock<std::mutex> lk(sh.mu);
  for (;;) {
    // This is checked on each wake-up, so Close, destruction or cancellation ends the loop and
    // leaves the remaining responses undelivered.
    if (sh.closed || token_.Cancelled()) return;
    if (sh.scheduled.empty()) {
      clock_->WaitUntil(lk, sh.cv, Clock::time_point::max());
      continue;
    }
    auto first = sh.scheduled.begin();
    if (clock_->Now() < first->first.first) {
      clock_->WaitUntil(lk, sh.cv, first->first.first);
      continue;
    }
    Response r = std::move(first->second);
    sh.scheduled.erase(first);
    // The mutex is released while the callback runs, so writes and Close are not held up by a slow
    // receiver.
    lk.unlock();
    deliver(r);
    lk.lock();
  }
}

void SimDevice::deliver(const Response& r) {
  if (token_.Cancelled()) return;
  if (!r.split) {
    rx_(r.data);
    return;
  }
  // Pieces of 1, 2, 1, 2, ... bytes: the piece at offset b is b mod 3 + 1 long.
  for (size_t b = 0; b < r.data.size();) {
    if (token_.Cancelled()) return;
    // For example, a 7-byte frame goes out as pieces of 1, 2, 1, 2 and 1 bytes.
    size_t n = std::min(b % 3 + 1, r.data.size() - b);
    rx_(std::string_view(r.data).substr(b, n));
    b += n;
  }
}

Result<std::unique_ptr<Transport>> OpenSimulated(const std::string& kind, const CancelToken& token,
                                                 RxCallback rx, std::shared_ptr<DemoClock> clock) {
  if (kind != "sim-at" && kind != "sim-binary") return Error("unsupported connection kind");
  return std::unique_ptr<Transport>(
      std::make_unique<SimDevice>(kind, token, std::move(rx), std::move(clock)));
}

}  // namespace tw::core
