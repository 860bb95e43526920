// Protocol commands: a preview shows the exact bytes and sequence of a declared command; a
// commit reserves the sequence only when it would produce exactly the previewed bytes, then
// the bytes are sent at once or handed to the send composer. Internal to the session core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "core/protocol_types.h"
#include "core/session.h"

namespace tw::core {

class Manager;
class PassiveProtocol;
struct ProtocolLoop;
struct Session;

inline constexpr size_t kCommandFieldLimit = 128;
inline constexpr size_t kCommandArgLimit = 16;

inline constexpr char kStalePreview[] =
    "preview is stale; refresh before filling; sequence/arguments/format must match displayed "
    "bytes";
inline constexpr char kSequenceRetained[] = "; no automatic retry; sequence retained";

struct LosslessText {
  bool available = false;
  std::string text;
  std::string reason;
};

// Whether the bytes can be shown and typed back as TEXT without changing a byte.
LosslessText losslessText(std::string_view bytes);

// SHA-256 (64 lower-case hex digits) binding the bytes and sequence to everything in the
// request that determined them.
std::string commandProof(std::string_view bytes, int64_t sequence,
                         const ProtocolCommandRequest& request);

// mu held: the request's bounds and identity against the session and its observer. Returns
// the observer on success.
tw::Result<PassiveProtocol*> commandInstance(Session& s, const ProtocolCommandRequest& request)
    TW_REQUIRES(s.mu);

// `write` held. Preview (commit false), prepare (commit, not direct), or the commit of a
// direct send or loop start (commit and direct); a loop's later iterations pass the loop.
tw::Result<ProtocolCommandPrepared> protocolCommandLocked(Session& s,
                                                          const ProtocolCommandRequest& request,
                                                          bool commit, bool direct,
                                                          ProtocolLoop* loop) TW_REQUIRES(s.write);

// `write` held: writes a prepared command through the single write path. Never retries and
// never releases the sequence.
tw::Result<ProtocolCommandSendResult> sendPreparedProtocolLocked(
    Manager& m, Session& s, uint64_t jobID, const ProtocolCommandPrepared& prepared)
    TW_REQUIRES(s.write);

}  // namespace tw::core
