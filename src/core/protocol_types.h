// Records of the live protocol features that travel to and from the front end: the passive
// observer's view, encode previews, protocol command requests, previews, prepared commands,
// send results and the protocol loop's state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "core/send.h"
#include "protocol/diagnostic.h"
#include "protocol/report.h"

namespace tw::core {

// What the front end asks for when previewing, preparing, sending or looping a command.
struct ProtocolCommandRequest {
  // After a preview this is the token it returned, and a commit must echo it exactly. Limited to
  // 128 bytes.
  std::string PreviewToken;  // empty for a first preview
  std::string SessionID;
  // Must be nonzero and equal to both the session's and the observer's generation.
  uint64_t Generation = 0;
  std::string PackageHash;
  std::string InstanceID;
  std::string Command;
  // At most 16 entries with keys of at most 128 bytes. Map ordering keeps the proof's JSON
  // deterministic.
  std::map<std::string, int64_t> Args;
  std::string SeqMode;  // "auto" or "manual"
  // Passed to the encoder along with the mode, and only meaningful when SeqMode is not "auto".
  int64_t Sequence = 0;
  std::string Format;  // "hex" or "text"
};

// Maps each JSON key to its member, using the camel-case names the front end sends.
constexpr auto JsonFields(const ProtocolCommandRequest*) {
  using R = ProtocolCommandRequest;
  return std::make_tuple(Field("previewToken", &R::PreviewToken), Field("sessionID", &R::SessionID),
                         Field("generation", &R::Generation), Field("packageHash", &R::PackageHash),
                         Field("instanceID", &R::InstanceID), Field("command", &R::Command),
                         Field("args", &R::Args), Field("seqMode", &R::SeqMode),
                         Field("sequence", &R::Sequence), Field("format", &R::Format));
}

struct ProtocolCommandPreview {
  // Empty when a preview failed. On a successful commit it carries the committed request's token.
  std::string PreviewToken;
  std::string SessionID;
  uint64_t Generation = 0;
  std::string PackageHash;
  std::string InstanceID;
  int64_t Sequence = 0;
  // Lower-case hex of the exact frame. The send path decodes these bytes and writes them.
  std::string Hex;
  // Filled only when TextAvailable is true. Otherwise it is left empty.
  std::string Text;
  bool TextAvailable = false;
  // Explains why text is or is not offered, for example invalid UTF-8 or control bytes.
  std::string TextReason;
  // "text" when the frame round-trips as text, otherwise "hex".
  std::string PreferredFormat;
  // Non-empty only on previews, because a commit with diagnostics is returned as an error.
  std::vector<protocol::Diagnostic> Diagnostics;
};

constexpr auto JsonFields(const ProtocolCommandPreview*) {
  using P = ProtocolCommandPreview;
  return std::make_tuple(
      Field("previewToken", &P::PreviewToken), Field("sessionID", &P::SessionID),
      Field("generation", &P::Generation), Field("packageHash", &P::PackageHash),
      Field("instanceID", &P::InstanceID), Field("sequence", &P::Sequence), Field("hex", &P::Hex),
      Field("text", &P::Text), Field("textAvailable", &P::TextAvailable),
      Field("textReason", &P::TextReason), Field("preferredFormat", &P::PreferredFormat),
      Field("diagnostics", &P::Diagnostics));
}

struct ProtocolCommandPrepared {
  ProtocolCommandPreview Preview;
  // Text or hex of the frame, in utf8 encoding, with no line ending and no delay.
  SendRequest Request;
};

constexpr auto JsonFields(const ProtocolCommandPrepared*) {
  return std::make_tuple(Field("preview", &ProtocolCommandPrepared::Preview),
                         Field("request", &ProtocolCommandPrepared::Request));
}

struct ProtocolCommandSendResult {
  ProtocolCommandPreview Preview;
  SendRequest Request;
  std::string Status;  // "sent", "not_sent", "write_error", "unknown"
  // Length of the decoded preview hex, to compare against WrittenBytes.
  int64_t RequestedBytes = 0;
  // Taken from the send outcome, so it can be less than RequestedBytes when a write fails.
  int64_t WrittenBytes = 0;
  // Tells "write_error" (attempted) apart from "not_sent" (never attempted) when a send fails.
  bool Attempted = false;
  std::string Message;
};

constexpr auto JsonFields(const ProtocolCommandSendResult*) {
  using S = ProtocolCommandSendResult;
  return std::make_tuple(Field("preview", &S::Preview), Field("request", &S::Request),
                         Field("status", &S::Status), Field("requestedBytes", &S::RequestedBytes),
                         Field("writtenBytes", &S::WrittenBytes), Field("attempted", &S::Attempted),
                         Field("message", &S::Message));
}

struct ProtocolLoopState {
  // Also the identity StopProtocolLoop requires the caller to repeat exactly.
  std::string JobID;  // instance ID "/" job number
  std::string SessionID;
  uint64_t Generation = 0;
  std::string PackageHash;
  std::string InstanceID;
  std::string Status;  // idle, running, stopping, stopped, completed, failed
  // Set false as soon as a stop or failure is decided, even while Status is still "stopping".
  bool Running = false;
  std::string Command;
  std::map<std::string, int64_t> Args;
  std::string Format;
  int64_t IntervalMS = 0;
  // 0 means continuous. Otherwise the loop completes when SentCount reaches it.
  int64_t Count = 0;
  // Both counters saturate at the maximum. AttemptedCount includes write errors, while SentCount
  // counts only "sent".
  uint64_t AttemptedCount = 0;
  uint64_t SentCount = 0;
  std::string Message;
  // Set from each write result the loop records. It is the only field declared with kOmitEmpty.
  std::optional<ProtocolCommandSendResult> LastWrite;
};

constexpr auto JsonFields(const ProtocolLoopState*) {
  using L = ProtocolLoopState;
  return std::make_tuple(
      Field("jobID", &L::JobID), Field("sessionID", &L::SessionID),
      Field("generation", &L::Generation), Field("packageHash", &L::PackageHash),
      Field("instanceID", &L::InstanceID), Field("status", &L::Status),
      Field("running", &L::Running), Field("command", &L::Command), Field("args", &L::Args),
      Field("format", &L::Format), Field("intervalMS", &L::IntervalMS), Field("count", &L::Count),
      Field("attemptedCount", &L::AttemptedCount), Field("sentCount", &L::SentCount),
      Field("message", &L::Message), Field("lastWrite", &L::LastWrite, kOmitEmpty));
}

// The passive observer as the front end sees it.
struct ProtocolState {
  std::vector<protocol::Result> History;
  uint64_t HistoryWatermark = 0;
  // Embedded state of the session's protocol loop.
  ProtocolLoopState Loop;
  std::string InstanceID;
  uint64_t ReportGeneration = 0;
  std::string SessionID;
  uint64_t Generation = 0;
  std::string PackageHash;
  std::string CandidateID;
  bool Enabled = false;
  std::string Status;  // observing, paused, error, disabled
  std::string LegacyProtocol;
  std::string Message;
  protocol::Report Report;
};

constexpr auto JsonFields(const ProtocolState*) {
  using S = ProtocolState;
  return std::make_tuple(
      Field("history", &S::History), Field("historyWatermark", &S::HistoryWatermark),
      Field("loop", &S::Loop), Field("instanceID", &S::InstanceID),
      Field("reportGeneration", &S::ReportGeneration), Field("sessionID", &S::SessionID),
      Field("generation", &S::Generation), Field("packageHash", &S::PackageHash),
      Field("candidateID", &S::CandidateID), Field("enabled", &S::Enabled),
      Field("status", &S::Status), Field("legacyProtocol", &S::LegacyProtocol),
      Field("message", &S::Message), Field("report", &S::Report));
}

// An encoded frame shown before anything is reserved or sent.
struct ProtocolPreview {
  // A package hash and generation alongside the encoded frame, as lower-case hex, and its
  // diagnostics.
  std::string PackageHash;
  uint64_t Generation = 0;
  std::string Hex;
  std::vector<protocol::Diagnostic> Diagnostics;
};

constexpr auto JsonFields(const ProtocolPreview*) {
  return std::make_tuple(Field("packageHash", &ProtocolPreview::PackageHash),
                         Field("generation", &ProtocolPreview::Generation),
                         Field("hex", &ProtocolPreview::Hex),
                         Field("diagnostics", &ProtocolPreview::Diagnostics));
}

}  // namespace tw::core
