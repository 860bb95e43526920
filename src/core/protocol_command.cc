/*
 * Builds, checks and sends one declared protocol command for a session. protocolCommandLocked runs
 * in two modes. A preview encodes the frame and stores a one-use token plus a SHA-256 proof on the
 * observer. A commit encodes again and succeeds only if the proof recomputed from the new frame
 * and sequence matches the stored one. Before encoding, it waits on an observer barrier so that
 * everything already logged has been fed to the engine, and it retries if more was logged
 * meanwhile. The caller must hold the session's write lock throughout, while the session mu is
 * taken and released around the barrier wait. sendPreparedProtocolLocked then decodes the
 * preview's hex and writes it once, turning the outcome into a status string.
 */
#include "core/protocol_command.h"

#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/passive_observer.h"
#include "core/protocol_loop.h"
#include "core/session.h"
#include "protocol/unicode_print.h"

namespace tw::core {
namespace {

// Number of barrier-and-recheck rounds before giving up with "observation changed while preparing;
// retry".
constexpr int kCommandAttempts = 4;

// "CODE: message" for each diagnostic, "; " between them.
std::string DiagnosticsText(const std::vector<protocol::Diagnostic>& diags) {
  // Example: two diagnostics produce "E1 at a.b: bad; E2: missing", with " at path" added only
  // when a path is present.
  std::string out;
  for (const auto& d : diags) {
    if (!out.empty()) out += "; ";
    out += d.code;
    if (!d.path.empty()) out += " at " + d.path;
    out += ": ";
    out += d.message;
  }
  return out;
}

// mu held: every check that must hold before and after the barrier wait.
tw::Result<PassiveProtocol*> CommandChecks(Session& s, const ProtocolCommandRequest& request,
                                           bool direct, ProtocolLoop* loop) TW_REQUIRES(s.mu) {
  // Bounds, identity and format checks come first, so a stale or oversized request fails before
  // any loop or job check.
  auto obs = commandInstance(s, request);
  if (!obs.ok()) return obs;
  // A loop iteration must still be the session's valid loop. Any other caller is refused while a
  // loop is running or stopping.
  if (loop) {
    if (Status st = validProtocolLoopLocked(s, loop); !st.ok()) return st.error();
  } else if (s.loopActiveLocked()) {
    return Error("stop protocol loop before another command action");
  }
  // Only direct sends need the job slot free. A prepare hands bytes to the composer and skips this
  // check.
  if (direct && s.jobRunning)
    return Error("stop active send loop/sequence before direct protocol sending");
  return obs;
}

}  // namespace

LosslessText losslessText(std::string_view bytes) {
  LosslessText out;
  // Invalid UTF-8 ends the check at once, leaving available false so callers fall back to hex.
  if (!ValidUtf8(bytes)) {
    out.reason = "Bytes are not valid UTF-8; use HEX";
    return out;
  }
  // Walks code point by code point. TAB, LF and CR are allowed even though they are not printable,
  // and any other non-printable code point rejects the whole frame.
  size_t i = 0;
  while (i < bytes.size()) {
    Utf8Char ch = DecodeUtf8Char(bytes.substr(i));
    uint32_t cp = ch.code_point;
    if (cp != '\t' && cp != '\n' && cp != '\r' && !protocol::IsPrintable(cp)) {
      out.reason = "Binary/control bytes cannot be safely represented as TEXT; use HEX";
      return out;
    }
    i += ch.size;
  }
  out.available = true;
  // The text is the raw bytes unchanged, not a re-encoding, so typing it back yields the same
  // frame.
  out.text.assign(bytes.data(), bytes.size());
  out.reason = "UTF-8 round trip is exact; CR/LF/TAB are preserved and no line ending is appended";
  return out;
}

std::string commandProof(std::string_view bytes, int64_t sequence,
                         const ProtocolCommandRequest& r) {
  // Serialises every request field that can influence encoding together with the resulting bytes
  // and sequence. Args comes from a std::map, so keys are written in sorted order and equal
  // requests give the same JSON and the same hash.
  JsonWriter w;
  w.BeginObject();
  w.Key("SessionID").String(r.SessionID);
  w.Key("InstanceID").String(r.InstanceID);
  w.Key("Hash").String(r.PackageHash);
  w.Key("Command").String(r.Command);
  w.Key("Format").String(r.Format);
  w.Key("Mode").String(r.SeqMode);
  w.Key("Generation").Uint(r.Generation);
  w.Key("Sequence").Int(sequence);
  w.Key("Args").BeginObject();
  for (const auto& [k, v] : r.Args) w.Key(k).Int(v);
  w.EndObject();
  w.Key("Hex").String(HexLower(bytes));
  w.EndObject();
  return Sha256Hex(w.str());
}

tw::Result<PassiveProtocol*> commandInstance(Session& s, const ProtocolCommandRequest& r) {
  // Size limits come before any comparison: more than 16 args, or a token, command or key longer
  // than 128 bytes, is refused.
  if (r.PreviewToken.size() > kCommandFieldLimit || r.Args.size() > kCommandArgLimit ||
      r.Command.size() > kCommandFieldLimit)
    return Error("command request exceeds bounded field/argument limits");
  for (const auto& [k, v] : r.Args)
    if (k.size() > kCommandFieldLimit) return Error("argument key exceeds128bytes");
  PassiveProtocol* obs = s.passive.get();
  // A zero generation is never accepted. The request must match the session generation, the
  // observer generation, the package hash and the instance ID all at once, or the preview is
  // treated as invalidated.
  if (!obs || !obs->enabled() || s.removed || s.state != "connected" || r.Generation == 0 ||
      r.Generation != s.generation || r.Generation != obs->generation ||
      r.PackageHash != obs->packageHash() || r.InstanceID != obs->instanceID)
    return Error("command preview invalidated: session/generation/package/instance changed");
  if (r.SeqMode != "auto" && r.SeqMode != "manual") return Error("seqMode must be auto or manual");
  if (r.Format != "hex" && r.Format != "text") return Error("format must be hex or text");
  return obs;
}

tw::Result<ProtocolCommandPrepared> protocolCommandLocked(Session& s,
                                                          const ProtocolCommandRequest& request,
                                                          bool commit, bool direct,
                                                          ProtocolLoop* loop) {
  // Each round takes mu, checks and offers a barrier, releases mu to wait, then takes mu again to
  // re-check and encode. The waiting happens without mu held.
  for (int attempt = 0; attempt < kCommandAttempts; attempt++) {
    std::shared_ptr<PassiveProtocol> obs;
    std::shared_ptr<ObserverBarrier> barrier;
    uint64_t observations = 0;
    {
      tw::MutexLock lk(s.mu);
      auto checked = CommandChecks(s, request, direct, loop);
      if (!checked.ok()) return checked.error();
      obs = s.passive;
      // A null barrier means the observer cannot queue one right now, and this is reported instead
      // of waiting.
      barrier = obs->offerBarrier();
      if (!barrier) return Error("observer queue busy; retry after it has drained");
      // Snapshot of the observation counter. After the wait it is compared to detect records that
      // arrived during the wait.
      observations = obs->observations;
    }
    // Every record logged before this point reaches the engine before the sequence is chosen.
    switch (obs->waitBarrier(*barrier, kObserverWait)) {
      case PassiveProtocol::Waited::kClosed:
        break;
      case PassiveProtocol::Waited::kDone:
        return Error("observer stopped");
      case PassiveProtocol::Waited::kTimeout:
        return Error("observer busy");
    }

    protocol::CommandFrame f;
    std::string token;
    {
      tw::MutexLock lk(s.mu);
      // Repeated because mu was released during the wait, so the session, loop or job slot may
      // have changed.
      auto checked = CommandChecks(s, request, direct, loop);
      if (!checked.ok()) return checked.error();
      // Anything logged or written since the barrier (or an event the queue refused) is not
      // yet fed: try again. Barriers queued meanwhile (the 50 ms clock, a state read) only
      // advance the engine's clock and do not count.
      if (s.passive != obs || obs->observations != observations) continue;

      protocol::CommandValidator validator;
      if (commit) {
        // Runs at commit time on the frame and sequence the stream would produce. A loop iteration
        // (loop non-null) skips the token and proof match because it reuses one request for many
        // sequences. Any other commit needs the exact stored token, and a proof recomputed over
        // the new frame and sequence equal to the preview's. A text-format commit also requires
        // the frame to round-trip as text.
        validator = [&](std::string_view frame, int64_t sequence) -> Status {
          if (!loop && (request.PreviewToken.empty() || request.PreviewToken != obs->previewToken ||
                        commandProof(frame, sequence, request) != obs->previewProof))
            return Error(kStalePreview);
          if (request.Format == "text") {
            LosslessText t = losslessText(frame);
            if (!t.available) return Error(t.reason);
          }
          return {};
        };
      }
      // In auto mode the stream picks the sequence. Otherwise request.Sequence is passed, and
      // commit and the validator go along with it.
      f = obs->stream->Command(request.Command, request.SeqMode == "auto", request.Sequence,
                               request.Args, commit, validator);
      // Diagnostics count as failure here, but a preview with diagnostics still returns normally
      // so they can be shown. Only a commit turns them into an error below.
      const bool failed = !f.error.ok() || !f.diagnostics.empty();
      if (!commit) {
        // A failed preview clears the stored token and proof, so no earlier preview can be
        // committed after it.
        if (failed) {
          obs->previewToken.clear();
          obs->previewProof.clear();
        } else {
          // Tokens are the instance ID plus a running counter, e.g. "inst.7" after the seventh
          // successful preview. The proof is stored beside the token.
          obs->previewCounter++;
          obs->previewToken = obs->instanceID + "." + std::to_string(obs->previewCounter);
          obs->previewProof = commandProof(f.frame, f.sequence, request);
          token = obs->previewToken;
        }
      } else if (!failed) {
        // A preview is good for one commit.
        token = request.PreviewToken;
        // Clearing after a successful commit makes a second commit with the same token fail as
        // stale.
        obs->previewToken.clear();
        obs->previewProof.clear();
      }
    }

    // Encoder errors come first, then commit diagnostics. Reaching the code below means success or
    // a preview that carries diagnostics.
    if (!f.error.ok()) return f.error.error();
    if (commit && !f.diagnostics.empty())
      return Error("invalid command arguments: " + DiagnosticsText(f.diagnostics));

    ProtocolCommandPrepared out;
    ProtocolCommandPreview& p = out.Preview;
    p.PreviewToken = token;
    p.SessionID = request.SessionID;
    p.Generation = request.Generation;
    p.PackageHash = request.PackageHash;
    p.InstanceID = request.InstanceID;
    p.Sequence = f.sequence;
    p.Hex = HexLower(f.frame);
    // Text is offered, and preferred, only when it round-trips exactly. Otherwise the preferred
    // format is hex.
    LosslessText text = losslessText(f.frame);
    if (text.available) p.Text = text.text;
    p.TextAvailable = text.available;
    p.TextReason = text.reason;
    p.PreferredFormat = text.available ? "text" : "hex";
    p.Diagnostics = std::move(f.diagnostics);
    // A text request whose frame is not lossless falls back to hex rather than failing. The
    // validator already refuses that case on commit.
    const bool asText = request.Format == "text" && text.available;
    out.Request.Text = asText ? text.text : p.Hex;
    out.Request.Format = asText ? "text" : "hex";
    out.Request.Encoding = "utf8";
    // No line ending and no delay, so the send request writes exactly the frame bytes.
    out.Request.LineEnding = "none";
    out.Request.DelayMS = 0;
    return out;
  }
  return Error("observation changed while preparing; retry");
}

tw::Result<ProtocolCommandSendResult> sendPreparedProtocolLocked(
    Manager& m, Session& s, uint64_t jobID, const ProtocolCommandPrepared& prepared) {
  // The bytes sent are decoded from the preview's hex, so what is written is what was shown.
  auto bytes = HexDecode(prepared.Preview.Hex);
  if (!bytes.ok()) return bytes.error();
  ProtocolCommandSendResult r;
  r.Preview = prepared.Preview;
  r.Request = prepared.Request;
  // Stays "not_sent" when the write fails without being attempted.
  r.Status = "not_sent";
  r.RequestedBytes = static_cast<int64_t>(bytes->size());
  SendOutcome o = ManagerInternal::sendLockedOutcome(m, s, *bytes, prepared.Preview.Generation,
                                                     jobID, prepared.Preview.InstanceID);
  r.WrittenBytes = o.written;
  r.Attempted = o.attempted;
  // A generation change mid-write outranks any error status, because some bytes may already have
  // gone out.
  if (o.generationChanged) {
    r.Status = "unknown";
    r.Message =
        "Connection changed after write started; bytes may have reached the previous connection. "
        "No retry; sequence retained.";
  } else if (!o.status.ok()) {
    if (o.attempted) r.Status = "write_error";
    r.Message = o.status.message() + kSequenceRetained;
  } else {
    r.Status = "sent";
    r.Message = "Transport accepted all bytes once; this is not a device acknowledgement";
  }
  // Write failures are reported inside an ok result through Status and Message. Only a hex decode
  // failure returns an error.
  return r;
}

// ---- Manager operations ------------------------------------------------------------------------

tw::Result<ProtocolCommandPreview> Manager::PreviewProtocolCommand(
    const ProtocolCommandRequest& request) {
  auto found = ManagerInternal::get(*this, request.SessionID);
  if (!found.ok()) return found.error();
  Session& s = **found;
  // Previews also hold the write lock, so they cannot interleave with a commit or send on the same
  // session.
  tw::MutexLock w(s.write);
  // commit false, direct false, no loop: nothing is reserved, and only a token and proof are
  // stored.
  auto p = protocolCommandLocked(s, request, false, false, nullptr);
  if (!p.ok()) return p.error();
  return std::move(p->Preview);
}

tw::Result<ProtocolCommandPrepared> Manager::PrepareProtocolCommand(
    const ProtocolCommandRequest& request) {
  auto found = ManagerInternal::get(*this, request.SessionID);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock w(s.write);
  // Commit without direct: the job-slot check is skipped, and the caller receives the prepared
  // bytes instead of a write.
  return protocolCommandLocked(s, request, true, false, nullptr);
}

tw::Result<ProtocolCommandSendResult> Manager::SendProtocolCommand(
    const ProtocolCommandRequest& request) {
  auto found = ManagerInternal::get(*this, request.SessionID);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock w(s.write);
  auto p = protocolCommandLocked(s, request, true, true, nullptr);
  if (!p.ok()) return p.error();
  // Sent under the same write lock as the commit, with job ID 0, so no other write can come
  // between reservation and send.
  return sendPreparedProtocolLocked(*this, s, 0, *p);
}

}  // namespace tw::core
