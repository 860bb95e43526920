// The single write path, single sends and scripted jobs.
#include "core/send.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/gbk.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/passive_observer.h"
#include "core/protocol_loop.h"
#include "core/session.h"

namespace tw::core {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F; only the format and
// encoding names go through here.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Removes Unicode white space, so text pasted from documents decodes as typed.
std::string StripSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII bytes take a fast path with no UTF-8 decoding.
    if (c < 0x80) {
      if (!IsUnicodeSpace(c)) out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    Utf8Char ch = DecodeUtf8Char(text.substr(i));
    uint32_t cp = ch.code_point;
    // Invalid sequences are copied through unchanged rather than dropped, so a later decoder still
    // sees them and rejects them.
    if (!(ch.valid && IsUnicodeSpace(cp))) out.append(text.substr(i, ch.size));
    i += ch.size;
  }
  return out;
}

}  // namespace

// The size limit is checked on the input text, before hex decoding or GBK encoding changes its
// length. Example: Text "41 42", Format "HEX", LineEnding "crlf" gives the four bytes "AB\r\n".
Result<std::string> Encode(const SendRequest& req) {
  if (req.Text.size() > kMaxSendText) return Error("send exceeds 1 MiB");
  std::string format = Lower(req.Format);
  std::string out;
  if (format == "hex") {
    // White space is stripped before decoding, so "0a 0B\n" decodes as "0a0B".
    auto bytes = HexDecode(StripSpace(req.Text));
    if (!bytes.ok()) return bytes.error();
    out = std::move(*bytes);
  } else if (format.empty() || format == "text") {
    std::string enc = Lower(req.Encoding);
    if (enc.empty() || enc == "utf8" || enc == "utf-8") {
      // UTF-8 is only validated; the bytes go out exactly as given.
      if (!ValidUtf8(req.Text)) return Error("invalid UTF-8");
      out = req.Text;
    } else if (enc == "ascii") {
      if (std::any_of(req.Text.begin(), req.Text.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return Error("non-ASCII character");
      out = req.Text;
    } else if (enc == "gbk") {
      auto bytes = GbkEncode(req.Text);
      if (!bytes.ok()) return bytes.error();
      out = std::move(*bytes);
    } else {
      return Error("unsupported encoding");
    }
  } else {
    return Error("unsupported format");
  }
  // Unlike format and encoding, the line ending must match exactly: "CRLF" is rejected. The ending
  // is appended after encoding, so with hex it follows the decoded bytes.
  const std::string& le = req.LineEnding;
  if (le.empty() || le == "none") {
  } else if (le == "cr") {
    out += '\r';
  } else if (le == "lf") {
    out += '\n';
  } else if (le == "crlf") {
    out += "\r\n";
  } else {
    return Error("unsupported line ending");
  }
  return out;
}

namespace {

// mu held: the further checks of a protocol command's write, before any byte is written.
Status protocolWriteChecksLocked(Session& s, uint64_t generation, uint64_t jobID,
                                 const std::string& instanceID) TW_REQUIRES(s.mu) {
  // jobID 0 is a single protocol command. If a job took the slot meanwhile, the command is refused
  // instead of being interleaved with the job's writes.
  if (jobID == 0 && s.jobRunning)
    return Error("send loop/sequence started before write; protocol command was not sent");
  const PassiveProtocol* obs = s.passive.get();
  // generation 0 means "whatever connection is current now".
  const uint64_t gen = generation == 0 ? s.generation : generation;
  if (!obs || !obs->enabled() || obs->instanceID != instanceID || obs->generation != gen ||
      !obs->stream->Observing())
    return Error("protocol instance changed before write; no bytes written");
  // Writes made by a protocol loop must also pass the loop's own validity check.
  if (jobID != 0) return validProtocolLoopLocked(s, s.protocolLoop.get());
  return {};
}

}  // namespace

// Checks the session and copies what the write needs under mu, writes with mu released, then takes
// mu again to record the result. An empty instanceID means a raw send. A nonzero generation or
// jobID pins the write to that connection or job.
SendOutcome ManagerInternal::sendLockedOutcome(Manager& m, Session& s, std::string_view bytes,
                                               uint64_t generation, uint64_t jobID,
                                               const std::string& instanceID) {
  SendOutcome out;
  std::shared_ptr<Transport> conn;
  uint64_t gen;
  std::shared_ptr<PassiveProtocol> passive;
  std::shared_ptr<ProtocolLoop> loop;
  {
    tw::MutexLock lk(s.mu);
    // Raw sends are refused while a protocol loop is active, so they cannot mix into its traffic.
    if (instanceID.empty() && s.loopActiveLocked()) {
      out.status = Error("stop protocol loop before raw/Sequence sending");
      return out;
    }
    if (s.config.Protocol == "zolva") {
      out.status = Error(
          "ZOLVA protocol owns sequence allocation; use protocol queries or unbind before raw "
          "sending");
      return out;
    }
    // A stale job (its jobID bumped by StopJob or a newer job) or a write pinned to an old
    // generation fails here, before any byte is written.
    if (s.removed || s.state != "connected" || !s.conn ||
        (generation != 0 && generation != s.generation) ||
        (jobID != 0 && (jobID != s.jobID || !s.jobRunning))) {
      out.status = Error("session is not connected");
      return out;
    }
    if (!instanceID.empty()) {
      if (Status st = protocolWriteChecksLocked(s, generation, jobID, instanceID); !st.ok()) {
        out.status = st;
        return out;
      }
      if (jobID != 0) {
        loop = s.protocolLoop;
        // inFlight is set under mu before the write and cleared under mu after it, on both success
        // and failure.
        loop->inFlight = true;
      }
    }
    passive = s.passive;
    // The observer is notified once before the write and once after it; only the second notice
    // says whether the write fully went out.
    if (passive) passive->enqueueWrite(true, s.log.sequence(), false);
    // The connection and generation are copied so the write goes to this connection even if the
    // session reconnects while mu is released.
    conn = s.conn;
    gen = s.generation;
  }

  // mu is released here, so a blocking write does not stall readers of the session state.
  WriteOutcome w = conn->Write(bytes);
  const int64_t len = static_cast<int64_t>(bytes.size());
  int64_t count = w.count;
  Status err = w.status;
  // A count outside [0, len] becomes an error and is clamped. Example: 12 reported for 10 bytes
  // records an error and the 10 bytes.
  if (count < 0 || count > len) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "transport returned invalid byte count %lld for %lld bytes",
                  static_cast<long long>(count), static_cast<long long>(len));
    err = Error(buf);
    count = std::clamp<int64_t>(count, 0, len);
  } else if (count < len && err.ok()) {
    err = Error("short write");
  }

  {
    tw::MutexLock lk(s.mu);
    if (loop) loop->inFlight = false;
    // If the connection changed during the write, nothing is logged and the caller is told through
    // generationChanged.
    if (s.generation == gen) {
      // Only the bytes actually written are logged as tx.
      if (count > 0) s.record("tx", bytes.substr(0, static_cast<size_t>(count)));
      if (!err.ok()) s.error = err.message();
      if (passive && s.passive == passive) {
        bool jobLive = jobID == 0 || (jobID == s.jobID && s.jobRunning);
        bool loopLive = !loop || !loop->ctx.Cancelled();
        // An empty write never counts as a success to the observer, and neither does a write whose
        // job or loop was stopped while it ran.
        passive->enqueueWrite(false, s.log.sequence(),
                              err.ok() && count == len && count > 0 && jobLive && loopLive);
      }
    } else {
      out.generationChanged = true;
    }
  }
  // AfterWrite runs only after a fully successful write, and with mu released.
  if (err.ok() && conn->HasAfterWrite()) conn->AfterWrite();
  out.written = count;
  out.attempted = true;
  out.status = err;
  return out;
}

Status ManagerInternal::send(Manager& m, Session& s, std::string_view bytes, uint64_t generation,
                             uint64_t jobID) {
  // Holding `write` for the whole call keeps single sends and job steps from interleaving on the
  // wire; it is taken before mu, as the lock order requires.
  tw::MutexLock w(s.write);
  return sendLockedOutcome(m, s, bytes, generation, jobID, "").status;
}

Status Manager::Send(const std::string& id, const SendRequest& request) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  auto bytes = Encode(request);
  if (!bytes.ok()) return bytes.error();
  // Zero generation and zero jobID: any current connection, and no job.
  return ManagerInternal::send(*this, **found, *bytes, 0, 0);
}

Status Manager::StartJob(const std::string& id, const Job& job) {
  // Every instruction is validated and encoded before the session is touched, so one bad
  // instruction rejects the whole job and nothing is sent.
  if (job.Instructions.empty() || job.Repeat < 0 || job.IntervalMS < 0) return Error("invalid job");
  std::vector<std::string> encoded;
  encoded.reserve(job.Instructions.size());
  for (const auto& ins : job.Instructions) {
    if (ins.DelayMS < 0) return Error("negative delay");
    auto bytes = Encode(ins);
    if (!bytes.ok()) return bytes.error();
    encoded.push_back(std::move(*bytes));
  }
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  std::shared_ptr<Session> s = *found;
  CancelSource src;
  uint64_t jobID, generation;
  {
    tw::MutexLock lk(s->mu);
    if (s->config.Protocol == "zolva")
      return Error(
          "ZOLVA protocol owns sequence allocation; use protocol queries or unbind before "
          "scripted sending");
    if (s->state != "connected") return Error("session is not connected");
    // Jobs and protocol loops share one slot; either one blocks a new job.
    if (s->jobRunning || s->loopActiveLocked()) return Error("job already running");
    src = WithCancel(CancelToken::Background());
    s->jobCancel = src.cancel;
    // The incremented jobID identifies this run, so sends and cleanups of an earlier run no longer
    // match it.
    jobID = ++s->jobID;
    s->jobRunning = true;
    generation = s->generation;
  }
  // The lambda holds the Session by shared_ptr, so the session outlives the job thread even after
  // removal.
  ManagerInternal::spawn(
      *this, [this, s, job, encoded = std::move(encoded), jobID, generation, token = src.token] {
        jobLoop(s, job, encoded, jobID, generation, token);
      });
  return {};
}

void Manager::jobLoop(std::shared_ptr<Session> s, Job job, std::vector<std::string> bytes,
                      uint64_t jobID, uint64_t generation, CancelToken token) {
  // Repeat 0 runs until the job is cancelled or a send fails.
  for (int64_t round = 0; job.Repeat == 0 || round < job.Repeat; round++) {
    bool ended = false;
    for (size_t i = 0; i < bytes.size() && !ended; i++) {
      // Each instruction waits its own delay before it is sent, the first one included; a Pause
      // that returns false ends the job.
      if (!Pause(token, job.Instructions[i].DelayMS)) {
        ended = true;
        break;
      }
      Status st = ManagerInternal::send(*this, *s, bytes[i], generation, jobID);
      if (!st.ok()) {
        tw::MutexLock lk(s->mu);
        // The error is recorded only if this job still owns the slot.
        if (s->jobID == jobID) s->error = st.message();
        ended = true;
      }
    }
    if (ended) break;
    // An interval of 0 still pauses 1 ms, so a job with Repeat 0 keeps checking the token between
    // rounds.
    if (!Pause(token, job.IntervalMS == 0 ? 1 : job.IntervalMS)) break;
  }
  tw::MutexLock lk(s->mu);
  // The slot is freed only if no newer job or StopJob has changed jobID since this job started.
  if (s->jobID == jobID) {
    s->jobRunning = false;
    s->jobCancel = nullptr;
  }
}

// Stops a protocol loop and a scripted job alike and succeeds even when nothing runs. While a
// cancelled loop is still stopping, jobRunning stays true and jobID is left unchanged. Otherwise
// jobID is bumped, so the old job's pending sends fail the jobID check in sendLockedOutcome.
Status Manager::StopJob(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock lk(s.mu);
  s.cancelLoopLocked("StopJob requested");
  if (s.jobCancel) s.jobCancel();
  s.jobCancel = nullptr;
  bool loopActive = s.loopActiveLocked();
  if (!loopActive) s.jobID++;
  s.jobRunning = loopActive;
  return {};
}

}  // namespace tw::core
